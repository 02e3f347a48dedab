#pragma once
// What the upload session tests stand on: a job manager that runs real
// session threads and counts the waiting attachFileCompleted requests, a
// session a test hands one item at a time, and a fixture with the real
// upload schedule and readers of the job log and the fake server's log.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "request/VeloCURL.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/job/JobTestManager.h"
#include "tests/transfer/upload/UploadJobHarness.h"
#include "transfer/job/AdapterAddressSet.h"
#include "transfer/model/TransferItem.h"
#include "transfer/upload/UploadTransferThread.h"

namespace velo::test {

// An upload job manager as the sessions see it: it counts the waiting
// attachFileCompleted requests and runs real session threads.
class SessionTestManager : public UploadTestManager {
 public:
  using UploadTestManager::UploadTestManager;

  void UseAdapters(std::set<std::wstring> addresses) { adapterAddresses = AdapterAddressSet(std::move(addresses)); }
  void StartSessions(int count) {
    boost::lock_guard<boost::mutex> lock(sessionLock);
    for (int i = 0; i < count; ++i)
      transferThreads.push_back(
          boost::make_shared<CUploadTransferThread>(i, *this, options, fileInfoList, &transferItemQueue));
    sessionCount = count;
  }
};

// A session that waits on a queue of its own, so a test can hand it one
// item at a time through SendAttachFile.
struct IdleSession {
  IdleSession(int index, SessionTestManager& manager, const boost::shared_ptr<CPropertyDataBase>& options)
      : thread(std::make_unique<CUploadTransferThread>(index, manager, options, manager.GetFileList(), &queue)) {}
  ~IdleSession() {
    queue.Stop(1);
    thread.reset();
  }
  CTransferItemQueue queue;
  std::unique_ptr<CUploadTransferThread> thread;
};

class UploadSessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogRoot("C:\\Logs\\");
    options->transferId = "upload-sessions";
    options->basicLog = true;
    options->integritySlice = L"CRC32";
    options->attachFileSize = -1;  // every file goes in slices
    manager = boost::make_shared<SessionTestManager>(options, queue);
    schedule = manager->UseUploadSchedule();
    // Every failed slice is tried again.
    manager->errorReportCallback = [](TransferErrorInfo&) { return true; };
    manager->SetErrorStop(true);
  }
  void TearDown() override {
    manager->Stop(false);
    manager->JoinWorkerThreads();
    SetLogRoot("C:\\Logs\\");
  }

  // Announces the file and takes its next slice off the sessions' queue.
  boost::shared_ptr<CUploadTransferItem> NextSlice(const boost::shared_ptr<CUploadFileInfo>& file) {
    if (!manager->GetFileList()->FindFileInfo(file->GetUniqueId())) {
      EXPECT_TRUE(schedule->AddFile(file));
    }
    schedule->HandleNextRequest(client, boost::make_shared<CScheduleItem>(CScheduleItem::kNext, file->GetUniqueId()));
    if (manager->GetTransferItemQueue().GetCount() != 1) return {};
    return boost::dynamic_pointer_cast<CUploadTransferItem>(manager->GetTransferItemQueue().WaitPop());
  }

  std::string JobLog() { return WholeJobLog(*manager); }

  std::vector<std::string> LinesOf(ServerUnderTest& server, const std::string& action) {
    return LogLinesOf(server, action);
  }

  void SetFaults(ServerUnderTest& server, const std::string& rules) {
    std::string why;
    ASSERT_TRUE(server.server->SetFaults(R"({"rules":[)" + rules + "]}", why)) << why;
  }

  ScopedVeloRoot root_;
  TempDir dir;
  boost::shared_ptr<CPropertyDataBase> options = boost::make_shared<CPropertyDataBase>();
  boost::shared_ptr<CAdditionFileInfoQueue> queue = boost::make_shared<CAdditionFileInfoQueue>();
  boost::shared_ptr<SessionTestManager> manager;
  boost::shared_ptr<CUploadScheduleThread> schedule;
  boost::shared_ptr<CVeloCURL> client = boost::make_shared<CVeloCURL>("", 10, 60, false, "", "", true);
};


}  // namespace velo::test
