// Merged-upload sessions against the fake transfer server: small files are
// packed into the slices of one merged record, each slice goes with its
// manifest, the server rebuilds every source file, and each source file is
// completed once, by the session that sent its last piece.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/upload/UploadSessionHarness.h"
#include "transfer/model/MergeFileSlice.h"
#include "transfer/model/MergeUploadFileInfo.h"
#include "transfer/model/TransferItem.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/upload/MergeUploadTransferThread.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A merged job as its sessions see it: the merged record comes from the
// manager, and the sessions are merged sessions.
class MergeTestManager : public SessionTestManager {
 public:
  MergeTestManager(boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CAdditionFileInfoQueue> queue,
                   boost::shared_ptr<CMergeUploadFileInfo> merged)
      : SessionTestManager(std::move(options), std::move(queue)), merged(std::move(merged)) {}
  boost::shared_ptr<CMergeUploadFileInfo> GetMergeFileInfo() const override { return merged; }
  void StartMergedSessions(int count) {
    boost::lock_guard<boost::mutex> lock(sessionLock);
    for (int i = 0; i < count; ++i)
      transferThreads.push_back(
          boost::make_shared<CMergeUploadTransferThread>(i, *this, options, fileInfoList, &transferItemQueue));
    sessionCount = count;
  }

 private:
  const boost::shared_ptr<CMergeUploadFileInfo> merged;
};

// A merged session on a queue of its own, handed one item at a time.
struct IdleMergeSession {
  IdleMergeSession(MergeTestManager& manager, const boost::shared_ptr<CPropertyDataBase>& options)
      : thread(std::make_unique<CMergeUploadTransferThread>(0, manager, options, manager.GetFileList(), &queue)) {}
  ~IdleMergeSession() {
    queue.Stop(1);
    thread.reset();
  }
  CTransferItemQueue queue;
  std::unique_ptr<CMergeUploadTransferThread> thread;
};

class MergeUploadSessionTest : public UploadSessionFixture {
 protected:
  void SetUp() override {
    UploadSessionFixture::SetUp();
    options->integritySlice = L"";
  }

  // The merged record for the server and the files to pack, sources in
  // the job's list.
  void MakeJob(ServerUnderTest& server, int64_t sliceSize, int files) {
    merged = boost::make_shared<CMergeUploadFileInfo>();
    merged->SetUniqueId("merge-stream");
    merged->SetUrl(Utf8ToWide(server.server->url()));
    merged->SetFileName(L"merged.stream");
    merged->SetFilePath(Utf8ToWide((dir.path() / "merged.stream").string()));
    merged->SetSliceSize(sliceSize);
    merged->SetFileSize(0);
    mergeManager = boost::make_shared<MergeTestManager>(options, queue, merged);
    mergeManager->errorReportCallback = [](TransferErrorInfo&) { return true; };
    mergeManager->SetErrorStop(true);
    mergeManager->SetFileCompleteCallback([this](const boost::shared_ptr<CFileInfo>& file) {
      std::lock_guard<std::mutex> lock(completedLock);
      ++completed[file->GetUniqueId()];
    });
    for (int i = 0; i < files; ++i) {
      // Sizes from 0 (the first file) to about 9 KiB: several files share
      // a slice and some cross from one slice into the next.
      const fs::path path = dir.path() / "small" / ("f" + std::to_string(i) + ".txt");
      WriteBytes(path, static_cast<size_t>(i == 0 ? 0 : 1000 + (i * 2711) % 8200));
      auto file = UploadRecord(path, server.server->url());
      file->SetSliceSize(sliceSize);
      ASSERT_TRUE(mergeManager->GetFileList()->AddFileInfo(file));
      sources.push_back(file);
    }
  }

