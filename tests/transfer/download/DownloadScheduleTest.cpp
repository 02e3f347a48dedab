// The download schedule against the fake transfer server: lazy slicing of a
// large file, the first-schedule preparation (partial and final files, the
// duplicate question, the downloadFileInfo notice), refused targets, the
// open-file count and failed start notices.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "tests/transfer/download/DownloadJobTest.h"
#include "transfer/download/DownloadScheduleThread.h"
#include "transfer/job/NamedMutexManager.h"
#include "transfer/model/DecryptFileInfo.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferItem.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

class DownloadScheduleTest : public DownloadJobTest {
 protected:
  void Start() { StartJob("schedule"); }

  void RunSchedule(int sessions, uint64_t maxSliceSize) {
    schedule = boost::make_shared<CDownloadScheduleThread>(manager.get(), options, fileList,
                                                           &manager->GetTransferItemQueue());
    manager->RunSchedule(schedule, sessions, maxSliceSize);
  }

  boost::shared_ptr<CDownloadFileInfo> File(const std::wstring& name, int64_t size, int type = 0) {
    auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(
        CFileInfoList::CreateDownloadFileInfo(type, options->fileKey, options->fileIv));
    file->SetUniqueId("id-" + WideToUtf8(name));
    file->SetUrl(Utf8ToWide(peer->server->baseUrl() + "/gen/1/" + std::to_string(size) + "/x"));
    file->SetFileName(name);
    file->SetNewFileName(name);
    file->SetDownloadPath(downloads.wstring());
    file->SetFileSize(size);
    file->SetOrigFileSize(static_cast<uint64_t>(size));
    return file;
  }

  // The next transfer item; fails the test after the bound.
  boost::shared_ptr<CTransferItem> NextItem() {
    if (!WaitFor([&] { return manager->GetTransferItemQueue().GetCount() > 0; })) return {};
    return manager->GetTransferItemQueue().WaitPop();
  }
  // A session is done with one slice and asks for more.
  void SliceDone() {
    manager->DecreaseScheduledSliceCount();
    manager->RequestNextSchedule();
  }
  // The pass-over decision of a page-driven job: go on, pass the file.
  void PassFailedFiles() {
    manager->SetErrorStop(true);
    manager->errorReportCallback = [](TransferErrorInfo& error) {
      error.flag3 = true;
      return true;
    };
  }
  boost::shared_ptr<CDownloadScheduleThread> schedule;
};

TEST_F(DownloadScheduleTest, LargeFileIsCutLazilyIntoCappedSlices) {
  Start();
  RunSchedule(1, 4194304);
  auto file = File(L"name", 10000000);
  manager->AddFileToSchedule(file);

  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int i = 0; i < 3; ++i) {
    const auto item = NextItem();
    ASSERT_TRUE(item) << "slice " << i;
    EXPECT_EQ(item->GetUniqueId(), file->GetUniqueId());
    ranges.emplace_back(item->GetStartOffset(), item->GetEndOffset());
    // One session: two requests are queued, the third waits for a slice to
    // finish.
    if (i == 1) {
      EXPECT_FALSE(WaitFor([&] { return manager->GetTransferItemQueue().GetCount() > 0; },
                           std::chrono::milliseconds(300)));
    }
    if (i >= 1) SliceDone();
  }
  const std::vector<std::pair<int64_t, int64_t>> expected = {
      {0, 4194303}, {4194304, 8388607}, {8388608, 9999999}};
  EXPECT_EQ(ranges, expected);
  EXPECT_TRUE(file->IsAllSlicesCreated());
  EXPECT_EQ(file->GetSliceSize(), 4194304);
  SliceDone();
  EXPECT_TRUE(WaitFor([&] { return schedule->GetPendingFileCount() == 0; }));
  EXPECT_EQ(manager->GetTransferItemQueue().GetCount(), 0);

  // The empty final file and the open partial file beside it.
  EXPECT_EQ(fs::file_size(downloads / "name"), 0u);
  EXPECT_TRUE(fs::exists(downloads / "name.vtx0"));
  EXPECT_EQ(file->GetVelotraFileName(), L"name.vtx0");
  EXPECT_EQ(fs::path(file->GetFilePath()), downloads / "name");
  EXPECT_TRUE(file->IsWriteFileOpen());
  EXPECT_EQ(manager->GetOpenFileCount(), 1);
  EXPECT_EQ(manager->GetTotalBytes(), 10000000u);
  // No relay, no download action: no request at all.
  EXPECT_TRUE(LinesOf("downloadFileInfo").empty());
  EXPECT_EQ(CDownloadScheduleThread::GetNamedMutexCount(), 0u);
}

