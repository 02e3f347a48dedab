// The download job's side handlers: the retry decision on failed requests
// on an injected monotonic clock, the files a remote command adds, and the
// resume entries of a finished file.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/JsonValue.h"
#include "common/StringTable.h"
#include "testkit/transfer/FakeMftServer.h"
#include "tests/page/DownloadJobSupport.h"
#include "tests/page/DownloadTestSupport.h"
#include "transfer/download/DownloadManagerThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferErrorInfo.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A job whose socket-error clock the test moves and whose handlers report to
// a manager that is made but never started.
class SideThread : public TestDownloadThread {
 public:
  using TestDownloadThread::TestDownloadThread;
  // Make calls this before handing the thread out, because Report and the tests read job straight
  // away. The manager gets an empty file list and string table of its own, so a test sees only
  // what the handlers put there.
  void UseManager() {
    job = boost::make_shared<CDownloadManagerThread>(GetPropertyData(), boost::make_shared<CFileInfoList>(),
                                                     boost::make_shared<CStringTable>());
    SetManager(job);
    // The lambda reads now at each call instead of copying it, so a later Advance is seen by the
    // next error.
    monotonicClock = [this] { return now; };
  }
  void Advance(std::chrono::milliseconds step) { now += step; }

  boost::shared_ptr<CDownloadManagerThread> job;
  // Moves only through Advance, so the gaps between errors are exact and need no real waiting.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

class DownloadSideTest : public ::testing::Test {
 protected:
  // Gives a thread that has its manager but is not started. The id is also the key a test uses to
  // read the transfer back from the store, so tests choose distinct ones. A request that does not
  // parse fails the test and gives an empty pointer, which callers assert on.
  boost::shared_ptr<SideThread> Make(const std::string& id, const std::string& files = "[]") {
    fs::create_directories(env.root.path() / "dl");
    const auto info = ParsedDownload(
        id, R"({"rootpath":)" + JsonQuote((env.root.path() / "dl").string()) + R"(,"files":)" + files + "}");
    EXPECT_TRUE(info);
    if (!info) return {};
    auto thread = boost::make_shared<SideThread>(info);
    thread->UseManager();
    return thread;
  }
  // One error reported with the retry settings; true when the manager was
  // told to retry the request.
  static bool Report(SideThread& thread, TransferErrorInfo error) {
    // The flag stays on the manager between reports. Clearing it first means that a true
    // afterwards comes from this error and not from an earlier one.
    thread.job->SetErrorStop(false);
    EXPECT_TRUE(thread.OnSocketError(error));
    return thread.job->IsErrorStop();
  }

