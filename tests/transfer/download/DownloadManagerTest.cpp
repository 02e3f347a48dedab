// Whole download jobs against the fake transfer server, through the real
// manager, sessions, schedule and file writer: a large file and a listing
// over several sessions, the server's integrity check of stream slices,
// faults the sessions retry, targets on another file system or read-only,
// a tiny write buffer, a stop in the middle, and a job without files;
// jobs whose slices the server names (relay answers, pre-signed slices
// with their completion notices, file-info records added while a job runs).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/BoundedJson.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "platform/FileFaults.h"
#include "platform/NoFollowFile.h"
#include "tests/common/LogTestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/download/DownloadJobTest.h"
#include "tests/transfer/job/JobStory.h"
#include "transfer/download/DownloadManagerThread.h"
#include "transfer/download/DownloadTransferThread.h"
#include "transfer/download/FileWriteThread.h"
#include "transfer/download/ReceiveBlockPool.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileInfoListBuild.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferErrorInfo.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;

// The manager whose sessions hold a slice-missing answer only briefly.
class ShortPauseManager : public CDownloadManagerThread {
 public:
  using CDownloadManagerThread::CDownloadManagerThread;
  bool CreateTransferThread(int count) override {
    const bool created = CDownloadManagerThread::CreateTransferThread(count);
    boost::lock_guard<boost::mutex> lock(sessionLock);
    for (const auto& session : transferThreads)
      if (auto download = boost::dynamic_pointer_cast<CDownloadTransferThread>(session))
        download->sliceMissingPauseMs = 50;
    return created;
  }
};

class DownloadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogRoot("C:\\Logs\\");
    downloads = dir.path() / "downloads";
    fs::create_directories(downloads);
    fs::create_directories(peer.root() / "serve");
    options->transferId = "download-job";
    options->basicLog = true;
    options->dss = static_cast<int64_t>(kMiB);
    options->dsc = 3;
  }
  void TearDown() override { SetLogRoot("C:\\Logs\\"); }

  std::string Url(const std::string& path) const { return peer.server->baseUrl() + path; }

  // A served file of random bytes.
  std::string Serve(const std::string& relative, size_t size, unsigned seed) {
    const std::string content = RandomText(size, seed);
    fs::create_directories((peer.root() / "serve" / relative).parent_path());
    WriteFile(peer.root() / "serve" / relative, content);
    return content;
  }

  void AddFile(const std::string& relative, size_t size, const fs::path& folder) {
    auto record = boost::make_shared<CAdditionDownloadFileInfo>();
    record->url = Utf8ToWide(Url("/files/" + relative));
    record->path = Utf8ToWide(folder.string());
    record->printFileName = Utf8ToWide(fs::path(relative).filename().string());
    record->fileSize = static_cast<int64_t>(size);
    queue->Push(record);
  }
  void AddListing(const std::string& served, const std::wstring& subFolder) {
    auto record = boost::make_shared<CAdditionDownloadFileInfo>();
    record->url = Utf8ToWide(Url("/list/" + served));
    record->path = downloads.wstring();
    record->rootFolderName = subFolder;
    record->printFileName = L"listing";
    record->isVirtual = true;
    queue->Push(record);
  }

  // The job; a failed file is fetched again (retry) unless passFailed.
  boost::shared_ptr<CDownloadManagerThread> Job(bool passFailed = false) {
    manager = boost::make_shared<ShortPauseManager>(options, fileList, queue, nullptr);
    manager->SetTransferCompleteCallback([this] { story.Add("complete"); });
    manager->SetTransferErrorCallback([this] { story.Add("error"); });
    manager->SetTransferCancelCallback([this] { story.Add("cancel"); });
    manager->transferEndCallback = [this] { story.Add("end"); };
    manager->SetErrorStop(true);
    manager->SetErrorReportCallback([this, passFailed](TransferErrorInfo& error) {
      story.AddError(error);
      error.flag3 = passFailed;
      return true;
    });
    return manager;
  }

  // Runs the job to its end.
  void RunJob() {
    ASSERT_TRUE(manager->Start(false, true));
    manager->Join();
  }

  std::string JobLog() const { return WholeJobLog(*manager); }

  std::vector<std::string> LinesOf(const std::string& action) const {
    std::vector<std::string> out;
    for (const auto& line : peer.LogLines())
      if (Has(line, "\"action\":\"" + action + "\"")) out.push_back(line);
    return out;
  }

  // Paths left below the folder whose name ends in ".vtx0".
  std::vector<std::string> PartialFiles(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.path().extension() == ".vtx0") out.push_back(entry.path().string());
    return out;
  }

  ScopedVeloRoot root_;
  TempDir dir;
  ServerUnderTest peer;
  fs::path downloads;
  boost::shared_ptr<CPropertyDataBase> options = boost::make_shared<CPropertyDataBase>();
  boost::shared_ptr<CFileInfoList> fileList = boost::make_shared<CFileInfoList>();
  boost::shared_ptr<CAdditionFileInfoQueue> queue = boost::make_shared<CAdditionFileInfoQueue>();
  boost::shared_ptr<CDownloadManagerThread> manager;
  JobStory story;
};

