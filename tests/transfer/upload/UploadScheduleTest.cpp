// The upload schedule and getFileInfo against the fake transfer server:
// one announcement per listed entry in the field order, the small-file
// attach, slices covering a file, and the server's answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/FileAttributes.h"
#include "request/VeloCURL.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/upload/UploadJobHarness.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferItem.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/upload/CreateUploadFileInfoThread.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UploadScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogRoot("C:\\Logs\\");
    options->transferId = "upload-schedule";
    options->basicLog = true;
    options->integritySlice = L"CRC32";
    options->attachFileSize = 10;
    manager = boost::make_shared<UploadTestManager>(options, queue);
    schedule = manager->UseUploadSchedule();
  }
  void TearDown() override {
    if (consumer.joinable()) {
      manager->GetTransferItemQueue().Stop(1);
      consumer.join();
    }
    manager->Stop(false);
    manager->JoinWorkerThreads();
    SetLogRoot("C:\\Logs\\");
  }

  // Takes the work items as a session would and asks for the next work.
  void StartConsumer() {
    consumer = std::thread([this] {
      for (;;) {
        auto item = manager->GetTransferItemQueue().WaitPop();
        if (item->GetType() == 0) return;
        {
          std::lock_guard<std::mutex> lock(itemsMutex);
          items.push_back({item->GetUniqueId(), item->GetStartOffset(), item->GetEndOffset()});
        }
        manager->DecreaseScheduledSliceCount();
        manager->RequestNextSchedule();
      }
    });
  }
  struct Item {
    std::string uniqueId;
    int64_t start, end;
  };
  std::vector<Item> Items() {
    std::lock_guard<std::mutex> lock(itemsMutex);
    return items;
  }

  boost::shared_ptr<CUploadFileInfo> FileRecord(const fs::path& path, const std::string& url) {
    return UploadRecord(path, url);
  }

  ScopedVeloRoot root_;
  TempDir dir;
  boost::shared_ptr<CPropertyDataBase> options = boost::make_shared<CPropertyDataBase>();
  boost::shared_ptr<CAdditionFileInfoQueue> queue = boost::make_shared<CAdditionFileInfoQueue>();
  boost::shared_ptr<UploadTestManager> manager;
  boost::shared_ptr<CUploadScheduleThread> schedule;
  std::thread consumer;
  std::mutex itemsMutex;
  std::vector<Item> items;
};