  DirectEnvironment env;
};

TEST_F(DownloadSideTest, SpacedErrorsCountAndTheJobGivesUpPastTheRetryCount) {
  struct Case {
    const char* label;
    std::vector<std::chrono::milliseconds> gaps;  // before each error after the first
    // Counts from 0 over all reported errors, the first one included, so 11 means the twelfth
    // error is the first not retried.
    int firstFailing;                             // index of the first error not retried; -1: none
  };
  const auto repeat = [](std::chrono::milliseconds gap, int count) {
    return std::vector<std::chrono::milliseconds>(static_cast<size_t>(count), gap);
  };
  // 19 gaps of 100 ms make errors 0 to 19, all within 1.9 s, which count as one. The spaced errors
  // 20 to 29 bring the count to eleven, all retried, and error 30 is the twelfth counted, where
  // the job gives up.
  std::vector<std::chrono::milliseconds> burstThenSpaced = repeat(100ms, 19);
  for (const auto gap : repeat(6s, 12)) burstThenSpaced.push_back(gap);
  const std::vector<Case> cases = {
      {"6 s apart", repeat(6s, 12), 11},
      {"exactly the delay apart", repeat(5s, 12), 11},
      {"a burst within 5 s counts once", burstThenSpaced, 30},
      {"a burst of 40 within 4 s", repeat(100ms, 39), -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has a new thread, so neither the error count nor the clock carries over from the
    // case before.
    const auto thread = Make("errors-" + std::to_string(n++));
    ASSERT_TRUE(thread);
    int firstFailing = -1;
    // One more error than there are gaps: the first is reported with no advance before it.
    for (size_t i = 0; i <= c.gaps.size(); ++i) {
      if (i > 0) thread->Advance(c.gaps[i - 1]);
      if (!Report(*thread, TransferErrorInfo(10, 5))) {
        firstFailing = static_cast<int>(i);
        break;
      }
    }
    EXPECT_EQ(firstFailing, c.firstFailing) << c.label;
  }
}

TEST_F(DownloadSideTest, AnErrorWhileAnotherIsWeighedLeavesTheDecisionAlone) {
  const auto thread = Make("guarded");
  ASSERT_TRUE(thread);
  // Takes the mark that a decision is under way, as a second error would find it. OnSocketError
  // must then return true without setting the manager's flag, which is why the flag is cleared
  // just before.
  ASSERT_TRUE(thread->SetSocketErrorRetrying(true));
  thread->job->SetErrorStop(false);
  TransferErrorInfo error(10, 5);
  EXPECT_TRUE(thread->OnSocketError(error));
  EXPECT_FALSE(thread->job->IsErrorStop());
  EXPECT_FALSE(thread->SetSocketErrorRetrying(false));
  // The guarded error was not counted: eleven spaced errors are retried.
  for (int i = 0; i < 11; ++i) {
    thread->Advance(6s);
    EXPECT_TRUE(Report(*thread, TransferErrorInfo(10, 5))) << i;
  }
  // The twelfth spaced error is refused, as in the unguarded 6 s case. Had the guarded error been
  // counted, the refusal would have come one error earlier, inside the loop.
  thread->Advance(6s);
  EXPECT_FALSE(Report(*thread, TransferErrorInfo(10, 5)));
}

TEST_F(DownloadSideTest, AnErrorThatMayNotBeRetriedFailsAtOnceAndMayStopLaterRetries) {
  struct Case {
    bool fourth;
    int storedCount;
    bool storedStop;
  };
  // With flag1 false the error is refused at once in both cases. Only flag4 decides whether the
  // stored transfer is changed too: its retry count then reads 999999 and isStopRetry is set.
  for (const Case& c : {Case{false, 0, false}, Case{true, 999999, true}}) {
    const std::string id = c.fourth ? "final-stop" : "final";
    const auto thread = Make(id);
    ASSERT_TRUE(thread);
    // The transfer must be in the store beforehand, since the checks below read the refusal's
    // effect from its row.
    thread->SaveTransferInfo();
    TransferErrorInfo error(10, 5);
    error.flag1 = false;
    error.flag4 = c.fourth;
    EXPECT_FALSE(Report(*thread, error)) << id;
    const auto stored = env.store->SelectTransferInfo(id);
    ASSERT_TRUE(stored) << id;
    EXPECT_EQ(stored->retryTransferCount, c.storedCount) << id;
    EXPECT_EQ(stored->isStopRetry, c.storedStop) << id;
  }
}

TEST_F(DownloadSideTest, AddedFilesGoToTheListOrTheVirtualFilesAndFinishMarksTheList) {
  const auto thread = Make("adding");
  ASSERT_TRUE(thread);
  thread->SaveTransferInfo();
  // The thread is not started here, so the test opens the virtual file table itself before files
  // are added to it.
  ASSERT_TRUE(env.store->OpenVirtualFileInfoDB("adding", false));
  WJsonDocument files;
  files.Parse(LR"([{"isVirtualFile":true,"printFileName":"v.txt","boxId":"box","fileSize":12},)"
              LR"({"isVirtualFile":false,"fileId":"real","downloadUrl":"http://127.0.0.1:9/r",)"
              LR"("printFileName":"r.bin","fileSize":5}])");
  ASSERT_TRUE(files.IsArray());
  // One call splits the array by isVirtualFile: v.txt goes to the store's table and r.bin to the
  // manager's list, one each. The false says more files may follow, so neither the list nor the
  // store is marked finished.
  EXPECT_TRUE(thread->AddDownloadFiles(files, false, L"{}"));
  EXPECT_EQ(env.store->GetVirtualFileInfoCount("adding"), 1);
  EXPECT_EQ(thread->job->GetFileList()->GetListCount(), 1u);
  EXPECT_FALSE(thread->job->GetFileList()->IsFileListCompleted());
  EXPECT_FALSE(env.store->IsFinishAddDownloadFiles("adding"));

  WJsonDocument none;
  none.Parse(L"[]");
  // An empty array with true still finishes the adding, so a last command needs to bring no files.
  EXPECT_TRUE(thread->AddDownloadFiles(none, true, L"{}"));
  EXPECT_TRUE(thread->job->GetFileList()->IsFileListCompleted());
  EXPECT_TRUE(env.store->IsFinishAddDownloadFiles("adding"));
}

TEST_F(DownloadSideTest, AddingFilesWithoutAManagerFails) {
  fs::create_directories(env.root.path() / "dl");
  const auto info = ParsedDownload("no-manager", R"({"rootpath":)" + JsonQuote((env.root.path() / "dl").string()) +
                                                     R"(,"files":[]})");
  ASSERT_TRUE(info);
  // A plain TestDownloadThread without SetManager: the call must report failure even though there
  // is no file to add.
  TestDownloadThread thread(info);
  WJsonDocument none;
  none.Parse(L"[]");
  EXPECT_FALSE(thread.AddDownloadFiles(none, true, L"{}"));
}

TEST_F(DownloadSideTest, ACancelReportReachesTheMonitorAsADownloadCancel) {
  velo::testkit::FakeMftServer mft{velo::testkit::FakeMftServerOptions{}};
  mft.Start();
  fs::create_directories(env.root.path() / "dl");
  const auto info = ParsedDownload("cancelled", R"({"rootpath":)" + JsonQuote((env.root.path() / "dl").string()) +
                                                    R"(,"files":[],"monitorServer":)" + JsonQuote(mft.Url()) + "}");
  ASSERT_TRUE(info);
  {
    TestDownloadThread thread(info);
    // The options a started job has made from its request.
    thread.MakePropertyData();
    thread.SendMFTCancelStatus();
    // The sender may go once the job does.
  }
  // Declared outside the wait so that the report which ended it is still there for the checks
  // below.
  rapidjson::Document status;
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Each poll goes through all requests received so far and stops at the first whose JSON
        // has a TransferStatus, so other requests to the server do no harm.
        for (const auto& request : mft.Requests()) {
          status.Parse(request.Field("_jsonData").c_str());
          if (!status.HasParseError() && status.IsObject() && status.HasMember("TransferStatus")) return true;
        }
        return false;
      },
      30s));
  mft.Stop();
  ASSERT_TRUE(status.IsObject());
  const auto text = [&](const char* name) {
    return status.HasMember(name) && status[name].IsString() ? std::string(status[name].GetString()) : "<none>";
  };
  EXPECT_EQ(text("TransferStatus"), "transferCancel");
  EXPECT_EQ(text("TransferId"), "cancelled");
  ASSERT_TRUE(status.HasMember("IsUpload"));
  EXPECT_TRUE(status["IsUpload"].IsBool() && !status["IsUpload"].GetBool());
}