TEST_F(DownloadManagerTest, LargeFileAndListingArriveWholeOverThreeSessions) {
  const std::string big = Serve("big.bin", 10 * 1000 * 1000, 11);
  const std::string a = Serve("docs/a.bin", 3 * kMiB + 5, 12);
  const std::string b = Serve("docs/b.txt", 1000, 13);
  Serve("docs/empty.txt", 0, 14);
  AddFile("big.bin", big.size(), downloads);
  AddListing("docs", L"sub");
  options->viaTransfer = true;
  options->useSendTransferCompleted = true;
  options->transferCompletedUrl = Utf8ToWide(peer.server->url());
  Job();
  RunJob();

  EXPECT_TRUE(story.Has("complete")) << JobLog();
  EXPECT_TRUE(story.Has("end"));
  EXPECT_TRUE(story.Errors().empty());
  EXPECT_TRUE(ReadFile(downloads / "big.bin") == big);
  EXPECT_TRUE(ReadFile(downloads / "sub" / "a.bin") == a);
  EXPECT_EQ(ReadFile(downloads / "sub" / "b.txt"), b);
  EXPECT_TRUE(fs::exists(downloads / "sub" / "empty.txt"));
  EXPECT_EQ(fs::file_size(downloads / "sub" / "empty.txt"), 0u);
  EXPECT_TRUE(PartialFiles(downloads).empty());
  EXPECT_EQ(manager->GetOpenFileCount(), 0);
  EXPECT_EQ(manager->GetBufferedBytes(), 0u);
  EXPECT_EQ(manager->GetTransferredBytes(), big.size() + a.size() + b.size());

  // One completion notice per file, then the end-of-job notice last.
  EXPECT_EQ(LinesOf("downloadFileCompleted").size(), 4u);
  const auto notices = LinesOf("downloadCompleted");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(LoggedFieldValue(notices[0], "_transferStatus"), "complete");
  const auto lines = peer.LogLines();
  EXPECT_TRUE(Has(lines.back(), "\"downloadCompleted\"")) << lines.back();
  EXPECT_TRUE(Has(JobLog(), "FileWrite\t" + (downloads / "big.bin").string() + "\tbig.bin\tDownload Completed"));
}

// The job's files are split among its writers, one per session up to the
// most: each file is written by the writer its key names and no other, so
// files of different writers are written by different threads, and every
// file arrives whole. Each file here is smaller than a receive block and
// of a size of its own, so each write names its file.
TEST_F(DownloadManagerTest, FilesAreSplitAmongTheWritersEachFileWrittenByOne) {
  options->basicLog = false;  // only the partial files write through the file layer
  options->dsc = 4;
  // The files are looked up in the list after the job: finished files stay.
  fileList->removeFinishedFiles = false;
  constexpr int kFiles = 10;
  std::map<std::string, std::string> contents;  // name -> bytes
  std::map<size_t, std::string> nameOfSize;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    contents[name] = Serve(name, 1000 + 17 * static_cast<size_t>(i), 60 + static_cast<unsigned>(i));
    nameOfSize[contents[name].size()] = name;
    AddFile(name, contents[name].size(), downloads);
  }
  std::mutex lock;
  std::map<std::string, std::set<std::thread::id>> writersOf;  // name -> writing threads
  velo::platform::ScopedWriteHook hook([&](size_t count) {
    std::lock_guard<std::mutex> guard(lock);
    const auto named = nameOfSize.find(count);
    if (named != nameOfSize.end()) writersOf[named->second].insert(std::this_thread::get_id());
  });
  Job();
  RunJob();
  EXPECT_TRUE(story.Has("complete")) << JobLog();
  ASSERT_EQ(manager->GetFileWriterCount(), CDownloadManagerThread::kMostFileWriters);

  std::map<size_t, std::set<std::thread::id>> threadsOfWriter;  // writer index -> threads
  std::set<std::thread::id> allThreads;
  for (const auto& entry : fileList->GetFileInfoRange(0, static_cast<int>(fileList->GetListCount()))) {
    const std::string name = WideToUtf8(entry->GetFileName());
    SCOPED_TRACE(name);
    EXPECT_TRUE(ReadFile(downloads / name) == contents[name]);
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(writersOf[name].size(), 1u) << "one file, one writing thread";
    const size_t index = CDownloadManagerThread::WriterIndexOf(entry->GetUniqueId(), manager->GetFileWriterCount());
    threadsOfWriter[index].insert(*writersOf[name].begin());
    allThreads.insert(*writersOf[name].begin());
  }
  // Ten keys over four writers: more than one writer had files.
  ASSERT_GT(threadsOfWriter.size(), 1u);
  for (const auto& [index, threads] : threadsOfWriter) EXPECT_EQ(threads.size(), 1u) << "writer " << index;
  EXPECT_EQ(allThreads.size(), threadsOfWriter.size()) << "two writers shared a thread";
  EXPECT_TRUE(PartialFiles(downloads).empty());
  EXPECT_EQ(manager->GetBufferedBytes(), 0u);
}

TEST_F(DownloadManagerTest, WrongIntegrityAnswerFetchesThatStreamSliceAgain) {
  const std::string content = Serve("s.bin", 2 * kMiB + 512 * 1024, 21);
  AddFile("s.bin", content.size(), downloads);
  options->downloadType = "stream";
  options->downloadIntegrity = true;
  std::string why;
  ASSERT_TRUE(peer.server->SetFaults(R"({"rules":[{"action":"integrity","offset":1048576,"nth":1,"wrongIntegrity":true}]})",
                                     why))
      << why;
  Job();
  RunJob();

  EXPECT_TRUE(story.Has("complete")) << JobLog();
  EXPECT_TRUE(ReadFile(downloads / "s.bin") == content);
  EXPECT_TRUE(PartialFiles(downloads).empty());
  // Three slices, each checked once, the spoilt one fetched and checked
  // again.
  const auto checks = LinesOf("integrity");
  EXPECT_EQ(checks.size(), 4u);
  for (const auto& line : checks) {
    EXPECT_TRUE(Has(line, "&_Integrity=true")) << line;
    EXPECT_EQ(line.find("_Integrity=true"), line.rfind("_Integrity=true")) << line;
  }
  EXPECT_EQ(LinesOf("streamSlice").size(), 4u);
  size_t refetched = 0;
  for (const auto& line : LinesOf("streamSlice")) refetched += Has(line, "_StartOffset=1048576&_EndOffset=2097151");
  EXPECT_EQ(refetched, 2u);
  EXPECT_EQ(story.Errors().size(), 1u);
  EXPECT_EQ(manager->GetTransferredBytes(), content.size());
}

