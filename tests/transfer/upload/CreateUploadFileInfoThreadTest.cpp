// The upload file-list thread on real temporary trees: what is listed, how
// folders are named, what is left out and logged, the pending-file hold and
// stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/FileAttributes.h"
#include "tests/transfer/upload/UploadJobHarness.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/upload/CreateUploadFileInfoThread.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the listing thread against a queue the test fills and a manager whose schedule the test
// reads. Paths go in through page, which pushes records on the shared queue; the thread walks them
// and its finds turn up in manager->schedule, while the manager's file list tells when listing is
// complete. A test therefore sets the page's switches, pushes paths and an end mark, and then
// calls ListAll, which joins the thread before results are read. The later tests run the thread by
// hand instead, because they look at it while it is waiting or stop it partway.
class CreateUploadFileInfoThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogRoot("C:\\Logs\\");
    // DebugLog builds its path from this id, so the two must change together.
    options->transferId = "upload-list";
    options->debugLog = true;
    manager = boost::make_shared<UploadTestManager>(options, queue);
    manager->CreateScheduleThread();
    thread = boost::make_shared<CCreateUploadFileInfoThread>(manager.get(), options);
  }
  void TearDown() override {
    // A failed ASSERT can leave the thread running, so it is stopped here, before the members and
    // the temporary trees go. After ListAll this is a second call, so StopAndJoin has to accept a
    // thread that has already ended.
    thread->StopAndJoin();
    SetLogRoot("C:\\Logs\\");
  }

  // Lists what the page pushed until the thread ends the list.
  void ListAll() {
    // A failed ASSERT here returns from ListAll only; the calling test goes on and checks whatever
    // was listed.
    ASSERT_TRUE(thread->Run());
    // The wait must come before StopAndJoin: a stop during listing leaves the list uncompleted and
    // would cut the records short.
    ASSERT_TRUE(WaitUntil([&] { return manager->GetFileList()->IsFileListCompleted(); }, 20s));
    thread->StopAndJoin();
    EXPECT_FALSE(thread->IsInWork());
  }
  // Records by file name.
  std::map<std::string, boost::shared_ptr<CUploadFileInfo>> ByName() {
    // The key is the bare name, so files of the same name in different folders overwrite one
    // another. Tests that use this map need distinct names across their trees.
    std::map<std::string, boost::shared_ptr<CUploadFileInfo>> out;
    for (const auto& r : manager->schedule->Records())
      out[WideToUtf8(r->GetFileName())] = boost::dynamic_pointer_cast<CUploadFileInfo>(r);
    return out;
  }
  std::string DebugLog() const {
    const fs::path file = root_.path() / "Logs" / "VELOTRA" / "upload-list" / TodayLogName("DEBUG");
    // With no log file the result is empty, so a search for a line fails as an ordinary
    // expectation instead of an exception.
    return fs::exists(file) ? ReadFile(file) : std::string();
  }

  ScopedVeloRoot root_;
  TempDir dir;
  boost::shared_ptr<CPropertyDataBase> options = boost::make_shared<CPropertyDataBase>();
  boost::shared_ptr<CAdditionFileInfoQueue> queue = boost::make_shared<CAdditionFileInfoQueue>();
  boost::shared_ptr<UploadTestManager> manager;
  // Declared after manager, so it is destroyed first; it was built with a raw pointer to that
  // manager.
  boost::shared_ptr<CCreateUploadFileInfoThread> thread;
  // Members are initialized in declaration order, so page must stay below queue.
  UploadPageHarness page{queue};
};