// A schedule made for a job that goes on takes the listed files as pending
// in list order and restores them: each counts its size once in the job's
// total (none for a file the job's run counted from the list), what it
// holds counts as written, a completed file leaves the pending files as one
// finished file, and the others start their transfer state again.
TEST_F(DownloadScheduleTest, ARestoredListCountsEachFileOnceAndKeepsTheUnfinishedPending) {
  Start();
  struct Case {
    int countedByRun;
    uint64_t total;
  };
  // The list: a file of 1000 bytes completed, one of 500 holding 200 whose
  // last attempt failed, one of 300 not begun.
  const Case cases[] = {{0, 1000 + 500 + 300}, {2, 300}, {3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("counted by the run: " + std::to_string(c.countedByRun));
    auto list = boost::make_shared<CFileInfoList>();
    list->downloadPath = downloads.wstring();
    auto job = boost::make_shared<DownloadTestManager>(options, list, additions);
    auto done = File(L"done", 1000);
    done->SetTransferBytes(1000);
    done->SetTransferCompleted(true);
    auto half = File(L"half", 500);
    half->SetTransferBytes(200);
    half->SetTransferError(true);
    auto fresh = File(L"fresh", 300);
    for (const auto& file : {done, half, fresh}) ASSERT_TRUE(list->AddFileInfo(file));
    job->SetRunCountedFileCount(c.countedByRun);

    CDownloadScheduleThread restored(job.get(), options, list, &job->GetTransferItemQueue());
    EXPECT_EQ(job->GetTotalBytes(), c.total);
    EXPECT_EQ(job->GetTransferredBytes(), 1000u + 200u);
    EXPECT_EQ(job->GetCompletedBytes(), 1000u + 200u);
    EXPECT_EQ(job->GetCompletedFileCount(), 1);
    EXPECT_EQ(restored.GetPendingFileCount(), 2);
    EXPECT_FALSE(half->IsTransferError());
    EXPECT_TRUE(done->IsTransferCompleted());
  }
}

TEST_F(DownloadScheduleTest, SliceSizeTable) {
  Start();
  RunSchedule(0, 4194304);
  struct Case {
    const char* name;
    int64_t size;
    int type;
    bool tempSize;
    int64_t firstSliceLength;  // 0: no slice yet
    int64_t expected;
  };
  for (const Case& c : std::vector<Case>{{"plain", 10000000, 0, false, 0, 4194304},
                                         {"small", 1000, 0, false, 0, 1000},
                                         {"encrypted", 1000001, 1, false, 0, 1000016},
                                         {"first slice", 5000000, 0, false, 2000000, 2000000},
                                         {"provisional", 5000000, 0, true, 0, 0},
                                         {"empty", 0, 0, false, 0, 0}}) {
    SCOPED_TRACE(c.name);
    auto file = File(Utf8ToWide(c.name), c.size, c.type);
    file->isTempSize = c.tempSize;
    if (c.firstSliceLength > 0) {
      auto slice = boost::make_shared<CDownloadFileSlice>();
      slice->SetTransferEndOffset(c.firstSliceLength - 1);
      file->AddFileSlice(slice);
    }
    schedule->GetSliceSize(file);
    EXPECT_EQ(file->GetSliceSize(), c.expected);
  }
}

TEST_F(DownloadScheduleTest, RelayedFilesAnnounceThemselvesOnce) {
  Start();
  RunSchedule(1, 1048576);
  // A file with a via URL names its source; one the job relays (viaTransfer)
  // sends its resume record instead.
  auto via = File(L"via.bin", 1000);
  via->SetViaUrl(Utf8ToWide(peer->server->baseUrl()));
  manager->AddFileToSchedule(via);
  ASSERT_TRUE(NextItem());
  SliceDone();

  options->viaTransfer = true;
  auto relayed = File(L"relayed.bin", 1000);
  relayed->SetUrl(Utf8ToWide(peer->server->baseUrl()));
  manager->AddFileToSchedule(relayed);
  ASSERT_TRUE(NextItem());
  SliceDone();

  const auto lines = LinesOf("downloadFileInfo");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(LoggedFieldValue(lines[0], "_destination"), WideToUtf8(via->GetUrl(0)));
  EXPECT_EQ(LoggedFieldValue(lines[0], "_resumeInfo"), "<absent>");
  EXPECT_EQ(LoggedFieldValue(lines[0], "_fileName"), "via.bin");
  EXPECT_EQ(LoggedFieldValue(lines[0], "_fileSize"), "1000");
  EXPECT_EQ(LoggedFieldValue(lines[0], "_isFolder"), "0");
  EXPECT_EQ(LoggedFieldValue(lines[0], "_transferId"), "schedule");
  EXPECT_EQ(fs::path(LoggedFieldValue(lines[0], "_filePath")), downloads / "via.bin");
  EXPECT_EQ(LoggedFieldValue(lines[1], "_destination"), "<absent>");
  EXPECT_NE(LoggedFieldValue(lines[1], "_resumeInfo"), "<absent>");
  for (const auto& line : lines) EXPECT_FALSE(Has(line, "never sent together")) << line;
  EXPECT_TRUE(via->IsDownloadFileInfoSent());
  EXPECT_TRUE(relayed->IsDownloadFileInfoSent());
}

TEST_F(DownloadScheduleTest, DuplicateAnswerThatSkipsCompletesTheFileWithoutARequest) {
  Start();
  manager->SetDuplicateFileCallback([](boost::shared_ptr<CFileInfoList>, CTransferManagerBaseThread::FileInfoPtr,
                                       int&, int&) { return false; });
  RunSchedule(1, 1048576);
  auto file = File(L"skip.bin", 5000);
  manager->AddFileToSchedule(file);
  ASSERT_TRUE(WaitFor([&] { return file->IsTransferCancel(); }));
  EXPECT_TRUE(WaitFor([&] { return schedule->GetPendingFileCount() == 0; }));
  EXPECT_EQ(manager->GetTransferItemQueue().GetCount(), 0);
  EXPECT_EQ(manager->GetProgress().GetCompletedBytes(), 5000u);
  EXPECT_FALSE(fs::exists(downloads / "skip.bin.vtx0"));
  // A place taken with the choice is given back when the request ends.
  EXPECT_TRUE(WaitFor([&] { return manager->GetOpenFileCount() == 0; }));
}

TEST_F(DownloadScheduleTest, RefusedTargetsArePassedAndCreateNothing) {
  Start();
  PassFailedFiles();
  RunSchedule(2, 1048576);
  DownloadFileEntry entry;
  entry.url = Utf8ToWide(peer->server->baseUrl() + "/files/x");
  entry.downloadPath = downloads.wstring();
  entry.fileSize = 10;
  // The list building flags these records; the schedule gets them like any
  // file.
  CFileInfoList listed;
  std::vector<boost::shared_ptr<CDownloadFileInfo>> files;
  for (const std::wstring name : {L"../../x", L"/etc/x", L"a\\..\\..\\b", L"bell\aname"}) {
    entry.fileName = name;
    entry.uniqueId = "id" + std::to_string(files.size());
    ASSERT_TRUE(listed.AddDownloadFileInfo(entry));
    files.push_back(boost::dynamic_pointer_cast<CDownloadFileInfo>(listed.FindFileInfo(entry.uniqueId)));
    ASSERT_TRUE(files.back());
    EXPECT_TRUE(files.back()->IsShouldTransferPass());
    manager->AddFileToSchedule(files.back());
  }
  for (const auto& file : files) EXPECT_TRUE(WaitFor([&] { return file->IsTransferPass(); })) << file->GetUniqueId();
  EXPECT_TRUE(manager->IsTransferFail());
  EXPECT_EQ(manager->GetTransferItemQueue().GetCount(), 0);
  EXPECT_TRUE(Tree(downloads).empty());
  EXPECT_EQ(Tree(work.path()), std::set<std::string>{"downloads"});
  EXPECT_TRUE(Has(manager->WholeJobLog(), "DownloadPath\t../../x\trefused"));
}

TEST_F(DownloadScheduleTest, FailedStartsNeverHoldOpenFilePlaces) {
  Start();
  PassFailedFiles();
  bool failStarts = true;
  boost::mutex startLock;
  manager->startNotice = [&](const CTransferManagerBaseThread::FileInfoPtr&, TransferErrorInfo& error) {
    boost::lock_guard<boost::mutex> lock(startLock);
    if (!failStarts) return true;
    error.SetType(L"Custom");
    error.SetCode(7);
    error.SetStep(L"sendStartDownloadFile");
    return false;
  };
  RunSchedule(2, 1048576);
  std::vector<boost::shared_ptr<CDownloadFileInfo>> files;
  for (int i = 0; i < 60; ++i) {
    files.push_back(File(L"f" + std::to_wstring(i), 100));
    manager->AddFileToSchedule(files.back());
  }
  for (const auto& file : files) ASSERT_TRUE(WaitFor([&] { return file->IsTransferPass(); })) << file->GetUniqueId();
  EXPECT_TRUE(manager->IsTransferFail());
  // A place taken with the choice is given back when the request ends.
  EXPECT_TRUE(WaitFor([&] { return manager->GetOpenFileCount() == 0; }));
  EXPECT_EQ(manager->GetTransferItemQueue().GetCount(), 0);

  // The job still takes a new file, which opens its partial file.
  {
    boost::lock_guard<boost::mutex> lock(startLock);
    failStarts = false;
  }
  auto good = File(L"good", 100);
  manager->AddFileToSchedule(good);
  ASSERT_TRUE(NextItem());
  EXPECT_EQ(manager->GetOpenFileCount(), 1);
  SliceDone();

  // Started again, its start notice fails and it is given up: its partial
  // file is closed and its place given back, once.
  {
    boost::lock_guard<boost::mutex> lock(startLock);
    failStarts = true;
  }
  schedule->PushRecreateRequest(good->GetUniqueId());
  ASSERT_TRUE(WaitFor([&] { return good->IsTransferPass(); }));
  EXPECT_TRUE(WaitFor([&] { return !good->IsWriteFileOpen(); }));
  // Its place is given back once it is given up.
  EXPECT_TRUE(WaitFor([&] { return manager->GetOpenFileCount() == 0; }));
}

TEST_F(DownloadScheduleTest, AtMostFiftyOneFilesAreOpenedWhileOthersWait) {
  Start();
  RunSchedule(4, 1048576);
  std::vector<boost::shared_ptr<CDownloadFileInfo>> files;
  for (int i = 0; i < 55; ++i) {
    files.push_back(File(L"g" + std::to_wstring(i), 1000));
    manager->AddFileToSchedule(files.back());
  }
  // One slice per file; the sessions keep finishing them, the writer none.
  for (int i = 0; i < 51; ++i) {
    ASSERT_TRUE(NextItem()) << i;
    SliceDone();
  }
  EXPECT_FALSE(WaitFor([&] { return manager->GetTransferItemQueue().GetCount() > 0; },
                       std::chrono::milliseconds(1500)));
  EXPECT_EQ(manager->GetOpenFileCount(), 51);
  // A file whose slices are all made leaves the pending list when a worker
  // next looks through it, which a loaded machine may delay.
  EXPECT_TRUE(WaitFor([&] { return schedule->GetPendingFileCount() == 4; })) << schedule->GetPendingFileCount();

  // A file whose partial file is open is taken all the same.
  schedule->PushRecreateRequest(files[0]->GetUniqueId());
  auto item = NextItem();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->GetUniqueId(), files[0]->GetUniqueId());
  SliceDone();
  EXPECT_EQ(manager->GetOpenFileCount(), 51);

  // The writer finishes a file: a waiting file is opened. Which one is not
  // fixed: a worker already looking through the list when the place comes
  // free passes the first waiting files while the count is still full and
  // takes the one it is at.
  files[1]->CloseWriteFile();
  manager->DecreaseOpenFileCount();
  item = NextItem();
  ASSERT_TRUE(item);
  std::vector<std::string> waiting;
  for (size_t i = 51; i < files.size(); ++i) waiting.push_back(files[i]->GetUniqueId());
  EXPECT_NE(std::find(waiting.begin(), waiting.end(), item->GetUniqueId()), waiting.end()) << item->GetUniqueId();
  EXPECT_EQ(manager->GetOpenFileCount(), 51);
}

}  // namespace