// Answers the sessions retry, through the real writer: the file ends up
// identical and every byte is counted once.
TEST_F(DownloadManagerTest, RetriedAnswersLeaveTheFileIdentical) {
  struct Case {
    const char* name;
    const char* rule;
    const char* retryRange;  // the Range of the request after the fault
  };
  const std::vector<Case> cases = {
      {"slice missing", R"({"action":"rangeSlice","offset":0,"nth":1,"status":403,"body":"The slice does not exist"})",
       "bytes=0-1048575"},
      {"body cut under its length", R"({"action":"rangeSlice","offset":0,"nth":1,"cutBodyAfterBytes":300000})",
       "bytes=300000-1048575"},
      {"body without a length, closed early",
       R"({"action":"rangeSlice","offset":0,"nth":1,"noContentLength":true,"cutBodyAfterBytes":300000})",
       "bytes=300000-1048575"},
  };
  const std::string content = Serve("r.bin", 2 * kMiB + 777, 31);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = downloads / c.name;
    fs::create_directories(folder);
    const size_t before = LinesOf("rangeSlice").size();
    std::string why;
    ASSERT_TRUE(peer.server->SetFaults(std::string(R"({"rules":[)") + c.rule + "]}", why)) << why;
    fileList = boost::make_shared<CFileInfoList>();
    queue = boost::make_shared<CAdditionFileInfoQueue>();
    story.Reset();
    options->transferId = std::string("retry-") + std::to_string(&c - cases.data());
    AddFile("r.bin", content.size(), folder);
    Job();
    RunJob();
    EXPECT_TRUE(story.Has("complete")) << JobLog();
    EXPECT_TRUE(ReadFile(folder / "r.bin") == content);
    EXPECT_TRUE(story.Errors().empty());
    EXPECT_EQ(manager->GetTransferredBytes(), content.size());
    auto fetches = LinesOf("rangeSlice");
    fetches.erase(fetches.begin(), fetches.begin() + static_cast<long>(before));
    EXPECT_EQ(fetches.size(), 4u);
    size_t retried = 0;
    for (const auto& line : fetches) retried += Has(line, std::string("[\"Range\",\"") + c.retryRange + "\"]");
    EXPECT_EQ(retried, c.retryRange == std::string("bytes=0-1048575") ? 2u : 1u);
    manager.reset();
  }
}

// An answer cut after its first receive block was handed to the writer,
// in the middle of the second: the bytes of both blocks are written and
// counted, the slice is asked for again from the first byte that did not
// come, and the file ends up identical.
TEST_F(DownloadManagerTest, AnAnswerCutInItsSecondReceiveBlockIsAskedAgainFromWhereItStopped) {
  const size_t cut = CReceiveBlockPool::kBlockSize + 300001;
  options->dss = static_cast<int64_t>(3 * kMiB);
  const std::string content = Serve("c.bin", 3 * kMiB + 5, 32);
  std::string why;
  ASSERT_TRUE(peer.server->SetFaults(
      R"({"rules":[{"action":"rangeSlice","offset":0,"nth":1,"cutBodyAfterBytes":)" + std::to_string(cut) + "}]}",
      why))
      << why;
  AddFile("c.bin", content.size(), downloads);
  Job();
  RunJob();
  EXPECT_TRUE(story.Has("complete")) << JobLog();
  EXPECT_TRUE(story.Errors().empty());
  EXPECT_TRUE(ReadFile(downloads / "c.bin") == content);
  EXPECT_EQ(manager->GetTransferredBytes(), content.size());
  size_t retried = 0;
  for (const auto& line : LinesOf("rangeSlice"))
    retried += Has(line, "[\"Range\",\"bytes=" + std::to_string(cut) + "-" + std::to_string(3 * kMiB - 1) + "\"]");
  EXPECT_EQ(retried, 1u);
}

// A file many times the write-buffer limit goes through a few receive
// blocks used again and again, never one per chunk: the blocks in use count
// in the limit, so what is held at any write stays within the limit and
// the one block each session may take past it.
TEST_F(DownloadManagerTest, ReceiveBlocksAreUsedAgainAndCountInTheWriteBufferLimit) {
  const uint64_t limit = 2 * kMiB;
  options->limiteWriteBufferSize = static_cast<int64_t>(limit);
  const std::string content = Serve("p.bin", 24 * kMiB + 3, 33);
  AddFile("p.bin", content.size(), downloads);
  Job();
  std::atomic<uint64_t> mostHeld{0};
  {
    velo::platform::ScopedWriteHook hook([&](size_t) {
      const uint64_t held = manager->GetBufferedBytes();
      uint64_t seen = mostHeld.load();
      while (held > seen && !mostHeld.compare_exchange_weak(seen, held)) {
      }
    });
    RunJob();
  }
  EXPECT_TRUE(story.Has("complete")) << JobLog();
  EXPECT_TRUE(ReadFile(downloads / "p.bin") == content);
  // Each session fills one block per 1 MiB slice.
  const uint64_t bound = limit + static_cast<uint64_t>(options->dsc) * CReceiveBlockPool::kBlockSize;
  EXPECT_GT(mostHeld.load(), 0u);
  EXPECT_LE(mostHeld.load(), bound);
  // 25 slices of 1 MiB, received in chunks of some KiB, go through the
  // pool's fixed count of blocks (the limit in blocks and one per session),
  // each made once and used again.
  EXPECT_LE(manager->GetReceiveBlockPool().GetMadeCount(),
            limit / CReceiveBlockPool::kBlockSize + static_cast<uint64_t>(options->dsc));
  EXPECT_EQ(manager->GetReceiveBlockPool().GetIdleCount(), 0u);
  EXPECT_EQ(manager->GetBufferedBytes(), 0u);
}

// A tmpfs mounted below the test's folder, unmounted at the end; empty
// when this process may not mount.
class ScopedTmpfs {
 public:
  explicit ScopedTmpfs(const fs::path& at) : at(at) {
    fs::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64m") == 0;
  }
  ~ScopedTmpfs() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  bool mounted = false;
  const fs::path at;
};

TEST_F(DownloadManagerTest, TargetOnAnotherFileSystemGetsTheFile) {
  ScopedTmpfs tmpfs(downloads / "other");
  if (!tmpfs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN): not checked";
  const std::string content = Serve("t.bin", kMiB + 99, 41);
  AddFile("t.bin", content.size(), downloads / "other");
  Job();
  RunJob();
  EXPECT_TRUE(story.Has("complete")) << JobLog();
  EXPECT_TRUE(ReadFile(downloads / "other" / "t.bin") == content);
  EXPECT_TRUE(PartialFiles(downloads).empty());

  // The move itself across the two file systems: copied beside the
  // target, then the source removed; a file at the target is replaced.
  WriteFile(downloads / "x.vtx0", "moved bytes");
  WriteFile(downloads / "other" / "x", "old");
  ASSERT_TRUE(velo::platform::RenameBeneath(downloads.string(), "x.vtx0", "other/x")) << errno;
  EXPECT_EQ(ReadFile(downloads / "other" / "x"), "moved bytes");
  EXPECT_FALSE(fs::exists(downloads / "x.vtx0"));
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads / "other"), fs::directory_iterator()), 2);
}