  // Packs every source into the merged record, announces the stream once
  // (as the merged schedule does) and hands each slice to the sessions, the
  // last, partly filled one too.
  void PackAndSend() {
    std::vector<boost::shared_ptr<CMergeFileSlice>> slices;
    const auto add = [&](const boost::shared_ptr<CMergeFileSlice>& slice) {
      if (!slice || slice->IsAssigned()) return;
      slice->SetAssigned(true);
      slices.push_back(slice);
    };
    boost::shared_ptr<CMergeFileSlice> open;
    for (const auto& source : sources) {
      bool finished = false;
      while (!finished) {
        open = merged->AddFileToMergeSlice(source, finished);
        ASSERT_TRUE(open);
        if (open->isSealed) add(open);
      }
      source->SetAllSlicesCreated(true);
    }
    add(open);
    merged->SetAllSlicesCreated(true);
    std::string resume;
    TransferErrorInfo error;
    bool retry = false;
    ASSERT_TRUE(schedule->SendGetFileInfo(client, merged, resume, error, retry)) << WideToUtf8(error.message);
    for (const auto& slice : slices) {
      auto item = boost::make_shared<CUploadTransferItem>();
      item->SetType(1);
      item->SetUniqueId(merged->GetUniqueId());
      item->SetStartOffset(slice->GetTransferStartOffset());
      item->SetEndOffset(slice->GetTransferEndOffset());
      mergeManager->GetTransferItemQueue().Push(item);
    }
  }

  void TearDown() override {
    if (mergeManager) {
      mergeManager->Stop(false);
      mergeManager->JoinWorkerThreads();
    }
    UploadSessionFixture::TearDown();
  }

  int CompletedCount(const std::string& key) {
    std::lock_guard<std::mutex> lock(completedLock);
    return completed[key];
  }

  boost::shared_ptr<CMergeUploadFileInfo> merged;
  boost::shared_ptr<MergeTestManager> mergeManager;
  std::vector<boost::shared_ptr<CUploadFileInfo>> sources;
  std::mutex completedLock;
  std::map<std::string, int> completed;
};

TEST_F(MergeUploadSessionTest, ThirtySmallFilesAreRebuiltAndEachIsCompletedOnce) {
  ServerUnderTest server;
  // The second slice is cut part-way and goes again: its pieces are read
  // again from their starts.
  SetFaults(server, R"({"action":"attachFile","nth":[2],"closeAfterRequestBytes":20000})");
  MakeJob(server, 32 * 1024, 30);
  mergeManager->StartMergedSessions(2);
  PackAndSend();
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& s : sources)
          if (!s->IsTransferCompleted()) return false;
        return true;
      },
      60s))
      << JobLog();

  for (const auto& source : sources) {
    SCOPED_TRACE(WideToUtf8(source->GetFileName()));
    EXPECT_EQ(CompletedCount(source->GetUniqueId()), 1);
    EXPECT_EQ(ReadFile(server.server->FilePath("upload-sessions", "", WideToUtf8(source->GetFileName()))),
              ReadFile(WideToUtf8(source->GetFilePath())));
  }
  const auto sends = LinesOf(server, "attachFile");
  ASSERT_GE(sends.size(), 2u);
  for (const auto& line : sends) {
    EXPECT_EQ(LoggedFieldValue(line, "_merge"), "1");
    EXPECT_NE(LoggedFieldValue(line, "_mergeFileInfo"), "<absent>");
    EXPECT_EQ(LoggedFieldValue(line, "_presigngedUrl"), "<absent>");
    EXPECT_EQ(LoggedFieldValue(line, "_crc32"), "<absent>");
    EXPECT_EQ(LoggedFieldValue(line, "_encryptFileSize"), "<absent>");
  }
  EXPECT_EQ(sends.size(), static_cast<size_t>(merged->GetFileSliceCount()) + 1) << "one slice went twice";
  EXPECT_EQ(mergeManager->GetTransferredBytes(), static_cast<uint64_t>(merged->GetFileSize()));
  EXPECT_TRUE(merged->IsSignalAttachFileCompleted());
}

TEST_F(MergeUploadSessionTest, CodeElevenIsAMergeFailure) {
  ServerUnderTest server;
  MakeJob(server, 32 * 1024, 3);
  SetFaults(server, R"({"action":"attachFile","code":11})");
  IdleMergeSession session(*mergeManager, options);
  PackAndSend();
  auto item = boost::dynamic_pointer_cast<CUploadTransferItem>(mergeManager->GetTransferItemQueue().WaitPop());
  ASSERT_TRUE(item);
  TransferErrorInfo error;
  EXPECT_FALSE(session.thread->SendMergeAttachFile(item, error));
  EXPECT_EQ(error.code, 50011);
  EXPECT_EQ(error.title, mergeManager->GetMessageText(L"ID_ERRTITLE_MERGE_FAIL"));
  EXPECT_FALSE(error.flag1);
  for (const auto& source : sources) EXPECT_FALSE(source->IsTransferCompleted());
}

}  // namespace