TEST_F(UploadScheduleTest, EveryListedEntryIsAnnouncedAndTheBigFileIsSliced) {
  ServerUnderTest server;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "emptydir");
  WriteBytes(data / "small.txt", 10);      // exactly attachFileSize: attached
  WriteBytes(data / "eleven.txt", 11);     // one byte more: not attached
  WriteBytes(data / "big.bin", 5 * 1024 * 1024);
  WriteBytes(data / "system.sys", 3);
  WriteBytes(data / "locked.db", 3);
  velo::platform::MarkSystemFile((data / "system.sys").string(), true);
  const int lockFd = ::open((data / "locked.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  options->uss = 0;  // falls back to the default slice size

  UploadPageHarness page(queue);
  page.checkAnotherProcess = true;
  auto record = page.Record(data.string());
  record->url = Utf8ToWide(server.server->url());
  page.Push(record);
  page.PushEnd();
  StartConsumer();
  manager->RunSchedule(1);
  CCreateUploadFileInfoThread lister(manager.get(), options);
  ASSERT_TRUE(lister.Run());
  ASSERT_TRUE(WaitUntil([&] { return server.server->CountersOf("getFileInfo").requests >= 4; }, 30s));
  // Every slice of the big file reaches the sessions.
  const auto bigSlices = [&] {
    int64_t covered = 0;
    for (const auto& item : Items())
      if (item.uniqueId != "" && item.end - item.start + 1 > 1000) covered += item.end - item.start + 1;
    return covered;
  };
  ASSERT_TRUE(WaitUntil([&] { return bigSlices() == 5 * 1024 * 1024; }, 30s));
  lister.StopAndJoin();
  ::close(lockFd);
  velo::platform::MarkSystemFile((data / "system.sys").string(), false);

  std::map<std::string, std::string> byName;
  for (const auto& line : server.LogLines())
    if (line.find("\"action\":\"getFileInfo\"") != std::string::npos) byName[LoggedFieldValue(line, "_orig_filename")] = line;
  ASSERT_EQ(byName.size(), 4u);
  EXPECT_EQ(byName.count("system.sys"), 0u);
  EXPECT_EQ(byName.count("locked.db"), 0u);

  const std::vector<std::string> plainFields = {
      "_action",    "_velotra", "_product", "_orig_filename", "_unique_filename", "_filesize",      "_folder",
      "_clientpath", "_compressed", "_rootPath", "_subdir", "_encrypt", "_transferId", "_slice_transfer",
      "_fileId", "_duplicationFile", "_empty_folder"};
  std::vector<std::string> attachedFields = plainFields;
  attachedFields.insert(attachedFields.end(), {"_isAttachFile", "_crc32", "_md5"});
  EXPECT_EQ(LoggedFieldNames(byName["eleven.txt"]), plainFields);
  EXPECT_EQ(LoggedFieldNames(byName["small.txt"]), attachedFields);
  EXPECT_NE(byName["small.txt"].find("\"bytes\":10"), std::string::npos) << byName["small.txt"];
  EXPECT_EQ(LoggedFieldValue(byName["small.txt"], "_crc32"), "964784186") << "decimal CRC-32 of a..j";
  EXPECT_EQ(LoggedFieldValue(byName["small.txt"], "_md5"), "");
  EXPECT_EQ(LoggedFieldValue(byName["emptydir"], "_empty_folder"), "1");
  EXPECT_EQ(LoggedFieldValue(byName["big.bin"], "_empty_folder"), "0");
  EXPECT_EQ(LoggedFieldValue(byName["big.bin"], "_filesize"), std::to_string(5 * 1024 * 1024));

  // The big file's slices: the default size, no gap, no overlap.
  std::vector<Item> big;
  for (const auto& item : Items())
    if (item.end - item.start + 1 > 1000) big.push_back(item);
  std::sort(big.begin(), big.end(), [](const Item& a, const Item& b) { return a.start < b.start; });
  ASSERT_EQ(big.size(), 3u);
  int64_t next = 0;
  for (const auto& item : big) {
    EXPECT_EQ(item.start, next);
    next = item.end + 1;
  }
  EXPECT_EQ(next, 5 * 1024 * 1024);
  EXPECT_EQ(big[0].end - big[0].start + 1, CPropertyDataBase::kDefaultSliceSize);
}

struct AnswerCase {
  const char* name;
  std::string rule;
  bool ok;
  bool retry;
  int code;  // 0: the record keeps its code
  const wchar_t* type;
};

TEST_F(UploadScheduleTest, ServerAnswersOfGetFileInfo) {
  ServerUnderTest server;
  const AnswerCase cases[] = {
      {"code 7 waits", R"({"action":"getFileInfo","code":7})", false, true, 0, L""},
      {"custom 1001", R"({"action":"getFileInfo","customErrorCode":1001,"customMsg":"m","customDetail":"d"})", false,
       false, 1001, L"Custom"},
      {"code 5", R"({"action":"getFileInfo","code":5})", false, false, 40005, L"GetFileInfo"},
      {"code 2", R"({"action":"getFileInfo","code":2})", false, false, 40002, L"GetFileInfo"},
      {"no code tag", R"({"action":"getFileInfo","status":200,"body":"fine"})", false, false, 40000,
       L"GetFileInfo"},
      {"code not a number", R"({"action":"getFileInfo","tags":{"file_code":"x"}})", false, false, 40000,
       L"GetFileInfo"},
      {"status 404", R"({"action":"getFileInfo","status":404,"body":"gone"})", false, false, 404, L"GetFileInfo"},
      {"accepted", "", true, false, 0, L""},
  };
  WriteBytes(dir.path() / "file.txt", 100);
  auto client = boost::make_shared<CVeloCURL>("", 10, 60, false, "", "", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    if (c.rule.empty())
      server.server->ClearFaults();
    else
      ASSERT_TRUE(server.server->SetFaults(R"({"rules":[)" + c.rule + "]}", why)) << why;
    auto file = FileRecord(dir.path() / "file.txt", server.server->url());
    std::string resume;
    TransferErrorInfo error;
    bool retry = false;
    EXPECT_EQ(schedule->SendGetFileInfo(client, file, resume, error, retry), c.ok);
    EXPECT_EQ(retry, c.retry);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.type, c.type);
    if (!c.ok && !c.retry) {
      EXPECT_EQ(error.step, L"getFileInfo");
    }
  }

  // Tags of an accepting answer reach the record.
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(
      R"({"rules":[{"action":"getFileInfo","tags":{"file_skip":"1","redirect_port":"8443","file_savefilename":"saved.txt"}}]})",
      why))
      << why;
  auto file = FileRecord(dir.path() / "file.txt", server.server->url());
  std::string resume;
  TransferErrorInfo error;
  bool retry = false;
  ASSERT_TRUE(schedule->SendGetFileInfo(client, file, resume, error, retry));
  EXPECT_TRUE(file->IsSkip());
  EXPECT_EQ(file->GetRedirectPort(), L"8443");
  EXPECT_EQ(file->GetNewFileName(), L"saved.txt");
}