// While the slice arrives something else takes the final name: a folder
// that is not empty, over which no file can be moved. (The tests run as
// root, whom a read-only folder does not stop.) Every attempt fails: the
// partial file is removed and the error handler decides. Given up, the job
// fails with "rename" 20005; retried, the handler has cleared the way and
// the file is fetched again from its first byte.
TEST_F(DownloadManagerTest, FailedMoveToTheFinalNameGivesRenameErrorAndRemovesThePartialFile) {
  struct Case {
    const char* name;
    bool pass;
  };
  const std::vector<Case> cases = {{"given up", true}, {"fetched again", false}};
  const std::string content = Serve("m.bin", 512 * 1024, 51);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = downloads / c.name;
    const fs::path target = folder / "m.bin";
    fs::create_directories(folder);
    // The first fetch is slow enough for the final name to be taken.
    std::string why;
    ASSERT_TRUE(peer.server->SetFaults(
        R"({"rules":[{"action":"rangeSlice","nth":1,"rateBytesPerSecond":1048576}]})", why))
        << why;
    const size_t before = LinesOf("rangeSlice").size();
    fileList = boost::make_shared<CFileInfoList>();
    queue = boost::make_shared<CAdditionFileInfoQueue>();
    story.Reset();
    options->transferId = std::string("rename-") + (c.pass ? "pass" : "retry");
    AddFile("m.bin", content.size(), folder);
    Job(c.pass);
    if (!c.pass) {
      // The handler that retries first clears the final name.
      manager->SetErrorReportCallback([this, target](TransferErrorInfo& error) {
        story.AddError(error);
        std::error_code ignored;
        fs::remove_all(target, ignored);
        error.flag3 = false;
        return true;
      });
    }
    ASSERT_TRUE(manager->Start(false, true));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder / "m.bin.vtx0") && fs::exists(target); }));
    fs::remove(target);
    fs::create_directories(target);
    WriteFile(target / "keep", "x");
    manager->Join();

    const auto errors = story.Errors();
    ASSERT_EQ(errors.size(), 1u) << JobLog();
    EXPECT_EQ(errors[0].type, L"FileAccess");
    EXPECT_EQ(errors[0].code, 20005);
    EXPECT_EQ(errors[0].step, L"rename");
    EXPECT_EQ(errors[0].filePath, target.wstring());
    EXPECT_TRUE(Has(JobLog(), "FileWrite rename\t" + target.string() + "\terror"));
    EXPECT_TRUE(PartialFiles(folder).empty());
    EXPECT_EQ(manager->GetOpenFileCount(), 0);
    auto fetches = LinesOf("rangeSlice");
    fetches.erase(fetches.begin(), fetches.begin() + static_cast<long>(before));
    if (c.pass) {
      EXPECT_TRUE(story.Has("error"));
      EXPECT_FALSE(story.Has("complete"));
      EXPECT_TRUE(fs::is_directory(target));
      EXPECT_EQ(fetches.size(), 1u);
    } else {
      EXPECT_TRUE(story.Has("complete")) << JobLog();
      EXPECT_TRUE(fs::is_regular_file(target));
      EXPECT_TRUE(ReadFile(target) == content);
      EXPECT_EQ(fetches.size(), 2u);
      EXPECT_EQ(manager->GetTransferredBytes(), content.size());
    }
    manager.reset();
  }
}

TEST_F(DownloadManagerTest, TinyWriteBufferPausesSessionsAndTheJobCompletes) {
  const std::string content = Serve("w.bin", 3 * kMiB + 1, 61);
  AddFile("w.bin", content.size(), downloads);
  options->limiteWriteBufferSize = 64 * 1024;
  Job();
  RunJob();
  EXPECT_TRUE(story.Has("complete")) << JobLog();
  EXPECT_TRUE(ReadFile(downloads / "w.bin") == content);
  EXPECT_EQ(manager->GetBufferedBytes(), 0u);
}

TEST_F(DownloadManagerTest, StopInTheMiddleOfAFileEndsQuicklyWithEverythingJoined) {
  auto record = boost::make_shared<CAdditionDownloadFileInfo>();
  record->url = Utf8ToWide(Url("/gen/5/67108864/big"));
  record->path = downloads.wstring();
  record->printFileName = L"big";
  record->fileSize = 67108864;
  queue->Push(record);
  std::string why;
  ASSERT_TRUE(peer.server->SetFaults(R"({"rules":[{"action":"rangeSlice","rateBytesPerSecond":2097152}]})", why))
      << why;
  Job();
  ASSERT_TRUE(manager->Start(false, true));
  ASSERT_TRUE(WaitFor([&] { return manager->GetTransferredBytes() > 256 * 1024; }));
  const auto asked = std::chrono::steady_clock::now();
  manager->Stop(false);
  manager->Join();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(story.Has("cancel"));
  EXPECT_EQ(manager->GetOpenFileCount(), 0);
  // The partial file with its bytes stays for a later resume; the empty
  // file the job made at the final name is gone again.
  EXPECT_GT(fs::file_size(downloads / "big.vtx0"), 0u);
  EXPECT_FALSE(fs::exists(downloads / "big"));
}