namespace {

TEST_F(DownloadScheduleTest, AnEncryptedFileWithoutAKeyIsRefusedBeforeAnyFetch) {
  Start();
  PassFailedFiles();
  std::vector<TransferErrorInfo> records;
  boost::mutex recordLock;
  manager->errorReportCallback = [&](TransferErrorInfo& error) {
    boost::lock_guard<boost::mutex> lock(recordLock);
    records.push_back(error);
    error.flag3 = true;
    return true;
  };
  options->isDownloadAction = true;
  options->viaTransfer = true;
  RunSchedule(1, 1048576);
  // The job's key is all zeros: the record has no key.
  auto keyless = File(L"keyless", 5000, 1);
  manager->AddFileToSchedule(keyless);
  ASSERT_TRUE(WaitFor([&] { return keyless->IsTransferPass(); }));
  {
    boost::lock_guard<boost::mutex> lock(recordLock);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, L"Decrypt");
    EXPECT_EQ(records[0].step, L"DecryptFile Key");
  }
  EXPECT_EQ(manager->GetTransferItemQueue().GetCount(), 0);
  EXPECT_TRUE(LinesOf("DownloadStart").empty());
  EXPECT_TRUE(LinesOf("downloadFileInfo").empty());
  EXPECT_FALSE(fs::exists(downloads / "keyless.vtx0"));

  // With a key the same file is fetched.
  for (int i = 0; i < 32; ++i) options->fileKey[i] = static_cast<unsigned char>(i + 1);
  auto keyed = File(L"keyed", 5000, 1);
  manager->AddFileToSchedule(keyed);
  const auto item = NextItem();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->GetUniqueId(), keyed->GetUniqueId());
  EXPECT_EQ(LinesOf("DownloadStart").size(), 1u);
}

}  // namespace