TEST_F(UploadScheduleTest, AnAcceptingAnswerIsTakenAsAWhole) {
  ServerUnderTest server;
  WriteBytes(dir.path() / "file.txt", 100);
  auto client = boost::make_shared<CVeloCURL>("", 10, 60, false, "", "", true);
  struct Case {
    const char* name;
    const char* body;
    bool needNew, skip;
    const wchar_t* newName;
    const wchar_t* uploadId;
  };
  const Case cases[] = {
      // Tags left out read as empty: the file goes on (no new upload), is
      // not skipped, and what an earlier answer left is replaced.
      {"code alone", "<file_code>0</file_code>", false, false, L"", L""},
      {"every tag", "<file_code>0</file_code><file_origfilename>file.txt</file_origfilename>"
                    "<file_savefilename>s.txt</file_savefilename><file_savepath>\\s.txt</file_savepath>"
                    "<file_neednewupload>1</file_neednewupload><file_skip>1</file_skip>"
                    "<redirect_port>8443</redirect_port><file_uploadid>up-2</file_uploadid>"
                    "<file_savefoldertree>false</file_savefoldertree>",
       true, true, L"s.txt", L"up-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    ASSERT_TRUE(server.server->SetFaults(
        R"({"rules":[{"action":"getFileInfo","status":200,"body":)" + JsonQuote(c.body) + "}]}", why))
        << why;
    auto file = FileRecord(dir.path() / "file.txt", server.server->url());
    // What an earlier announcement of the file left on its record.
    file->SetNewFileName(L"old.txt");
    file->SetServerFilePath(L"\\old.txt");
    file->SetUploadId(L"up-1");
    file->SetRedirectPort(L"9443");
    file->SetNeedNewTransfer(true);
    std::string resume = "stale";
    TransferErrorInfo error;
    bool retry = false;
    ASSERT_TRUE(schedule->SendGetFileInfo(client, file, resume, error, retry)) << WideToUtf8(error.message);
    EXPECT_EQ(file->IsNeedNewTransfer(), c.needNew);
    EXPECT_EQ(file->IsSkip(), c.skip);
    EXPECT_EQ(file->GetNewFileName(), c.newName);
    EXPECT_EQ(file->GetUploadId(), c.uploadId);
    EXPECT_EQ(file->IsSaveFolderTree(), std::string(c.name) == "code alone");
    EXPECT_EQ(resume, "");
    // The name the file was announced with stays when none comes back.
    EXPECT_EQ(file->GetFileName(), L"file.txt");
  }
  // The server that leaves the tag out of its own answers.
  velo::testkit::FakeTransferServerOptions quiet;
  quiet.upload.sendNeedNewUpload = false;
  ServerUnderTest quietServer(quiet);
  auto file = FileRecord(dir.path() / "file.txt", quietServer.server->url());
  std::string resume;
  TransferErrorInfo error;
  bool retry = false;
  ASSERT_TRUE(schedule->SendGetFileInfo(client, file, resume, error, retry)) << WideToUtf8(error.message);
  EXPECT_FALSE(file->IsNeedNewTransfer());
}

