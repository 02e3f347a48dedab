#pragma once
// Change notices for a folder and its whole tree, standing in for the
// overlapped ReadDirectoryChangesW the folder watchers were written for,
// on inotify. A watch is put on every folder of the tree; a folder that
// appears later gets one too, and the entries made in it before its watch
// existed are reported as added, so nothing made at once inside a new
// folder is missed. Each wait hands back one batch of records with the
// system's actions:
//   created or moved in            -> kAdded
//   deleted or moved out           -> kRemoved
//   written or closed after writing -> kModified
//   moved within the tree          -> kRenamedOldName, then kRenamedNewName
// Names are relative to the watched folder ("sub/file.txt"). A queue that
// overflowed delivers an empty batch, as the system's overflow does; the
// watches are then brought up to date quietly.
//
// Every watch of the process shares one inotify instance (the system allows
// each account only a few, and the service runs one watch per schedule):
// one reader thread takes the notices of all of them and hands each watch
// those of its own folders. A watch whose notices pile up unread loses them
// as to an overflow, so none can grow the service's memory.
//
// The folders watched for one account (the user of the rights a watch is
// opened with; the service's own rights count as one more) are bounded:
// all watches of the process together hold at most kMaxWatchesPerAccount
// folders for it, since every watch of the service comes out of one budget
// the system gives all of root's processes together. A tree larger than
// what is left is watched as far as it fits; the folders left unwatched are
// counted, the first of them named (TakeUnwatched), so the watch's owner
// can say which they are.
//
// Ownership: a watch holds the shared instance while it is open; the last
// one to close ends the instance and its reader thread.
// Concurrency: Open, Read and Close belong to one thread (the watch
// thread); SetStop may be called from any thread, before or during a Read,
// and makes every Read from then on return kStopped at once.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileAccount.h"

namespace velo::platform {

namespace notices_detail {
class Hub;
struct Queue;
struct RawNotice;
}  // namespace notices_detail

// The notify filter bits the watchers pass (FILE_NOTIFY_CHANGE_*).
inline constexpr uint32_t kNotifyChangeFileName = 0x1;
inline constexpr uint32_t kNotifyChangeDirName = 0x2;
inline constexpr uint32_t kNotifyChangeSize = 0x8;
inline constexpr uint32_t kNotifyChangeLastWrite = 0x10;
inline constexpr uint32_t kNotifyChangeCreation = 0x40;

// The record actions, numbered as the system numbers them (FILE_ACTION_*).
enum class DirectoryAction : uint32_t {
  kAdded = 1,
  kRemoved = 2,
  kModified = 3,
  kRenamedOldName = 4,
  kRenamedNewName = 5,
};

struct DirectoryNotice {
  DirectoryAction action;
  std::string name;  // relative to the watched folder, '/' between parts
};

enum class DirectoryWaitResult {
  kChanges,  // a batch was delivered (empty after an overflow)
  kStopped,  // SetStop was called
  kFailed,   // the wait itself failed; the watch is closed
};

// The inotify mask for a notify filter. Names (file or folder) watch
// creation, deletion and both moves; size, last write and creation watch
// writes and closes after writing. Both filters the watchers use (0x4B and
// 0x13) give the same mask.
uint32_t DirectoryNoticeMask(uint32_t notifyFilter);

// Test seam: the next `count` batches read by any watch of this process are
// lost to an overflow, as when the system's queue overflows.
void InjectDirectoryNoticeOverflow(int count);

// The most notices one watch keeps unread; more are lost as to an overflow.
inline constexpr size_t kMaxQueuedNotices = 16384;

// The most folders the watches of the process hold for one account.
inline constexpr size_t kMaxWatchesPerAccount = 1024;

// Folders of a watch's tree left unwatched because its account holds its
// most watches: how many, and the names of the first of them (relative to
// the watched folder, "" for the folder itself).
struct UnwatchedFolders {
  static constexpr size_t kMaxNamed = 16;
  size_t count = 0;
  std::vector<std::string> named;  // at most kMaxNamed
};

// How many folders the watches of the process hold for the account now.
size_t DirectoryWatchesHeldBy(const FileAccount& account);

class DirectoryNoticeWatch {
 public:
  static constexpr size_t kBufferBytes = 51200;

  // No folder is watched yet.
  DirectoryNoticeWatch();
  ~DirectoryNoticeWatch();
  DirectoryNoticeWatch(const DirectoryNoticeWatch&) = delete;
  DirectoryNoticeWatch& operator=(const DirectoryNoticeWatch&) = delete;

  // Watches the folder (a link to a folder is followed for the folder
  // itself, never below it) and every folder below it, as far as the
  // account's watches go. False, nothing watched, when the folder cannot be
  // watched (also when the account holds its most watches already: the
  // folder is then unwatched). Every folder is listed and watched with the
  // account's rights (the watch then reports what happens in it): a folder
  // a page named, with its requester's.
  bool Open(const std::string& folder, uint32_t notifyFilter, FileAccount account = FileAccount::Service());
  bool IsOpen() const { return hub_ != nullptr; }
  // Ends the watch; a later Read only waits for SetStop.
  void Close();

  // Waits for the next batch of records (no time-out). Without an open
  // watch it waits only for SetStop.
  DirectoryWaitResult Read(std::vector<DirectoryNotice>& batch);
  // Wakes a Read that waits and makes every later Read return kStopped.
  void SetStop();

  // The folders left unwatched for the account's bound since the last
  // call (by Open, and by Read for folders that came later), and forgets
  // them: each is reported once. Same thread as Read.
  UnwatchedFolders TakeUnwatched();

 private:
  struct PendingMove {
    uint32_t cookie;
    std::string name;
    bool folder;
  };
  // Turns the taken notices into records; pending keeps a move out whose
  // other half has not come yet.
  void Handle(const std::vector<notices_detail::RawNotice>& notices, std::vector<DirectoryNotice>& batch,
              std::unique_ptr<PendingMove>& pending);
  // Watches the folder (relative name) and every folder below it; with
  // report, each entry found below it goes into the batch as added.
  void WatchTree(const std::string& relative, std::vector<DirectoryNotice>* report);
  // False when the folder is not watched; one refused for the account's
  // bound is noted as unwatched.
  bool WatchOne(const std::string& relative);
  // Forgets the watches of a folder that left the tree, or renames them.
  void DropTree(const std::string& relative);
  void RenameTree(const std::string& from, const std::string& to);
  std::string FullPath(const std::string& relative) const;

  // Where the shared reader puts this watch's notices, and the stop.
  const std::shared_ptr<notices_detail::Queue> queue_;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<notices_detail::Hub> hub_;  // while open
  std::string folder_;
  FileAccount account_;
  uint32_t mask_ = 0;
  std::map<int, std::string> folders_;  // watch descriptor -> relative folder ("" for the root)
  UnwatchedFolders unwatched_;          // since the last TakeUnwatched
};

}  // namespace velo::platform
