#pragma once
// CFileDBManager: the file registry of the schedules, one SQLite file per
// schedule ("<root>/fileInfo/<scheduleId>/fileData", table "file_table"):
// for each file path its name, size and integrity text. The real-time
// watchers ask it whether a file is new or changed, the page uploads of a
// schedule write a row per file they send, removing a schedule deletes its
// registry and "disconnect" deletes all of them. Rows are keyed by the
// file's path; statements run with bound values, so quotes in paths and
// names are stored as they are.
//
// A scheduleId names a folder, so only a plain folder name is taken (one
// that a remote command cannot steer out of "fileInfo"); anything else opens
// and deletes nothing. The folders and files keep the service-only rights
// of CSqliteFile.
//
// A registry belongs to the account whose open made it (the dispatch
// server's own jobs open as the service), recorded in the registry itself
// so that it holds after a restart; a registry an earlier version made,
// which recorded no account, becomes the account's that opens it first.
// The open of any other account is refused: its upload neither reads nor
// writes the rows, nor does a watcher of its own use them. Whether two
// opens are the same account is IsSameScheduleOwner's rule.
//
// Several users of one account may open one schedule's registry (its
// watcher, an upload still writing rows): they share one connection,
// counted, and it closes when the last of them closes it. Removing a
// registry closes it at once (its owner record goes with it).
//
// Ownership: the process-wide pointer holds the registry from GetInstance
// until ReleaseInstance; it owns every open connection and closes them when
// destroyed (the files stay).
// Concurrency: storeMutex guards the connections and every statement;
// rootFolder is written by the service start-up before any open.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/FileAccount.h"

class CSqliteFile;

// A file's row as SelectFileInfo gives it back.
struct FileDataInfo {
  std::wstring filePath;
  std::wstring fileName;
  std::wstring integrity;
  int64_t fileSize = 0;
};

class CFileDBManager {
 public:
  CFileDBManager();
  ~CFileDBManager();
  CFileDBManager(const CFileDBManager&) = delete;
  CFileDBManager& operator=(const CFileDBManager&) = delete;

  static boost::shared_ptr<CFileDBManager> GetInstance();
  static void ReleaseInstance();

  // Opens or creates the schedule's registry for the account, which owns
  // it from then on when it had no owner yet; an open one is shared and
  // counts one more user. False (nothing created, no user counted) for a
  // registry of another account, for a scheduleId that is no plain folder
  // name or without a root, and when the file or its tables cannot be made.
  // Only an open that succeeded is closed again.
  bool OpenFileDataDB(const std::string& scheduleId,
                      const velo::platform::FileAccount& user = velo::platform::FileAccount::Service());
  // One user of the schedule's registry is done with it; the connection
  // closes when none is left.
  void CloseFileDataDB(const std::string& scheduleId);
  // Closes the schedule's registry at once, deletes its file and then, when
  // empty, its folder. File-system errors end it quietly; a scheduleId that
  // is no plain folder name deletes nothing.
  void RemoveFileDataDB(const std::string& scheduleId);
  // Closes the registry of every schedule folder below "<root>/fileInfo" at
  // once and deletes those folders (the plain files there, the other
  // stores, stay). A file-system error ends it quietly.
  void RemoveAllFileData();
  // Writes the file's row (a row of the same path takes the new values);
  // false while the registry is not open or when the statement fails.
  bool UpsertFileInfo(const std::string& scheduleId, const std::wstring& filePath, const std::wstring& fileName,
                      int64_t fileSize, const std::wstring& integrity);
  // Fills info from the path's row (the columns by name; a size that does
  // not read as a number gives -1); false (info untouched) while the
  // registry is not open, on a failed statement or without a row.
  bool SelectFileInfo(const std::string& scheduleId, const std::wstring& filePath, FileDataInfo& info);

  // The folder that holds "fileInfo" (UTF-8), written by the service start-up.
  std::string rootFolder;

 private:
  struct Registry {
    std::unique_ptr<CSqliteFile> file;
    int users = 0;
    velo::platform::FileAccount owner;
  };
  // The registry's recorded owner; the user is recorded when there is
  // none. Nothing when the record cannot be read or written.
  static std::optional<velo::platform::FileAccount> ClaimOwner(CSqliteFile& file,
                                                               const velo::platform::FileAccount& user);
  // "<root>/fileInfo"; empty without a root.
  std::string FileInfoFolder() const;
  void ForgetConnection(const std::string& scheduleId);

  boost::mutex storeMutex;
  std::map<std::string, Registry> connections;  // guarded by storeMutex
};

// Whether a file counts as new or changed for the schedule: its row's size
// differs from size, or it has no row but its parent folder has one (a new
// file counts only inside a folder the registry knows).
bool IsModifiedFile(const std::string& scheduleId, const std::wstring& path, int64_t size);