TEST_F(UploadScheduleTest, ARelayedFileGoesToItsRelayWithItsDestination) {
  ServerUnderTest server;
  WriteBytes(dir.path() / "r.txt", 100);
  auto client = boost::make_shared<CVeloCURL>("", 10, 60, false, "", "", true);
  auto file = FileRecord(dir.path() / "r.txt", "http://destination.example/upload");
  file->SetViaUrl(Utf8ToWide(server.server->url()));
  options->hideClientPath = true;
  std::string resume;
  TransferErrorInfo error;
  bool retry = false;
  ASSERT_TRUE(schedule->SendGetFileInfo(client, file, resume, error, retry)) << WideToUtf8(error.message);
  const auto lines = server.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LoggedFieldValue(lines[0], "_destination"), "http://destination.example/upload");
  EXPECT_EQ(LoggedFieldValue(lines[0], "_clientpath"), "");
}

TEST_F(UploadScheduleTest, PathsLongerThan260UnitsFailTheirFile) {
  ServerUnderTest server;
  auto client = boost::make_shared<CVeloCURL>("", 10, 60, false, "", "", true);
  const std::string folder = dir.path().string() + "/";
  const auto fileOfLength = [&](size_t length) {
    const fs::path path = folder + std::string(length - folder.size(), 'n');
    WriteBytes(path, 20);
    auto file = FileRecord(path, server.server->url());
    file->SetUniqueId("len-" + std::to_string(length));
    EXPECT_TRUE(schedule->AddFile(file));
    return file;
  };
  auto fits = fileOfLength(260);
  schedule->HandleNextRequest(client, boost::make_shared<CScheduleItem>(CScheduleItem::kNext, fits->GetUniqueId()));
  EXPECT_FALSE(manager->IsError());
  EXPECT_EQ(server.server->CountersOf("getFileInfo").requests, 1u);
  EXPECT_EQ(manager->GetTransferItemQueue().GetCount(), 1) << "its slice goes to the sessions";

  auto tooLong = fileOfLength(261);
  schedule->HandleNextRequest(client, boost::make_shared<CScheduleItem>(CScheduleItem::kNext, tooLong->GetUniqueId()));
  EXPECT_TRUE(manager->IsError());
  EXPECT_EQ(manager->GetErrorInfo().code, 20008);
  EXPECT_EQ(manager->GetErrorInfo().step, L"file path length");
  EXPECT_EQ(server.server->CountersOf("getFileInfo").requests, 1u) << "never announced";
}

TEST_F(UploadScheduleTest, ACompressedSliceIsReadFromItsCompressedData) {
  WriteBytes(dir.path() / "plain.txt", 5000);
  WriteBytes(dir.path() / "plain.txt.z", 1200);
  auto file = FileRecord(dir.path() / "plain.txt", "http://127.0.0.1:9/transfer");
  auto slice = boost::make_shared<CCompressFileSlice>();
  slice->SetTransferStartOffset(0);
  slice->SetTransferEndOffset(4999);
  slice->SetCompressFilePath(Utf8ToWide((dir.path() / "plain.txt.z").string()));
  slice->SetCompressStartOffset(0);
  slice->SetCompressEndOffset(1199);
  bool openFailed = false;
  auto item = schedule->CreateCompressTransferItem(file, slice, openFailed);
  ASSERT_TRUE(item);
  EXPECT_FALSE(openFailed);
  std::wstring opened;
  EXPECT_NE(item->GetFileHandle(opened), -1);
  EXPECT_EQ(opened, slice->GetCompressFilePath());
  EXPECT_EQ(item->tempFilePath, slice->GetCompressFilePath());
  EXPECT_EQ(item->GetEndOffset(), 4999);
  EXPECT_EQ(item->compressEndOffset, 1199);
  EXPECT_EQ(item->GetUniqueId(), file->GetUniqueId());

  // Compressed data that is gone, or a slice that has none, cannot be sent.
  slice->SetCompressFilePath(Utf8ToWide((dir.path() / "gone.z").string()));
  EXPECT_FALSE(schedule->CreateCompressTransferItem(file, slice, openFailed));
  EXPECT_TRUE(openFailed);
  openFailed = false;
  auto plainSlice = boost::make_shared<CFileSlice>();
  EXPECT_FALSE(schedule->CreateCompressTransferItem(file, plainSlice, openFailed));
  EXPECT_TRUE(openFailed);

  // A folder has no data to open.
  openFailed = false;
  file->SetFolder(true);
  item = schedule->CreateCompressTransferItem(file, slice, openFailed);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->GetFileHandle(opened), -1);
  EXPECT_FALSE(openFailed);
}