// One pushed folder covers the kept and the skipped entries together. Folders with something in
// them (sub, tree, a) give no record of their own; they show up only in the folder names of what
// lies below them.
TEST_F(CreateUploadFileInfoThreadTest, WalkListsFilesAndEmptyFoldersAndLeavesOutSystemAndLockedFiles) {
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "empty");
  fs::create_directories(data / "tree" / "a" / "b");  // only the leaf b is listed
  WriteBytes(data / "small.txt", 10);
  WriteBytes(data / "sub" / "big.bin", 5 * 1024 * 1024);
  WriteBytes(data / "system.sys", 3);
  WriteBytes(data / "locked.db", 4);
  velo::platform::MarkSystemFile((data / "system.sys").string(), true);
  const int lockFd = ::open((data / "locked.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lockFd, 0);
  // A flock lock belongs to the open file description, not to the process, so another open of
  // locked.db within this process conflicts with it just as one from another process would. The
  // descriptor has to stay open until ListAll returns, since closing it releases the lock.
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);

  page.checkAnotherProcess = true;
  std::atomic<int> checks{0};
  // Returning false keeps the file, and the text put in output becomes the record's integrity. The
  // callback counts in an atomic because the listing runs on its own thread.
  page.fileCheck = [&](const std::wstring&, const std::wstring&, const std::wstring& name, const std::wstring&,
                       uint64_t, int64_t, int, std::wstring& output) {
    ++checks;
    if (name == L"small.txt") output = L"integrity-of-small";
    return false;
  };
  page.PushPath(data.string());
  // Without the end mark the thread would keep waiting on the empty queue and ListAll would time
  // out.
  page.PushEnd();
  ListAll();
  ::close(lockFd);
  velo::platform::MarkSystemFile((data / "system.sys").string(), false);

  auto records = ByName();
  ASSERT_EQ(records.size(), 4u) << "small.txt, big.bin, empty, b";
  EXPECT_EQ(records.count("system.sys"), 0u);
  EXPECT_EQ(records.count("locked.db"), 0u);
  EXPECT_EQ(records.count("a"), 0u);
  EXPECT_EQ(records.count("tree"), 0u);
  EXPECT_EQ(records["small.txt"]->GetFileSize(), 10);
  EXPECT_EQ(records["small.txt"]->GetFolderName(), L"");
  EXPECT_EQ(records["small.txt"]->GetIntegrity(), L"integrity-of-small");
  EXPECT_EQ(records["small.txt"]->GetRowId(), "row-1");
  EXPECT_EQ(records["big.bin"]->GetFileSize(), 5 * 1024 * 1024);
  EXPECT_EQ(records["big.bin"]->GetFolderName(), L"sub");
  EXPECT_TRUE(records["empty"]->IsFolder());
  EXPECT_EQ(records["empty"]->GetFolderName(), L"");
  EXPECT_TRUE(records["b"]->IsFolder());
  // The folder name is the parent's path relative to the pushed folder, joined with backslashes:
  // data/tree/a/b gives tree\a.
  EXPECT_EQ(records["b"]->GetFolderName(), L"tree\\a");
  // Equal to the number of records: with one check for each of them, none is left for system.sys
  // or locked.db.
  EXPECT_EQ(checks, 4);

  const std::string log = DebugLog();
  // Log lines start with the pushed path. A skipped file adds its full path, its name and the
  // reason, parted by tabs; an empty folder adds its path alone.
  const std::string prefix = "CreateUploadFileInfoThread - " + data.string();
  EXPECT_NE(log.find(prefix + " Start\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(prefix + "\t" + (data / "system.sys").string() + "\tsystem.sys\tSystem File\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(prefix + "\t" + (data / "locked.db").string() + "\tlocked.db\tOpen Another Process\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(prefix + "\t" + (data / "empty").string() + "\r\n"), std::string::npos) << log;
}

TEST_F(CreateUploadFileInfoThreadTest, FolderNamesFollowTheBaseFolder) {
  const fs::path data = dir.path() / "data";
  WriteBytes(data / "a" / "b.txt", 1);
  WriteBytes(data / "top.txt", 1);
  auto withParent = page.Record(data.string() + "/");  // a trailing "/" is dropped
  // Names now start from the parent of data, so data/a/b.txt gets data\a where the plain record
  // would give a.
  withParent->useParentOfBase = true;
  page.Push(withParent);
  page.PushEnd();
  ListAll();
  auto records = ByName();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records["b.txt"]->GetFolderName(), L"data\\a");
  EXPECT_EQ(records["top.txt"]->GetFolderName(), L"data");
  EXPECT_EQ(records["b.txt"]->GetFilePath(), Utf8ToWide((data / "a" / "b.txt").string()));
}

TEST_F(CreateUploadFileInfoThreadTest, SingleFilesAndTheRecordKinds) {
  const fs::path data = dir.path() / "data";
  WriteBytes(data / "one.txt", 15);
  WriteBytes(data / "two.LOG", 17);
  WriteBytes(data / "declined.txt", 1);
  WriteBytes(data / "inner" / "based.txt", 2);
  // True leaves the file out, as for declined.txt. based.txt is also checked with an empty folder,
  // although its record ends up with the folder name inner.
  page.fileCheck = [](const std::wstring&, const std::wstring&, const std::wstring& name, const std::wstring& folder,
                      uint64_t, int64_t, int flag, std::wstring&) {
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(folder, L"") << "a chosen file is checked without a folder";
    return name == L"declined.txt";
  };
  auto encrypted = page.Record((data / "one.txt").string());
  encrypted->fileType = 1;
  page.Push(encrypted);
  auto compressed = page.Record((data / "two.LOG").string());
  // The extension is given in lower case and still matches two.LOG.
  compressed->compressExtensions = {"log"};
  page.Push(compressed);
  page.PushPath((data / "declined.txt").string());
  auto based = page.Record((data / "inner" / "based.txt").string());
  // The base replaces the file's own folder as the starting point: data/inner/based.txt seen from
  // data gives inner.
  based->baseFolder = Utf8ToWide(data.string());
  page.Push(based);
  page.PushPath((data / "missing.txt").string());
  page.PushEnd();
  ListAll();

  auto records = ByName();
  // Five paths were pushed; declined.txt and missing.txt give no record, and neither ends the list
  // early.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records["one.txt"]->IsCrypt());
  auto* encryptedRecord = dynamic_cast<CEncryptFileInfo*>(records["one.txt"].get());
  ASSERT_NE(encryptedRecord, nullptr);
  EXPECT_EQ(encryptedRecord->GetEncryptFileSize(), 16) << "15 bytes round up to 16";
  EXPECT_TRUE(records["two.LOG"]->IsCompress());
  EXPECT_EQ(records["based.txt"]->GetFolderName(), L"inner");
  EXPECT_EQ(records["one.txt"]->GetFolderName(), L"");
  EXPECT_NE(DebugLog().find("CreateUploadFileInfoThread - " + (data / "missing.txt").string() + " Start\r\n"),
            std::string::npos);
}

// A listed folder of /proc (or a link to one) is not walked: its entries
// are this process's own open files, no one's files to send.
TEST_F(CreateUploadFileInfoThreadTest, TheFoldersOfProcAreNotWalked) {
  const fs::path data = dir.path() / "data";
  // Written before the link is made, because this also creates the data folder that the link goes
  // into.
  WriteBytes(data / "one.txt", 15);
  fs::create_directory_symlink("/proc/self/fd", data / "descriptors");
  page.PushPath("/proc/self/fd");
  page.PushPath((data / "descriptors").string());
  // Pushed after both folders, so its record shows that listing carried on past them.
  page.PushPath((data / "one.txt").string());
  page.PushEnd();
  ListAll();
  const auto records = ByName();
  EXPECT_EQ(records.count("one.txt"), 1u);
  // Entries of /proc/self/fd are named by descriptor number, so a name made of digits alone would
  // mean the folder was walked. The empty test is needed because find_first_not_of also returns
  // npos for an empty name.
  for (const auto& [name, record] : records)
    EXPECT_FALSE(!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) << name;
}

// One pushed folder with its record settings and the names expected to come out compressed; files
// not named there are expected plain, or encrypted when fileType is 1.
struct CompressCase {
  const char* name;
  std::set<std::wstring> entries;
  std::set<std::string> compressExtensions;
  int fileType;
  std::set<std::string> compressed;  // the records sent compressed
};

// Only the record's compressed extensions make a file compressed, whatever
// entries the page chose and whatever kind the record asks for.
TEST_F(CreateUploadFileInfoThreadTest, OnlyTheCompressedExtensionsMakeAFileCompressed) {
  // The names probe the matching: A.TXT differs in case, c.txt.bak counts by its last extension
  // (bak, not txt), and the file txt has no extension at all.
  const std::vector<std::string> names = {"A.TXT", "b.txt", "c.txt.bak", "txt", "d.log"};
  const CompressCase cases[] = {
      {"chosen entries alone", {L"A.TXT", L"b.txt", L"txt", L"log", L"d.log"}, {}, 0, {}},
      {"txt compressed", {}, {"txt"}, 0, {"A.TXT", "b.txt"}},
      {"txt compressed in an encrypting record", {L"txt"}, {"txt"}, 1, {"A.TXT", "b.txt"}},
      {"two extensions", {L"b.txt"}, {"bak", "log"}, 0, {"c.txt.bak", "d.log"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share file names, so each gets a folder of its own, set-1 to set-4, and the
    // results are grouped by that folder instead of through ByName.
    const fs::path data = dir.path() / ("set-" + std::to_string(++n));
    for (const auto& name : names) WriteBytes(data / name, 20);
    auto record = page.Record(data.string());
    record->entries = c.entries;
    record->compressExtensions = c.compressExtensions;
    record->fileType = c.fileType;
    page.Push(record);
  }
  page.PushEnd();
  ListAll();

  std::map<std::string, std::vector<boost::shared_ptr<CUploadFileInfo>>> byFolder;
  for (const auto& r : manager->schedule->Records())
    byFolder[fs::path(WideToUtf8(r->GetFilePath())).parent_path().filename().string()].push_back(
        boost::dynamic_pointer_cast<CUploadFileInfo>(r));
  // The count restarts so that the second loop meets the same folder numbers as the first.
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& records = byFolder["set-" + std::to_string(++n)];
    // Files outside the chosen entries are listed too: in the first case c.txt.bak is not an
    // entry, yet five records are expected.
    ASSERT_EQ(records.size(), names.size());
    for (const auto& record : records) {
      const std::string name = WideToUtf8(record->GetFileName());
      const bool compressed = c.compressed.count(name) > 0;
      EXPECT_EQ(record->IsCompress(), compressed) << name;
      // A compressed file is a compressed record, never an encrypted one.
      EXPECT_EQ(record->IsCrypt(), c.fileType == 1 && !compressed) << name;
    }
  }
}

// No end mark is pushed: a stopped queue completes the list by itself, unlike a stop of the
// thread, which leaves it uncompleted.
TEST_F(CreateUploadFileInfoThreadTest, StoppedQueueEndsTheList) {
  queue->SetStop(true);
  ListAll();
  EXPECT_EQ(manager->schedule->Count(), 0u);
}

TEST_F(CreateUploadFileInfoThreadTest, ListingHoldsWhileMoreThanAThousandArePending) {
  const fs::path data = dir.path() / "many";
  fs::create_directories(data);
  for (int i = 0; i < 1500; ++i) std::ofstream(data / ("f" + std::to_string(i))) << i;
  page.PushPath(data.string());
  page.PushEnd();
  ASSERT_TRUE(thread->Run());
  // The hold starts once more than 1000 are pending, so the 1001st record still goes in and the
  // 1002nd waits.
  ASSERT_TRUE(WaitUntil([&] { return manager->schedule->Count() == 1001; }, 20s));
  // Held: the count stays while the schedule has more than 1000 pending.
  EXPECT_FALSE(WaitUntil([&] { return manager->schedule->Count() > 1001; }, 1500ms));
  EXPECT_TRUE(thread->IsInWork());
  // The 499 files left are too few to start a second hold, so one release is enough to reach 1500.
  manager->schedule->ReleasePending();
  ASSERT_TRUE(WaitUntil([&] { return manager->GetFileList()->IsFileListCompleted(); }, 20s));
  EXPECT_EQ(manager->schedule->Count(), 1500u);
}

TEST_F(CreateUploadFileInfoThreadTest, StopDuringTheHoldPutsTheRecordBack) {
  const fs::path data = dir.path() / "many";
  fs::create_directories(data);
  for (int i = 0; i < 1100; ++i) std::ofstream(data / ("f" + std::to_string(i))) << i;
  // No end mark follows, so the record put back is the only thing the queue can hold when it is
  // counted.
  page.PushPath(data.string());
  ASSERT_TRUE(thread->Run());
  ASSERT_TRUE(WaitUntil([&] { return manager->schedule->Count() == 1001; }, 20s));
  thread->SetStop(true);
  thread->StopAndJoin();
  EXPECT_FALSE(thread->IsInWork());
  EXPECT_FALSE(manager->GetFileList()->IsFileListCompleted());
  ASSERT_EQ(queue->GetCount(), 1) << "the record is back at the front of the queue";
  auto back = boost::dynamic_pointer_cast<CAdditionUploadFileInfo>(queue->Pop());
  ASSERT_TRUE(back);
  EXPECT_EQ(WideToUtf8(back->path), data.string());
}

// Each wait of the thread, a stop ends it at once: the pause on a live,
// empty queue and the hold while the schedule has too many files pending.
TEST_F(CreateUploadFileInfoThreadTest, AStopEndsEachWaitAtOnce) {
  struct Case {
    const char* name;
    int files;           // files of the one record listed before the wait
    size_t listedFirst;  // what the schedule holds once the thread waits
  };
  const Case cases[] = {
      {"the pause on an empty queue", 1, 1},
      {"the hold while too many files are pending", 1100, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new thread for the same job: nothing of the last case is pending.
    thread->StopAndJoin();
    // Records pending from the last case would count towards the new thread's hold and start it
    // too early.
    manager->schedule->ReleasePending();
    // Count keeps released records, so the cases add up: the first waits for 0 + 1 and the second
    // for 1 + 1001 = 1002.
    const size_t before = manager->schedule->Count();
    thread = boost::make_shared<CCreateUploadFileInfoThread>(manager.get(), options);
    const fs::path data = dir.path() / ("wait-" + std::to_string(c.files));
    fs::create_directories(data);
    for (int i = 0; i < c.files; ++i) std::ofstream(data / ("f" + std::to_string(i))) << i;
    page.PushPath(data.string());
    ASSERT_TRUE(thread->Run());
    ASSERT_TRUE(WaitUntil([&] { return manager->schedule->Count() == before + c.listedFirst; }, 20s));
    // The thread now waits a second at a time; the stop must not wait it out
    // (the bound leaves room for a loaded machine).
    auto joined = std::async(std::launch::async, [&] { thread->StopAndJoin(); });
    EXPECT_EQ(joined.wait_for(800ms), std::future_status::ready);
    // Past a failed bound the join must still finish, since the next case replaces the thread
    // object that the lambda uses by reference.
    joined.wait();
    // A stop can put its record back; left in the queue, it would be listed again by the next case
    // and upset that count.
    queue->Clear();
  }
}

}  // namespace