TEST_F(DownloadSideTest, AFinishedFileLeavesNoResumeEntryForItsPartialFile) {
  const auto thread = Make("finished", "[" + FileEntry("f1", "http://127.0.0.1:9/x", "done.bin", 10) + "]");
  ASSERT_TRUE(thread);
  ASSERT_TRUE(thread->ParseFileList());
  const auto file =
      boost::dynamic_pointer_cast<CDownloadFileInfo>(thread->GetFileInfoList()->GetFileInfoRange(0, 1).front());
  ASSERT_TRUE(file);
  file->SetNewFileName(L"done.bin");
  file->SetVelotraFileName(L"done.bin.vtx7");
  ASSERT_TRUE(env.store->InsertDownloadResumeFileInfo("finished", "", file));
  // A second transfer's entry names the same partial file. Finishing the file must remove both
  // entries, or a later relay would be offered a partial file that is gone.
  ASSERT_TRUE(env.store->InsertDownloadResumeFileInfo("earlier", "", file));
  // Shows that there was something to remove, so the empty answer at the end means the finish did
  // it.
  ASSERT_NE(env.store->SelectDownloadResumeFileInfo("", file), "");
  thread->FinishDownloadFile(file);
  EXPECT_EQ(env.store->SelectDownloadResumeFileInfo("", file), "");
}

}  // namespace