// A schedule made for a job that goes on takes the listed files as pending
// in list order and restores them: each counts once in the job's total (a
// file the job's run counted from the list adds only what encryption grows
// it by), what it sent counts as sent (a completed encrypted file its
// encrypted size), a completed file leaves the pending files as one finished
// file, and the others start their transfer state again.
TEST_F(UploadScheduleTest, ARestoredListCountsEachFileOnceAndKeepsTheUnfinishedPending) {
  struct Case {
    int countedByRun;
    uint64_t total;
  };
  // The list: an encrypted file of 100 bytes (112 encrypted) completed, one
  // of 500 with 200 sent and its last attempt failed, one of 300 not begun.
  const Case cases[] = {{0, 112 + 500 + 300}, {1, 12 + 500 + 300}, {3, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE("counted by the run: " + std::to_string(c.countedByRun));
    auto job = boost::make_shared<UploadTestManager>(options, queue);
    auto done = boost::dynamic_pointer_cast<CEncryptFileInfo>(UploadRecord(dir.path() / "done", "http://x", 1));
    ASSERT_TRUE(done);
    done->SetFileSize(100);
    done->SetEncryptFileSize(112);
    done->SetTransferCompleted(true);
    auto half = UploadRecord(dir.path() / "half", "http://x");
    half->SetFileSize(500);
    half->SetTransferBytes(200);
    half->SetTransferError(true);
    auto fresh = UploadRecord(dir.path() / "fresh", "http://x");
    fresh->SetFileSize(300);
    for (const auto& file : {boost::shared_ptr<CUploadFileInfo>(done), half, fresh})
      ASSERT_TRUE(job->GetFileList()->AddFileInfo(file));
    job->SetRunCountedFileCount(c.countedByRun);

    CUploadScheduleThread restored(job.get(), options, job->GetFileList(), &job->GetTransferItemQueue());
    EXPECT_EQ(job->GetTotalBytes(), c.total);
    EXPECT_EQ(job->GetTransferredBytes(), 112u + 200u);
    EXPECT_EQ(job->GetCompletedBytes(), 112u + 200u);
    EXPECT_EQ(job->GetCompletedFileCount(), 1);
    EXPECT_EQ(restored.GetPendingFileCount(), 2);
    EXPECT_FALSE(half->IsTransferError());
    EXPECT_TRUE(done->IsTransferCompleted());
  }
}

// A worker that found files pending but none ready rests up to a second
// before it looks again; a stop of the job ends that rest at once.
TEST_F(UploadScheduleTest, AStopEndsTheRestBetweenTwoLooksAtOnce) {
  WriteBytes(dir.path() / "passed.bin", 100);
  auto file = FileRecord(dir.path() / "passed.bin", "http://127.0.0.1:9/transfer");
  // The worker's look passes this file over and then rests, the file
  // still counted as pending.
  file->SetShouldTransferPass(true);
  ASSERT_TRUE(schedule->AddFile(file));
  manager->RunSchedule(1);
  schedule->PushNextRequest(std::string());
  ASSERT_TRUE(WaitUntil([&] { return file->IsTransferPass(); }, 20s));
  auto stopped = std::async(std::launch::async, [&] {
    manager->Stop(false);
    manager->JoinWorkerThreads();
  });
  // A worker that waited out the rest ends no sooner than a second after
  // its look. The bound leaves room for a loaded machine.
  EXPECT_EQ(stopped.wait_for(800ms), std::future_status::ready) << "the worker waited out its rest";
  stopped.wait();
}

}  // namespace
