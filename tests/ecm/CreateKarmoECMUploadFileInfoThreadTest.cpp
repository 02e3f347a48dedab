// The ECM upload file-list thread on real temporary trees: the records it
// hands to the job (folder names, folder and pass flags, encrypted sizes),
// what it leaves out and logs with its own prefix, a stop mid-walk and the
// file list's limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "ecm/CreateKarmoECMUploadFileInfoThread.h"
#include "platform/FileAttributes.h"
#include "tests/transfer/upload/UploadJobHarness.h"
#include "transfer/model/EncryptFileInfo.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the calling thread's power to read past file permissions (root's
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH) for the object's lifetime, so a
// folder without permissions really is unreadable; threads started
// meanwhile inherit it. Nothing to take for another user.
class ScopedPermissionChecks {
 public:
  // Reads the calling thread's capabilities and lowers only the effective set. The permitted set
  // stays as it was, which is what lets the destructor raise the two bits again. If either system
  // call fails, changed stays false and nothing is restored.
  ScopedPermissionChecks() {
    header.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &header, saved) != 0) return;
    // Version 3 of the capability interface passes 64 bits as two 32-bit halves, hence two
    // elements. Both capabilities have numbers below 32, so only element 0 is altered.
    __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    changed = syscall(SYS_capset, &header, reduced) == 0;
  }
  // Acts on the calling thread alone, so the object must be destroyed on the thread that made it.
  // A thread started meanwhile keeps its reduced set.
  ~ScopedPermissionChecks() {
    if (changed) syscall(SYS_capset, &header, saved);
  }

 private:
  // A zero pid in the header means the calling thread, so only the version has to be filled in.
  __user_cap_header_struct header{};
  __user_cap_data_struct saved[2]{};
  bool changed = false;
};

// Each test queues page records, runs the thread under test and then reads its output from
// manager->schedule, the file list, the queue and the debug log. The page harness and the manager
// share one queue, so what a test pushes is what the thread takes.
class CreateKarmoECMUploadFileInfoThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogRoot("C:\\Logs\\");
    options->transferId = "ecm-list";
    options->debugLog = true;
    manager = boost::make_shared<UploadTestManager>(options, queue);
    manager->CreateScheduleThread();
    thread = boost::make_shared<CCreateKarmoECMUploadFileInfoThread>(manager.get(), options);
  }
  // A test left early by a failed assertion may still have its thread running. It is joined before
  // the log root is set again and before the members it works on are destroyed.
  void TearDown() override {
    thread->StopAndJoin();
    SetLogRoot("C:\\Logs\\");
  }

  // Waits for the completed list before stopping, since an earlier stop could cut the walk short.
  // After the join the records can be read without the thread adding to them. A failed ASSERT here
  // returns from this helper only; the calling test goes on.
  void ListAll() {
    ASSERT_TRUE(thread->Run());
    ASSERT_TRUE(WaitUntil([&] { return manager->GetFileList()->IsFileListCompleted(); }, 20s));
    thread->StopAndJoin();
    EXPECT_FALSE(thread->IsInWork());
  }
  // Records by their path below the test folder.
  std::map<std::string, boost::shared_ptr<CUploadFileInfo>> ByPath() {
    std::map<std::string, boost::shared_ptr<CUploadFileInfo>> out;
    // Two records with the same path would collapse into one entry, and a record of another type
    // would appear as a null pointer.
    for (const auto& r : manager->schedule->Records())
      out[fs::relative(WideToUtf8(r->GetFilePath()), dir.path()).string()] =
          boost::dynamic_pointer_cast<CUploadFileInfo>(r);
    return out;
  }
  // Gives an empty string when no log was written, so a check that some text is absent proves
  // something only beside one that finds a line.
  std::string DebugLog() const {
    const fs::path file = root_.path() / "Logs" / "VELOTRA" / "ecm-list" / TodayLogName("DEBUG");
    return fs::exists(file) ? ReadFile(file) : std::string();
  }

  ScopedVeloRoot root_;
  TempDir dir;
  boost::shared_ptr<CPropertyDataBase> options = boost::make_shared<CPropertyDataBase>();
  boost::shared_ptr<CAdditionFileInfoQueue> queue = boost::make_shared<CAdditionFileInfoQueue>();
  boost::shared_ptr<UploadTestManager> manager;
  // Declared after manager and therefore destroyed before it, because the thread is given the
  // manager as a raw pointer.
  boost::shared_ptr<CCreateKarmoECMUploadFileInfoThread> thread;
  UploadPageHarness page{queue};
};