// A session held for buffer room goes on when the writer makes room, and
// at once on a stop or on the job's error, which no longer wait for a poll.
TEST(DownloadBufferWaitTest, ASessionHeldForRoomGoesOnAtOnceOnRoomStopOrError) {
  struct Case {
    const char* name;
    std::function<void(CDownloadManagerThread&)> end;
  };
  const Case cases[] = {
      {"room made", [](CDownloadManagerThread& job) { job.ReleaseBufferedBytes(2 * kMiB); }},
      {"a stop", [](CDownloadManagerThread& job) { job.Stop(false); }},
      {"the job's error",
       [](CDownloadManagerThread& job) {
         TransferErrorInfo error;
         error.SetCode(20004);
         job.SetErrorInfo(error);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = boost::make_shared<CPropertyDataBase>();
    options->limiteWriteBufferSize = 1024 * 1024;
    CDownloadManagerThread job(options, boost::make_shared<CFileInfoList>(), nullptr);
    job.AddBufferedBytes(2 * kMiB);
    auto waited = std::async(std::launch::async, [&] { job.WaitForBufferSpace(); });
    EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout) << "the session is held";
    c.end(job);
    EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
    waited.wait();
  }
}

// A session waiting for the writer to take a slice's blocks goes on when
// the writer's release follows the last block, and ends on a stop, the
// job's error. Each ends well inside the one second after
// which the wait would look at the slice again by itself.
TEST(DownloadSliceBlockWaitTest, TheWaitEndsOnTheWritersReleaseOrAStop) {
  struct Case {
    const char* name;
    bool blocksTaken;  // what the wait returns
    std::function<void(CDownloadManagerThread&, CDownloadFileSlice&, std::atomic<bool>&)> end;
  };
  const Case cases[] = {
      {"the writer takes the blocks", true,
       [](CDownloadManagerThread& job, CDownloadFileSlice& slice, std::atomic<bool>&) {
         // One block taken of two: the session is still held.
         slice.PopBuffer();
         job.ReleaseBufferedBytes(1);
         slice.PopBuffer();
         job.ReleaseBufferedBytes(1);
       }},
      {"a stop", false, [](CDownloadManagerThread& job, CDownloadFileSlice&, std::atomic<bool>&) { job.Stop(false); }},
      {"the job's error", false,
       [](CDownloadManagerThread& job, CDownloadFileSlice&, std::atomic<bool>&) {
         TransferErrorInfo error;
         error.SetCode(20004);
         job.SetErrorInfo(error);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDownloadManagerThread job(boost::make_shared<CPropertyDataBase>(), boost::make_shared<CFileInfoList>(), nullptr);
    CDownloadFileSlice slice;
    slice.AddBuffer(boost::shared_array<char>(new char[1]), 1);
    slice.AddBuffer(boost::shared_array<char>(new char[1]), 1);
    job.AddBufferedBytes(2);
    std::atomic<bool> sessionStop{false};
    auto waited = std::async(std::launch::async, [&] {
      return job.WaitForSliceBlocks(slice, [&] { return sessionStop.load(); });
    });
    EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout) << "the session is held";
    c.end(job, slice, sessionStop);
    // A wait that missed the wake-up would still end at its own look at the
    // slice, a second after it began: about 800 ms from here. The bound
    // stays well below that and far above a loaded machine's wake-up.
    EXPECT_EQ(waited.wait_for(400ms), std::future_status::ready);
    EXPECT_EQ(waited.get(), c.blocksTaken);
  }
}

// A job that ends before its sessions start: without files it fails with
// "open_files"; when the server refuses getServerInfo the listing thread,
// which already runs, is stopped and joined before the run returns.
// A listing that never ends is read no faster than its files are fetched:
// the listing holds while the schedule has its most files pending, so what
// the job holds of it stays bounded however long the server lists.
TEST_F(DownloadManagerTest, AListingWithoutEndRunsNoFurtherAheadOfTheTransferThanTheScheduleHolds) {
  WriteFile(peer.root() / "serve" / "endless.json",
            R"({"endless":true,"files":[{"downloadUrl":"{base}/gen/{n}/1024/f{n}.bin","printFileName":"f{n}.bin",)"
            R"("fileSize":1024}]})");
  // Each file takes a second: the listing is far quicker.
  std::string why;
  ASSERT_TRUE(peer.server->SetFaults(
      R"({"rules":[{"action":"rangeSlice","delayMs":1000},{"action":"getFile","delayMs":1000}]})", why))
      << why;
  AddListing("endless.json", L"");
  Job();
  ASSERT_TRUE(manager->Start(false, true));
  const auto fetched = [&] {
    size_t files = 0;
    std::error_code ec;
    for (fs::directory_iterator it(downloads, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".bin") ++files;
    return files;
  };
  // The entries the listing has asked for so far: its last page's offset
  // and that page.
  const auto listed = [&] {
    size_t last = 0;
    for (const std::string& line : LinesOf("listFiles")) {
      const size_t at = line.find("_offset=");
      if (at != std::string::npos) last = std::max<size_t>(last, std::stoul(line.substr(at + 8)));
    }
    return last + 100;
  };
  // The listing runs ahead until the schedule holds its most files; then
  // it waits while the transfer goes on.
  const size_t pending = CCreateFileInfoBaseThread::kMaxPendingFiles;
  ASSERT_TRUE(WaitFor([&] { return listed() >= pending; }, std::chrono::seconds(90))) << JobLog();
  const size_t fetchedThen = fetched();
  ASSERT_TRUE(WaitFor([&] { return fetched() >= fetchedThen + 30; }, std::chrono::seconds(90))) << JobLog();
  const size_t held = listed();
  const size_t done = fetched();
  manager->Stop(false);
  manager->Join();
  EXPECT_LE(held, done + pending + 200) << done << " fetched";
}

TEST_F(DownloadManagerTest, JobsThatEndBeforeTheTransfer) {
  struct Case {
    const char* name;
    bool listing;
    const wchar_t* type;
    int code;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"no files", false, L"FileAccess", 20001, "Download End"},
      {"server info refused", true, L"GetServerInfo", 500, "Download Error - GetServerInfo Failed"},
  };
  Serve("docs/a.bin", 1000, 71);
  std::string why;
  ASSERT_TRUE(peer.server->SetFaults(R"({"rules":[{"action":"getServerInfo","status":500,"body":"no"}]})", why))
      << why;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fileList = boost::make_shared<CFileInfoList>();
    queue = boost::make_shared<CAdditionFileInfoQueue>();
    story.Reset();
    options->transferId = std::string("early-") + (c.listing ? "server" : "empty");
    if (c.listing) {
      options->transferServers = {Utf8ToWide(peer.server->url())};
      AddListing("docs", L"sub");
    }
    Job();
    RunJob();
    EXPECT_TRUE(story.Has("error"));
    const auto errors = story.Errors();
    const TransferErrorInfo error = c.listing && !errors.empty() ? errors[0] : manager->GetErrorInfo();
    EXPECT_EQ(error.type, c.type) << JobLog();
    EXPECT_EQ(error.code, c.code);
    EXPECT_TRUE(Has(JobLog(), c.line)) << JobLog();
    EXPECT_TRUE(Has(JobLog(), "Download End"));
    if (const auto thread = manager->GetFileInfoThread()) {
      EXPECT_FALSE(thread->IsInWork());
    }
    EXPECT_TRUE(LinesOf("rangeSlice").empty());
    manager.reset();
  }
}

// The manager exposing how it sized the job.
class SizedDownloadManager : public CDownloadManagerThread {
 public:
  using CDownloadManagerThread::CDownloadManagerThread;
  using CDownloadManagerThread::DecideJobSettings;
  int32_t PlannedSessions() const { return plannedSessionCount; }
};

// Sessions and slice size from "dsc", "dss", "isHighSpeed" and
// "preSignedUrl", and the speed limit shared among the sessions. A page may
// send 0 sessions or a slice size below 1: one session and 2 MiB slices.
TEST_F(DownloadManagerTest, SessionsAndSliceSizeShareTheSpeedLimit) {
  struct Case {
    bool highSpeed;
    bool preSigned;
    int64_t dss;
    int32_t dsc;
    uint64_t slice;
    int32_t sessions;
    int32_t rate;
  };
  const Case cases[] = {
      {true, false, 1 * kMiB, 4, 1 * kMiB, 4, 25600},
      {true, false, 1 * kMiB, 0, 1 * kMiB, 1, 102400},
      {true, false, 0, 4, 2 * kMiB, 4, 25600},
      {true, false, -5, 4, 2 * kMiB, 4, 25600},
      {false, false, 8 * kMiB, 4, 2 * kMiB, 1, 102400},  // one session, 2 MiB slices
      {true, true, 1 * kMiB, 4, 5 * kMiB, 4, 25600},     // a pre-signed slice is at least 5 MiB
      {true, true, 8 * kMiB, 4, 8 * kMiB, 4, 25600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(&c - cases));
    options->limitRate = 100;
    options->dsc = c.dsc;
    options->dss = c.dss;
    options->isHighSpeed = c.highSpeed;
    options->preSignedUrl = c.preSigned;
    SizedDownloadManager sized(options, fileList, queue, nullptr);
    sized.DecideJobSettings();
    EXPECT_EQ(sized.GetMaxSliceSize(), c.slice);
    EXPECT_EQ(sized.PlannedSessions(), c.sessions);
    EXPECT_EQ(options->GetSessionLimitRate(), c.rate);
  }

  // A fifth session lowers each one's share.
  options->preSignedUrl = false;
  options->isHighSpeed = true;
  options->dsc = 4;
  SizedDownloadManager sized(options, fileList, queue, nullptr);
  sized.DecideJobSettings();
  ASSERT_TRUE(sized.CreateScheduleThread());
  ASSERT_TRUE(sized.CreateTransferThread(4));
  ASSERT_TRUE(sized.AddTransferThread(1));
  EXPECT_EQ(sized.GetSessionCount(), 5);
  EXPECT_EQ(options->GetSessionLimitRate(), 20480);
  sized.StopTransferThreads();
  sized.JoinDownloadThreads();
}

// Jobs whose slices the server names: relay jobs fed by the
// receive_filesliceinfo script, file-info records added while a job runs,
// and the per-slice completion notices.
class DownloadManagerRelayTest : public DownloadManagerTest {
 protected:
  void SetUp() override {
    DownloadManagerTest::SetUp();
    // The request's download folder: where files the server names go.
    fileList->downloadPath = downloads.wstring();
  }
  // The relay script of relayTransferId "r1" (one answer per poll); the job
  // takes its slices from the relay.
  void UseRelay(const std::string& script) {
    fs::create_directories(peer.root() / "relay");
    WriteFile(peer.root() / "relay" / "r1.json", script);
    options->downloadSliceInfoUrl = Utf8ToWide(Url("/?_action=receive_filesliceinfo"));
    options->relayTransferId = "r1";
  }
  // A file the job's request listed; the relay names it by id.
  void ListFile(const std::string& id, const std::string& name, size_t size, const std::string& route,
                const std::string& viaPath) {
    DownloadFileEntry entry;
    entry.uniqueId = id;
    entry.url = Utf8ToWide(Url(route + name));
    if (!viaPath.empty()) entry.viaUrl = Utf8ToWide(Url(viaPath));
    entry.fileName = Utf8ToWide(name);
    entry.fileSize = size;
    entry.downloadPath = downloads.wstring();
    ASSERT_TRUE(fileList->AddDownloadFileInfoEx(entry));
  }
  void SetFaults(const std::string& rules) {
    std::string why;
    ASSERT_TRUE(peer.server->SetFaults(R"({"rules":[)" + rules + "]}", why)) << why;
  }
  bool ParseRecord(const std::string& text) {
    WJsonDocument record;
    EXPECT_TRUE(ParseBoundedWJson(Utf8ToWide(text), record)) << text;
    return manager->ParseFileInfo(record);
  }
  // Waits for the started job's end, or stops it after a minute.
  void WaitForJobEnd() {
    if (!WaitFor([&] { return story.Has("end"); }, std::chrono::seconds(60))) {
      ADD_FAILURE() << "the job did not end\n" << JobLog();
      manager->Stop(false);
    }
    manager->Join();
  }
  void RunJobBounded() {
    ASSERT_TRUE(manager->Start(false, true));
    WaitForJobEnd();
  }
  // The "start-end" ranges of the server's log lines, by two field names.
  std::multiset<std::string> Ranges(const std::vector<std::string>& lines, const std::string& first,
                                    const std::string& last) const {
    std::multiset<std::string> out;
    for (const auto& line : lines) out.insert(LoggedFieldValue(line, first) + "-" + LoggedFieldValue(line, last));
    return out;
  }

  static constexpr size_t kBigSize = 3000000;
  // Three slices of kBigSize bytes as the server names them.
  static constexpr const char* kBigSlices =
      R"([{"startOffset":0,"sliceSize":1048576},{"startOffset":1048576,"sliceSize":1048576},)"
      R"({"startOffset":2097152,"sliceSize":902848}])";
  const std::multiset<std::string> kBigRanges{"0-1048575", "1048576-2097151", "2097152-2999999"};
};

TEST_F(DownloadManagerRelayTest, RelayJobFetchesNamedSlicesThroughTheRelayAndEndsWithTheFiles) {
  const std::string big = Serve("big.bin", kBigSize, 71);
  const std::string added = Serve("added.bin", 1500000, 72);
  ListFile("r1f", "big.bin", big.size(), "/files/", "/relay");
  // The listed file's slices, then a file only the relay names (fetched
  // from its own URL), then the end of the list.
  UseRelay(std::string(R"([[{"fileId":"r1f","printFileName":"big.bin","fileSize":3000000,"slice":)") + kBigSlices +
           R"(}], [{"fileId":"a1","downloadUrl":")" + Url("/files/added.bin") +
           R"(","printFileName":"added.bin","fileSize":1500000,"slice":[{"startOffset":0,"sliceSize":1048576},)"
           R"({"startOffset":1048576,"sliceSize":451424}]}], "finish"])");
  Job();
  RunJobBounded();

  EXPECT_TRUE(story.Has("complete")) << JobLog();
  EXPECT_TRUE(story.Errors().empty());
  EXPECT_TRUE(ReadFile(downloads / "big.bin") == big);
  EXPECT_TRUE(ReadFile(downloads / "added.bin") == added);
  EXPECT_TRUE(PartialFiles(downloads).empty());
  EXPECT_EQ(manager->GetTotalFileCount(), 2);
  EXPECT_EQ(manager->GetCompletedFileCount(), 2);
  EXPECT_EQ(manager->GetTransferredBytes(), big.size() + added.size());
  EXPECT_EQ(manager->GetOpenFileCount(), 0);

  // The relayed file: multipart posts with the range as form fields, never
  // a Range header.
  const auto posts = LinesOf("getFileSlice");
  EXPECT_EQ(Ranges(posts, "_startOffset", "_endOffset"), kBigRanges);
  for (const auto& post : posts) {
    EXPECT_EQ(LoggedFieldNames(post),
              (std::vector<std::string>{"_action", "_startOffset", "_endOffset", "_destination"}));
    EXPECT_EQ(LoggedFieldValue(post, "_destination"), Url("/files/big.bin"));
    EXPECT_TRUE(Has(post, "multipart/form-data")) << post;
    EXPECT_FALSE(Has(post, "\"Range\"")) << post;
  }
  // The file only the relay named has no relay URL: its two slices come
  // with a Range from its own URL.
  const auto ranges = LinesOf("rangeSlice");
  ASSERT_EQ(ranges.size(), 2u);
  for (const auto& line : ranges) EXPECT_TRUE(Has(line, "added.bin")) << line;
  EXPECT_GE(LinesOf("receive_filesliceinfo").size(), 3u);
}

