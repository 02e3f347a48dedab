// Whole download jobs against the fake transfer server, through the real
// manager, sessions, schedule and file writer: a large file and a listing
// over several sessions, the server's integrity check of stream slices,
// faults the sessions retry, targets on another file system or read-only,
// a tiny write buffer, a stop in the middle, and a job without files.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "platform/NoFollowFile.h"
#include "tests/common/LogTestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/download/DownloadJobTest.h"
#include "transfer/download/DownloadManagerThread.h"
#include "transfer/download/DownloadTransferThread.h"
#include "transfer/download/FileWriteThread.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"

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

// What the owner saw of a job.
struct JobStory {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<TransferErrorInfo> errors;
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  bool Has(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
    errors.clear();
  }
  std::vector<TransferErrorInfo> Errors() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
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
      {
        std::lock_guard<std::mutex> lock(story.mutex);
        story.errors.push_back(error);
      }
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
  for (const auto& line : checks) EXPECT_EQ(line.find("_Integrity=true"), line.rfind("_Integrity=true")) << line;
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

TEST_F(DownloadManagerTest, FailedMoveToTheFinalNameGivesRenameErrorAndRemovesThePartialFile) {
  const std::string content = Serve("m.bin", 512 * 1024, 51);
  AddFile("m.bin", content.size(), downloads);
  std::string why;
  ASSERT_TRUE(peer.server->SetFaults(R"({"rules":[{"action":"rangeSlice","rateBytesPerSecond":1048576}]})", why))
      << why;
  Job(true);
  ASSERT_TRUE(manager->Start(false, true));
  // While the slice arrives, something else takes the final name: a
  // folder that is not empty, over which no file can be moved.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(downloads / "m.bin.vtx0") && fs::exists(downloads / "m.bin"); }));
  fs::remove(downloads / "m.bin");
  fs::create_directories(downloads / "m.bin");
  WriteFile(downloads / "m.bin" / "keep", "x");
  manager->Join();

  EXPECT_TRUE(story.Has("error")) << JobLog();
  const auto errors = story.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].type, L"FileAccess");
  EXPECT_EQ(errors[0].code, 20005);
  EXPECT_EQ(errors[0].step, L"rename");
  EXPECT_EQ(errors[0].filePath, (downloads / "m.bin").wstring());
  EXPECT_FALSE(fs::exists(downloads / "m.bin.vtx0"));
  EXPECT_TRUE(fs::is_directory(downloads / "m.bin"));
  EXPECT_TRUE(Has(JobLog(), "FileWrite rename\t" + (downloads / "m.bin").string() + "\terror"));
  EXPECT_EQ(manager->GetOpenFileCount(), 0);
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
  // The partial file stays for a later resume; no final file is complete.
  EXPECT_TRUE(fs::exists(downloads / "big.vtx0"));
  EXPECT_LT(fs::file_size(downloads / "big"), 67108864u);
}

TEST_F(DownloadManagerTest, JobWithoutFilesEndsInError) {
  Job();
  RunJob();
  EXPECT_TRUE(story.Has("error"));
  const TransferErrorInfo error = manager->GetErrorInfo();
  EXPECT_EQ(error.type, L"FileAccess");
  EXPECT_EQ(error.code, 20001);
  EXPECT_EQ(error.step, L"open_files");
  EXPECT_TRUE(Has(JobLog(), "Download End"));
}

}  // namespace