TEST_F(CreateKarmoECMUploadFileInfoThreadTest, WalksARealTreeIntoTheRecordsOfTheUpload) {
  const fs::path data = dir.path() / "data";
  WriteBytes(data / "top.txt", 32);
  WriteBytes(data / "a" / "b" / "deep.bin", 33);
  fs::create_directories(data / "a" / "empty");
  WriteBytes(data / "zero.txt", 0);
  WriteBytes(data / "held.db", 5);
  WriteBytes(data / "sys" / "inside.txt", 7);
  fs::create_directories(data / "sys" / "sub");
  fs::create_directories(data / "sysempty");
  velo::platform::MarkSystemFile((data / "sys").string(), true);
  velo::platform::MarkSystemFile((data / "sysempty").string(), true);
  // An flock lock belongs to this open file description, so a lock attempt through a separate open
  // of held.db conflicts even within the same process. The descriptor has to stay open until the
  // listing is over.
  const int lockFd = ::open((data / "held.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  // A folder whose sub-folder cannot be read: its walk ends there.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "inner");
  WriteBytes(blocked / "inner" / "hidden.txt", 3);
  WriteBytes(dir.path() / "empty.txt", 0);
  fs::create_directories(dir.path() / "lonely");
  WriteBytes(dir.path() / "base" / "x" / "chosen.txt", 4);

  page.checkAnotherProcess = true;
  auto encrypted = page.Record(data.string());
  encrypted->fileType = 1;
  encrypted->compressExtensions = {"txt"};  // never compressed here
  page.Push(encrypted);
  auto blockedRecord = page.Record(blocked.string());
  blockedRecord->checkAnotherProcess = false;  // a folder never passes the open test
  page.Push(blockedRecord);
  page.PushPath((dir.path() / "empty.txt").string());
  page.PushPath((dir.path() / "lonely").string());
  auto based = page.Record((dir.path() / "base" / "x" / "chosen.txt").string());
  based->baseFolder = Utf8ToWide((dir.path() / "base").string());
  page.Push(based);
  page.PushEnd();

  // Taken away only once the tree is built, and given back after the listing so that the temporary
  // folder can be removed.
  fs::permissions(blocked / "inner", fs::perms::none);
  {
    // Must exist before ListAll starts the thread, which gets its capabilities from this one at
    // creation. The inner scope restores them as soon as the listing is joined.
    ScopedPermissionChecks checks;
    ListAll();
  }
  fs::permissions(blocked / "inner", fs::perms::owner_all);
  ::close(lockFd);
  velo::platform::MarkSystemFile((data / "sys").string(), false);
  velo::platform::MarkSystemFile((data / "sysempty").string(), false);

  auto records = ByPath();
  struct Row {
    const char* path;
    const wchar_t* folderName;
    bool folder;
    bool pass;
    int64_t encryptedSize;  // -1: not an encrypted record
  };
  // Encrypted sizes go up to the next multiple of 16, with a whole extra block when the size
  // already is one: 32 gives 48, 33 gives 48, 7 gives 16. Negative values skip the size check.
  // Folder names are relative to the chosen folder, or to baseFolder where it is set:
  // base/x/chosen.txt gives x. The system folder sys has no row, yet its contents do.
  const Row rows[] = {
      {"data/top.txt", L"", false, false, 48},
      {"data/a/b/deep.bin", L"a\\b", false, false, 48},
      {"data/a/empty", L"a", true, false, -2},
      {"data/sys/inside.txt", L"sys", false, false, 16},
      {"data/sys/sub", L"sys", true, false, -2},
      {"blocked", L"", true, true, -1},
      {"lonely", L"", true, false, -1},
      {"base/x/chosen.txt", L"x", false, false, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // Checked before the lookup below, because operator[] would insert a missing path and so
    // distort the final count of records.
    ASSERT_EQ(records.count(row.path), 1u);
    const auto& record = records[row.path];
    EXPECT_EQ(record->GetFolderName(), row.folderName);
    EXPECT_EQ(record->IsFolder(), row.folder);
    EXPECT_EQ(record->IsShouldTransferPass(), row.pass);
    EXPECT_FALSE(record->IsCompress());
    if (row.encryptedSize >= 0) {
      auto* crypt = dynamic_cast<CEncryptFileInfo*>(record.get());
      ASSERT_NE(crypt, nullptr);
      EXPECT_EQ(crypt->GetEncryptFileSize(), row.encryptedSize);
    }
  }
  EXPECT_EQ(records.size(), std::size(rows)) << "no 0-byte file, held file, system entry or unread entry";

  const std::string log = DebugLog();
  const std::string prefix = "CreateKarmoECMUploadFileInfoThread - ";
  const std::string d = data.string();
  EXPECT_NE(log.find(prefix + d + " Start\r\n"), std::string::npos) << log;
  // An entry that is left out is logged as chosen path, entry path, name and reason, separated by
  // tabs. A listed entry such as top.txt has the same line without the reason.
  EXPECT_NE(log.find(prefix + d + "\t" + d + "/held.db\theld.db\tOpen Another Process\r\n"), std::string::npos);
  EXPECT_NE(log.find(prefix + d + "\t" + d + "/sysempty\tsysempty\tSystem File\r\n"), std::string::npos);
  EXPECT_NE(log.find(prefix + d + "\t" + d + "/top.txt\ttop.txt\r\n"), std::string::npos);
  EXPECT_EQ(log.find("zero.txt"), std::string::npos) << "a 0-byte file leaves no line";
  const std::string b = blocked.string();
  // The unreadable sub-folder is logged with its error, and the chosen folder still gets its own
  // closing line. That matches its row above, the only one with the pass flag.
  EXPECT_NE(log.find(prefix + b + "\t" + b + "/inner\tinner\tfilesystem error\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(prefix + b + "\t" + b + "\r\n"), std::string::npos) << log;
  const std::string empty = (dir.path() / "empty.txt").string();
  EXPECT_NE(log.find(prefix + empty + " Start\r\n"), std::string::npos);
  EXPECT_EQ(log.find(prefix + empty + "\r\n"), std::string::npos) << "a chosen 0-byte file has its start line only";
  // This prefix is not contained in the ECM one, where KarmoECM stands between Create and Upload,
  // so the search cannot match the expected lines by accident.
  EXPECT_EQ(log.find("CreateUploadFileInfoThread - "), std::string::npos);
}

TEST_F(CreateKarmoECMUploadFileInfoThreadTest, AStopMidWalkPutsTheRecordBackAndLeavesTheListOpen) {
  const fs::path data = dir.path() / "data";
  for (int i = 0; i < 5; ++i) WriteBytes(data / ("f" + std::to_string(i)), 2);
  // Runs on the listing thread during the walk, so it may only set the stop flag; joining here
  // would make the thread wait for itself. Returning false lets the file through, which is why one
  // record is expected.
  page.fileCheck = [&](const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&, uint64_t,
                       int64_t, int, std::wstring&) {
    thread->SetStop(true);  // seen before the next entry
    return false;
  };
  page.PushPath(data.string());
  page.PushEnd();
  ASSERT_TRUE(thread->Run());
  // The count of 2 is the record put back plus the end mark. The schedule's count shows that the
  // walk really reached a file before it ended.
  ASSERT_TRUE(WaitUntil(
      [&] { return manager->schedule->Count() == 1 && !thread->IsInWork() && queue->GetCount() == 2; }, 20s));
  thread->StopAndJoin();
  EXPECT_FALSE(manager->GetFileList()->IsFileListCompleted());
  EXPECT_EQ(manager->schedule->Count(), 1u);
  auto back = boost::dynamic_pointer_cast<CAdditionUploadFileInfo>(queue->Pop());
  ASSERT_TRUE(back);
  EXPECT_EQ(WideToUtf8(back->path), data.string()) << "the record is back at the front";
}

TEST_F(CreateKarmoECMUploadFileInfoThreadTest, APassedLimitClosesTheListAtTheNextRecordOnly) {
  const fs::path data = dir.path() / "data";
  for (int i = 0; i < 5; ++i) WriteBytes(data / ("f" + std::to_string(i)), 2);
  // Passed inside a walk: the thread ends there and the list stays open.
  page.fileCheck = [&](const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&, uint64_t,
                       int64_t, int, std::wstring&) {
    manager->GetFileList()->isLimitExceeded = true;
    return false;
  };
  page.PushPath(data.string());
  page.PushPath(data.string());
  page.PushEnd();
  ASSERT_TRUE(thread->Run());
  // Unlike after a stop, the interrupted record is not put back: three items were pushed, one was
  // taken, and two remain.
  ASSERT_TRUE(WaitUntil([&] { return !thread->IsInWork() && manager->schedule->Count() == 1; }, 20s));
  thread->StopAndJoin();
  EXPECT_FALSE(manager->GetFileList()->IsFileListCompleted());
  EXPECT_EQ(queue->GetCount(), 2) << "the next record and the end mark still wait";

  // The next record taken: the list is closed and the queue emptied.
  thread = boost::make_shared<CCreateKarmoECMUploadFileInfoThread>(manager.get(), options);
  // The limit flag is still set, so the new thread closes the list without walking the second
  // record. The schedule therefore stays at the one file from the first run.
  ListAll();
  EXPECT_EQ(queue->GetCount(), 0);
  EXPECT_EQ(manager->schedule->Count(), 1u);
}

}  // namespace