TEST_F(DownloadManagerRelayTest, FailedSliceRequestIsQueuedAgainAndTheFileCompletes) {
  const std::string big = Serve("big.bin", kBigSize, 73);
  ListFile("r1f", "big.bin", big.size(), "/files/", "/relay");
  UseRelay(std::string(R"([[{"fileId":"r1f","printFileName":"big.bin","fileSize":3000000,"slice":)") + kBigSlices +
           R"(}], "finish"])");
  // The relayed file's announcement fails while the schedule handles one
  // of its slice requests; the job goes on without passing the file over.
  SetFaults(R"({"action":"downloadFileInfo","nth":1,"status":500,"body":"busy"})");
  Job();
  RunJobBounded();

  EXPECT_TRUE(story.Has("complete")) << JobLog();
  EXPECT_TRUE(ReadFile(downloads / "big.bin") == big);
  ASSERT_EQ(story.Errors().size(), 1u);
  EXPECT_EQ(LinesOf("downloadFileInfo").size(), 2u);
  // The request that failed came back with its own slice: every slice is
  // posted once.
  EXPECT_EQ(Ranges(LinesOf("getFileSlice"), "_startOffset", "_endOffset"), kBigRanges);
  EXPECT_TRUE(Has(JobLog(), "\tSendDownloadFileInfo failed\r\n"));
  EXPECT_EQ(manager->GetTransferredBytes(), big.size());
}

TEST_F(DownloadManagerRelayTest, PresignedSliceResumesWithinTheSliceAndEverySliceIsNoticedOnce) {
  const std::string big = Serve("p.bin", kBigSize, 74);
  ListFile("p1", "p.bin", big.size(), "/presign-json/files/", "");
  fileList->FindFileInfo("p1")->SetUsePresignedUrl(true);
  UseRelay(std::string(R"([[{"fileId":"p1","printFileName":"p.bin","fileSize":3000000,"slice":)") + kBigSlices +
           R"(}], "finish"])");
  options->preSignedUrl = true;
  options->isDownloadFileSliceCompleted = true;
  // The second slice's first fetch from storage stops after 100 bytes.
  SetFaults(R"({"action":"storageGet","offset":1048576,"nth":1,"cutBodyAfterBytes":100})");
  Job();
  RunJobBounded();

  EXPECT_TRUE(story.Has("complete")) << JobLog();
  EXPECT_TRUE(story.Errors().empty());
  EXPECT_TRUE(ReadFile(downloads / "p.bin") == big);
  EXPECT_EQ(manager->GetTransferredBytes(), big.size());

  // The storage URL is asked for again from the slice's 101st byte, and
  // the range is counted within the slice.
  size_t resumedAsks = 0;
  for (const auto& line : LinesOf("getPreSignedUrl"))
    resumedAsks += Has(line, "_StartOffset=1048676&_EndOffset=2097151&_IsSliceTransfer=true&_OrigStartOffset=1048576");
  EXPECT_EQ(resumedAsks, 1u);
  size_t resumedFetches = 0;
  for (const auto& line : LinesOf("storageGet"))
    resumedFetches += Has(line, "/s/1048576-2097151/") && Has(line, "[\"Range\",\"bytes=100-1048575\"]");
  EXPECT_EQ(resumedFetches, 1u);

  // One notice per written slice, naming the relay transfer and the file.
  const auto notices = LinesOf("downloadFileSliceCompleted");
  EXPECT_EQ(Ranges(notices, "_start_offset", "_end_offset"), kBigRanges);
  for (const auto& notice : notices) {
    EXPECT_EQ(LoggedFieldValue(notice, "_relayTransferId"), "r1");
    EXPECT_EQ(LoggedFieldValue(notice, "_fileId"), "p1");
    EXPECT_EQ(LoggedFieldValue(notice, "_transferId"), "download-job");
    EXPECT_EQ(LoggedFieldValue(notice, "_fileSize"), "3000000");
  }
}

TEST_F(DownloadManagerRelayTest, FileInfoRecordsAddAndScheduleFilesOfARunningJob) {
  const std::string big = Serve("big.bin", kBigSize, 75);
  const std::string small = Serve("small.bin", 1000, 76);
  // A job whose files come only as records: no file-list thread.
  options->newRelayTransfer = true;
  fileList->removeFinishedFiles = false;
  ListFile("e1", "big.bin", big.size(), "/files/", "");
  Job();
  ASSERT_TRUE(manager->Start(false, true));
  ASSERT_TRUE(WaitFor([&] { return manager->GetScheduleThread() != nullptr; })) << JobLog();

  const uint64_t bytesBefore = manager->GetTotalBytes();
  const std::string smallUrl = Url("/files/small.bin");
  struct Case {
    const char* name;
    std::string record;
    bool result;
    size_t filesAdded;
  };
  const std::vector<Case> cases = {
      // A known id: no new file, its slices are scheduled.
      {"known id", std::string(R"({"fileId":"e1","slice":)") + kBigSlices + "}", true, 0},
      // No id: a fresh one, under which the file is scheduled.
      {"empty id",
       R"({"downloadUrl":")" + smallUrl +
           R"(","printFileName":"fresh.bin","fileSize":1000,"slice":[{"startOffset":0,"sliceSize":1000}]})",
       true, 1},
      {"path as id",
       R"({"fileId":"../x","downloadUrl":")" + smallUrl +
           R"(","printFileName":"x.bin","fileSize":1000,"slice":[{"startOffset":0,"sliceSize":1000}]})",
       false, 0},
      // "encrypt" other than 1 is a plain file.
      {"plain",
       R"({"fileId":"n1","downloadUrl":")" + smallUrl +
           R"(","printFileName":"n.bin","fileSize":1000,"encrypt":2,"slice":[{"startOffset":0,"sliceSize":1000}]})",
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = fileList->GetFileInfoCount();
    EXPECT_EQ(ParseRecord(c.record), c.result);
    EXPECT_EQ(fileList->GetFileInfoCount(), before + c.filesAdded);
  }
  // The page says no more files come.
  manager->SetFileListCompleted(true);
  manager->PostTransferCompletedItem(false);
  WaitForJobEnd();

  EXPECT_TRUE(story.Has("complete")) << JobLog();
  EXPECT_TRUE(ReadFile(downloads / "big.bin") == big);
  EXPECT_EQ(ReadFile(downloads / "fresh.bin"), small);
  EXPECT_EQ(ReadFile(downloads / "n.bin"), small);
  EXPECT_FALSE(fs::exists(downloads / "x.bin"));
  EXPECT_FALSE(fileList->FindFileInfo("../x"));
  const auto plain = fileList->FindFileInfo("n1");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->IsCrypt());
  EXPECT_TRUE(Has(JobLog(), "../x\tx.bin\trefused\t\"fileId\" is not one plain name")) << JobLog();
  // Every file counted is a file of the list, each completed once.
  EXPECT_EQ(fileList->GetFileInfoCount(), 3u);
  EXPECT_EQ(manager->GetTotalFileCount(), 3);
  EXPECT_EQ(manager->GetCompletedFileCount(), 3);
  // The known file adds no bytes; each new one its size. The file listed
  // before the run counts once (the run and the schedule both added it).
  EXPECT_EQ(manager->GetTotalBytes() - bytesBefore, 2 * small.size());
  EXPECT_EQ(manager->GetTotalBytes(), big.size() + 2 * small.size());
  EXPECT_EQ(manager->GetTransferredBytes(), big.size() + 2 * small.size());
}

// A file-info record in a job that cuts its own slices: the file is listed
// once, counted once and scheduled.
TEST_F(DownloadManagerRelayTest, FileInfoRecordInAJobThatCutsItsSlicesIsScheduled) {
  const std::string first = Serve("first.bin", 2 * kMiB, 77);
  const std::string late = Serve("late.bin", kMiB + 3, 78);
  AddFile("first.bin", first.size(), downloads);
  // The first file arrives slowly enough for the record to come meanwhile.
  SetFaults(R"({"action":"rangeSlice","fileName":"first.bin","delayMs":1500})");
  Job();
  ASSERT_TRUE(manager->Start(false, true));
  ASSERT_TRUE(WaitFor([&] { return manager->GetScheduleThread() != nullptr; })) << JobLog();
  EXPECT_TRUE(ParseRecord(R"({"fileId":"late1","downloadUrl":")" + Url("/files/late.bin") +
                          R"(","printFileName":"late.bin","fileSize":)" + std::to_string(late.size()) + "}"));
  WaitForJobEnd();

  EXPECT_TRUE(story.Has("complete")) << JobLog();
  EXPECT_TRUE(ReadFile(downloads / "first.bin") == first);
  EXPECT_TRUE(ReadFile(downloads / "late.bin") == late);
  EXPECT_EQ(manager->GetTotalFileCount(), 2);
  EXPECT_EQ(manager->GetCompletedFileCount(), 2);
  EXPECT_EQ(manager->GetTotalBytes(), first.size() + late.size());
  EXPECT_EQ(manager->GetTransferredBytes(), first.size() + late.size());
}

}  // namespace
