// The job events of page uploads: the answer to socket-error reports, the
// phase words, the pause with its result and resume, the cancel of a paused
// upload, the poll time-out, the per-file result list and the removal of
// generated files. Jobs run through the activation manager against the
// fake transfer server; the rules without a job run on threads that are
// never started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "notify/MFTManager.h"
#include "page/upload/WebpageUploadTransferThread.h"
#include "tests/page/ActivateTestSupport.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/upload/UploadManagerThread.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/model/WebpageTransferInfo.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pt = boost::posix_time;

// The domain and the resume ID are shared by PageRequest, which sends them, and HasResumeRow,
// which looks the row up by them. They have to stay the same on both sides.
constexpr char kDomain[] = "events.example.test";
constexpr char kResumeId[] = "resume-e";

// Takes the files as a whole JSON array and extra as raw members with a leading comma. It returns
// a null pointer when the request does not parse. A slice is 262144 bytes and two sessions send at
// once; the sizes, offsets and limits in the tests below are worked out from these two values.
boost::shared_ptr<CWebpageTransferInfo> PageRequest(const std::string& transferId, const std::string& serverUrl,
                                                    const std::string& filesJson, const std::string& extra = "") {
  auto info = boost::make_shared<CWebpageTransferInfo>(transferId);
  info->requestParams = Utf8ToWide(R"({"transferServer":)" + JsonQuote(serverUrl) + R"(,"files":)" + filesJson +
                                   R"(,"boxId":"box-e","domain":")" + kDomain + R"(","resumeId":")" + kResumeId +
                                   R"(","sliceSize":262144,"sessionCount":2,"attachFileSize":-1)" + extra + "}");
  info->userName = L"page-user";
  info->requester = velo::platform::FileAccount::Service();
  if (!info->ParseWebpageRequest()) return {};
  return info;
}

// The row ID is what FileWord finds a file by, so a test that reads the words of several files has
// to give each its own. It is inserted without escaping and must hold no quotes or backslashes.
std::string EntryOf(const fs::path& path, const std::string& row = "r1") {
  return R"({"filePath":)" + JsonQuote(path.string()) + R"(,"rowID":")" + row + R"("})";
}

// The protected parts the rules are checked through.
class ProbeThread : public CWebpageUploadTransferThread {
 public:
  using CWebpageUploadTransferThread::CWebpageUploadTransferThread;
  using CWebpageUploadTransferThread::AnswerSocketError;
  using CActivateTransferThread::ResetSocketErrorCount;
  using CActivateTransferThread::CountSocketError;
  using CActivateTransferThread::InstallManager;
};

// A probe with a job manager that is never started, whose progress record
// the test fills.
struct ProbeWithJob {
  // The property data has to exist before the job is built, since the job takes it from the thread
  // together with the file list and the queue. The result of InstallManager is kept in a field
  // because GoogleTest's ASSERT cannot be used in a constructor; each test checks it first.
  explicit ProbeWithJob(const boost::shared_ptr<CWebpageTransferInfo>& info) : thread(info) {
    thread.MakePropertyData();
    job = boost::make_shared<CUploadManagerThread>(thread.GetPropertyData(), thread.GetFileInfoList(),
                                                   thread.GetAdditionQueue(), nullptr);
    installed = thread.InstallManager(job);
  }
  ProbeThread thread;
  // Kept here so that a test can fill the progress of the very job the thread answers from.
  boost::shared_ptr<CTransferManagerBaseThread> job;
  bool installed = false;
};

struct StateAnswer {
  std::string state, resource, code;
  // Kept next to the three words because some tests read further members from it, such as files
  // and customError.
  WJsonDocument document;
};

// A member that is absent gives an empty word, so an empty resource or code means "absent or
// empty". Tests that need the difference look into the document.
StateAnswer Parse(const std::wstring& text) {
  StateAnswer answer;
  answer.document.Parse(text.c_str());
  answer.state = WJsonValueToString(WJsonMember(answer.document, L"transferState"), "");
  answer.resource = WJsonValueToString(WJsonMember(answer.document, L"resourceID"), "");
  answer.code = WJsonValueToString(WJsonMember(answer.document, L"resourceCode"), "");
  return answer;
}

// Asks the thread directly, so it works for threads the manager does not know. The call is not a
// mere read: an answer that sees more bytes than before sets the count of socket errors back.
StateAnswer StateOf(CWebpageUploadTransferThread& thread) {
  std::wstring text;
  thread.MakeStateJson(text);
  return Parse(text);
}

class WebpageUploadEventsTest : public ::testing::Test {
 protected:
  // Does what a page does when it asks for the state, with the same effects: it starts the poll
  // time-out afresh and may forgive counted socket errors. Where either would disturb a test, the
  // thread's state is read instead.
  StateAnswer Poll(const std::string& transferId, bool* known = nullptr) {
    std::wstring text;
    const bool found = env.manager->GetWebpageUploadState(transferId, text);
    if (known) *known = found;
    return Parse(text);
  }
  bool HasResumeRow(const std::string& transferId) {
    std::string storedId;
    std::wstring files;
    // The stored ID is compared as well, since all tests use one domain and one resume ID and a
    // row could belong to another transfer.
    return env.store->SelectDomainInfo(kDomain, storedId, files, kResumeId, L"page-user", true) &&
           storedId == transferId;
  }
  void Faults(const std::string& rules) {
    std::string why;
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_TRUE(server.server->SetFaults(R"({"rules":)" + rules + "}", why)) << why;
  }
  boost::shared_ptr<CWebpageUploadTransferThread> WaitThread(const std::string& transferId) {
    boost::shared_ptr<CWebpageUploadTransferThread> thread;
    // The thread may appear some time after the push, so it is looked for repeatedly. After 30
    // seconds without one the result is null, and callers must check it. The returned pointer also
    // keeps the thread readable once the manager has let it go.
    WaitUntil([&] { return (thread = env.manager->FindWebpageUploadThread(transferId)) != nullptr; }, 30s);
    return thread;
  }
  std::string FileWord(const StateAnswer& answer, const std::string& row) {
    const WJsonValue& files = WJsonMember(answer.document, L"files");
    // The words in angle brackets cannot be mistaken for a file state, and they show in a failure
    // message whether the list or only the row was absent.
    if (!files.IsArray()) return "<no files>";
    for (const auto& file : files.GetArray())
      if (WJsonValueToString(WJsonMember(file, L"rowID"), "") == row)
        return WJsonValueToString(WJsonMember(file, L"fileState"), "");
    return "<no row " + row + ">";
  }

  // Declared before env so that the manager and its jobs are destroyed while the server they talk
  // to still exists.
  ServerUnderTest server;
  ActivateEnvironment env;
};

// ---- socket errors ----

struct SocketCase {
  const char* name;
  bool retryable;
  bool skipErrorFile;
  // The number of counted errors that are still answered with "go on". With 2, the third counted
  // error is the first to stand.
  int limit;
  // Errors closer together than this count as one; 0 counts each of them.
  int intervalSeconds;
  bool progressBetween;  // a state answer saw more bytes before each report
  // One report is made for each entry, in order: true lets the transfer go on, false ends it.
  std::vector<bool> answers;
  bool stopRetrying;
  bool standing;  // "errorSocket" with the record's texts
  bool skipped;   // the file is passed over
};

TEST_F(WebpageUploadEventsTest, SocketErrorReportsAreAnsweredByTheRetryRules) {
  const SocketCase cases[] = {
      {"retryable errors go on up to the limit", true, false, 2, 0, false, {true, true, false, false}, false, true,
       false},
      {"errors within the interval count once", true, false, 1, 3600, false, {true, true, true, true}, false, false,
       false},
      {"progress between errors forgives them", true, false, 1, 0, true, {true, true, true, true}, false, false,
       false},
      {"a non-retryable error stands at once", false, false, 10, 0, false, {false}, true, true, false},
      {"skipErrorFile passes a non-retryable error's file over", false, true, 10, 0, false, {true, true}, true, false,
       true},
      {"skipErrorFile passes a retryable error's file over", true, true, 10, 0, false, {true}, false, false, true},
  };
  for (const SocketCase& c : cases) {
    // Names the running case in each failure message, since the checks are shared by all cases.
    SCOPED_TRACE(c.name);
    // The case's index in the array makes the transfer ID different for each case.
    const auto info = PageRequest(std::string("socket-") + std::to_string(&c - cases), server.server->url(), "[]",
                                  c.skipErrorFile ? R"(,"skipErrorFile":true)" : "");
    ASSERT_TRUE(info);
    ProbeThread thread(info);
    std::vector<bool> answers;
    bool skipped = false;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      // Does directly what a state answer does when it has seen more bytes, so that this table
      // needs no job with progress.
      if (c.progressBetween) thread.ResetSocketErrorCount();
      // A new record for each report, as the flag read below is set on the record. The counting
      // lives in the thread: with limit 2 and interval 0 the four answers are yes, yes, no, no.
      // With limit 1 and an interval of 3600 seconds all four reports count as one, and each is
      // answered yes.
      TransferErrorInfo error(c.limit, c.intervalSeconds);
      error.SetType(L"Curl");
      error.SetCode(28);
      error.SetTitle(L"Timed out");
      error.SetFlag1(c.retryable);
      const std::optional<bool> answer = thread.AnswerSocketError(error);
      ASSERT_TRUE(answer.has_value());
      answers.push_back(*answer);
      skipped = skipped || error.GetFlag3();
    }
    EXPECT_EQ(answers, c.answers);
    // Follows the kind of error, not the answer: a non-retryable error sets it even when
    // skipErrorFile lets the job go on, and a retryable error that reached its limit does not.
    EXPECT_EQ(thread.IsStopRetrying(), c.stopRetrying);
    EXPECT_EQ(skipped, c.skipped);
    const StateAnswer state = StateOf(thread);
    if (c.standing) {
      EXPECT_EQ(state.resource, "errorSocket");
      TransferErrorInfo expected;
      expected.SetType(L"Curl");
      expected.SetCode(28);
      // The expected code comes from the same formatter, so the test depends on the type and the
      // number and not on how they are written.
      EXPECT_EQ(state.code, WideToUtf8(expected.FormatCode()));
      EXPECT_EQ(WJsonValueToString(WJsonMember(state.document, L"customError"), ""), "Timed out");
    } else {
      // An error the job goes on after must leave no trace in the answer, or the page would show
      // an error for a running upload.
      EXPECT_EQ(state.resource, "");
      EXPECT_TRUE(WJsonMember(state.document, L"customError").IsNull());
    }
  }
}

TEST_F(WebpageUploadEventsTest, ASliceFailingUpToTheLimitIsRetriedAndOneTimeMoreEndsTheJobInErrorSocket) {
  const fs::path source = env.root.path() / "flaky.bin";
  // 100 KiB is less than one slice of 262144 bytes, so the file goes in a single request and all
  // failures hit that same slice.
  WriteFile(source, RandomText(100 * 1024, 21));
  struct Run {
    const char* id;
    int failures;
    const char* end;
  };
  // Limit 2, every error counted (no interval): two failed attempts are
  // retried, a third one stands.
  // The page asks for the state only once the job has ended. The bytes of
  // an attempt count as they are sent, before the answer fails it, and a
  // state answer that sees more bytes than any answer before forgives the
  // errors counted so far (a rule tested on its own below): an answer that
  // fell inside the first attempt and another inside the second would
  // leave the third failure within the limit.
  for (const Run run : {Run{"flaky-two", 2, "Complete"}, Run{"flaky-three", 3, "Error"}}) {
    SCOPED_TRACE(run.id);
    // The rule fails the first two or three attempts and then lets the slice through, so the run
    // with three would succeed if one more retry were allowed.
    Faults(R"([{"action":"attachFile","times":)" + std::to_string(run.failures) +
           R"(,"status":503,"body":"busy"}])");
    env.manager->PushWebpageUpload(PageRequest(run.id, server.server->url(), "[" + EntryOf(source) + "]",
                                               R"(,"retryCount":2,"retryDelay":0)"));
    const auto thread = WaitThread(run.id);
    ASSERT_TRUE(thread);
    ASSERT_TRUE(WaitUntil(
        [&] {
          const int state = thread->GetWebpageTransferState();
          // Both ends stop the wait. A run that ends the wrong way is then reported at once by the
          // check below and not after a minute.
          return state == CWebpageUploadTransferThread::kComplete || state == CWebpageUploadTransferThread::kError;
        },
        60s));
    const StateAnswer last = Poll(run.id);
    EXPECT_EQ(last.state, run.end) << WideToUtf8(WJsonToText(last.document));
    if (std::string(run.end) == "Error") {
      EXPECT_EQ(last.resource, "errorSocket");
      EXPECT_FALSE(last.code.empty());
      EXPECT_TRUE(WJsonMember(last.document, L"customError").IsString());
    } else {
      const auto report = server.server->FileReportOf(run.id, "", source.filename().string());
      ASSERT_TRUE(report);
      EXPECT_TRUE(report->completed);
    }
    // The next run sets its own rules and has to start without any left over from this one.
    server.server->ClearFaults();
  }
}

// ---- phases ----

TEST_F(WebpageUploadEventsTest, PhaseNumbersGiveTheirWordsAndOthersChangeNothing) {
  const auto info = PageRequest("phases", server.server->url(), "[]");
  ASSERT_TRUE(info);
  CWebpageUploadTransferThread thread(info);
  // A null word marks a number that must leave the answer as it was: 4, 6 and -1.
  const std::pair<int, const char*> table[] = {{0, "encrypt"},       {1, "decrypt"}, {2, "transferring"},
                                               {3, "workingServer"}, {4, nullptr},   {5, "transferCompleted"},
                                               {6, nullptr},         {-1, nullptr}};
  for (const auto& [phase, word] : table) {
    SCOPED_TRACE(phase);
    // Known texts are put in before each phase. A valid number must replace the resource and clear
    // the code and the error; any other must leave "before" and "code" standing. Without them the
    // two outcomes would look the same.
    thread.SetTransferPhase(L"before", L"code", L"error");
    thread.OnTransferPhase(phase);
    const StateAnswer state = StateOf(thread);
    if (word) {
      EXPECT_EQ(state.resource, word);
      EXPECT_EQ(state.code, "");
      EXPECT_TRUE(WJsonMember(state.document, L"customError").IsNull());
    } else {
      EXPECT_EQ(state.resource, "before");
      EXPECT_EQ(state.code, "code");
    }
  }
}

// ---- results ----

TEST_F(WebpageUploadEventsTest, AMassTransferSendsAnEmptyFileResult) {
  const fs::path source = env.root.path() / "mass.bin";
  WriteFile(source, "mass");
  const auto mass = PageRequest("mass", server.server->url(), "[" + EntryOf(source) + "]",
                                R"(,"massFileTransfer":true)");
  ASSERT_TRUE(mass);
  CWebpageUploadTransferThread thread(mass);
  // The request does hold a file, so the empty array comes from massFileTransfer and not from an
  // empty list.
  EXPECT_EQ(thread.MakeFileResult(), L"[]");
}

TEST_F(WebpageUploadEventsTest, AFinishedGeneratedFileIsRemovedAndAnOrdinaryOneIsKept) {
  const auto info = PageRequest("generated", server.server->url(), "[]");
  ASSERT_TRUE(info);
  CWebpageUploadTransferThread thread(info);
  for (const bool generated : {true, false}) {
    SCOPED_TRACE(generated);
    const fs::path path = env.root.path() / (generated ? "photo_thumb_100x100_0.jpg" : "photo.jpg");
    WriteFile(path, "image");
    auto file = boost::make_shared<CUploadFileInfo>();
    file->SetUniqueId(generated ? "g" : "o");
    file->SetFilePath(Utf8ToWide(path.string()));
    file->SetFileName(Utf8ToWide(path.filename().string()));
    // Marks the file as one the job made itself. Such a file is deleted once it is sent; one
    // without the mark is the user's and must never be deleted.
    file->SetPageFileFlag(generated);
    thread.SendFileTransferCompleted(file);
    EXPECT_EQ(fs::exists(path), !generated);
  }
  // A generated file already gone is no error.
  auto gone = boost::make_shared<CUploadFileInfo>();
  gone->SetFilePath(Utf8ToWide((env.root.path() / "gone.jpg").string()));
  gone->SetPageFileFlag(true);
  // Nothing is checked afterwards: the test passes if the call returns without an exception.
  thread.SendFileTransferCompleted(gone);
}

// ---- pause, resume and the cancel of a paused upload ----

TEST_F(WebpageUploadEventsTest, APausedUploadAnswersPauseWithItsFileWordsAndResumesWithoutResendingWhatWasDone) {
  const fs::path small = env.root.path() / "small.bin";
  const fs::path big = env.root.path() / "big.bin";
  WriteFile(small, RandomText(1000, 31));
  // Eight full slices and 99 bytes make nine requests, so most of the file is still to come when
  // the pause arrives at the third.
  WriteFile(big, RandomText(8 * 262144 + 99, 32));
  // The big file's third slice is answered late: the pause comes while it
  // waits.
  Faults(R"([{"action":"attachFile","offset":524288,"delayMs":20000}])");
  const auto info = PageRequest("paused", server.server->url(),
                                "[" + EntryOf(small, "r-small") + "," + EntryOf(big, "r-big") + "]",
                                R"(,"showTransferFileStatus":true)");
  ASSERT_TRUE(info);
  env.manager->PushWebpageUpload(info);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const StateAnswer state = Poll("paused");
        // The pause must not come too early. The small file has to be complete, so that its word
        // can be checked, and 524288 bytes, two slices' worth, have to be counted.
        return state.state == "Transferring" && FileWord(state, "r-small") == "complete" &&
               WJsonValueToInt64(WJsonMember(state.document, L"transferBytes"), 0) >= 524288;
      },
      60s));
  env.manager->PushWebpageUploadPause(info);
  StateAnswer paused;
  ASSERT_TRUE(WaitUntil(
      [&] {
        paused = Poll("paused");
        // The pause takes effect some time after the push. The answer that showed it is kept, so
        // the checks below all read one and the same state.
        return paused.state == "Pause";
      },
      30s));
  EXPECT_EQ(FileWord(paused, "r-small"), "complete");
  EXPECT_EQ(FileWord(paused, "r-big"), "pause");
  for (const auto& file : WJsonMember(paused.document, L"files").GetArray())
    EXPECT_FALSE(file.HasMember(L"firstTransferCompleted")) << "not in the pause result";
  // The row is what lets a page find the upload again. It has to exist while the job is paused,
  // not only after an error.
  EXPECT_TRUE(HasResumeRow("paused"));
  EXPECT_TRUE(env.manager->HasWebpageUploadThread("paused")) << "a pause is not final";

  // Otherwise the rule for offset 524288 would hold the third slice for another 20 seconds in the
  // resumed run.
  server.server->ClearFaults();
  // A new request object with the same transfer ID and the same files. The ID is what ties it to
  // the paused upload.
  env.manager->PushWebpageUpload(PageRequest("paused", server.server->url(),
                                             "[" + EntryOf(small, "r-small") + "," + EntryOf(big, "r-big") + "]",
                                             R"(,"showTransferFileStatus":true)"));
  std::string last;
  // The last state seen is kept for the message, so a time-out shows where the job got stuck.
  ASSERT_TRUE(WaitUntil([&] { return (last = Poll("paused").state) == "Complete"; }, 60s)) << "last state " << last;
  const auto smallReport = server.server->FileReportOf("paused", "", "small.bin");
  const auto bigReport = server.server->FileReportOf("paused", "", "big.bin");
  ASSERT_TRUE(smallReport && bigReport);
  EXPECT_TRUE(bigReport->completed);
  // Comparing the whole content shows that the slices from before and after the pause were joined
  // at the right places.
  EXPECT_EQ(ReadFile(server.server->FilePath("paused", "", "big.bin")), ReadFile(big));
  EXPECT_EQ(smallReport->counters.bytesReceivedTwice, 0u) << "the completed file is not sent again";
  // At most the slices the pause cut off (two sessions) come again.
  EXPECT_LE(bigReport->counters.bytesReceivedTwice, 2u * 262144u);
  EXPECT_TRUE(fs::exists(small) && fs::exists(big)) << "the user's files stay";
}

TEST_F(WebpageUploadEventsTest, AnUploadStartedAgainRightAfterItsPauseWaitsForThePausedRunAndCompletes) {
  const fs::path big = env.root.path() / "again.bin";
  WriteFile(big, RandomText(8 * 262144 + 7, 33));
  // The third slice is answered 5 s late: the run is still at work when the
  // page's pause and its next start come one after the other.
  Faults(R"([{"action":"attachFile","nth":[3],"delayMs":5000}])");
  // Each start gets a request object of its own, as it would from a page. The second start must
  // not share the first one's object, which the paused run may still be using.
  const auto request = [&] { return PageRequest("again", server.server->url(), "[" + EntryOf(big) + "]"); };
  const auto info = request();
  ASSERT_TRUE(info);
  env.manager->PushWebpageUpload(info);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const StateAnswer state = Poll("again");
        return state.state == "Transferring" &&
               WJsonValueToInt64(WJsonMember(state.document, L"transferBytes"), 0) >= 2 * 262144;
      },
      60s));
  // There is deliberately no wait between the pause and the next start. Waiting for "Pause" first
  // would turn this into the ordinary resume tested above.
  env.manager->PushWebpageUploadPause(info);
  env.manager->PushWebpageUpload(request());
  std::string last;
  EXPECT_TRUE(WaitUntil([&] { return (last = Poll("again").state) == "Complete"; }, 60s))
      << "last state " << last << ": the start that came while the paused run wound down was lost";
  // The state alone would not show a slice that was lost or written twice by two runs that
  // overlapped.
  EXPECT_EQ(ReadFile(server.server->FilePath("again", "", "again.bin")), ReadFile(big));
}

TEST_F(WebpageUploadEventsTest, TheCancelOfAPausedUploadStoresOneMftCancelAndTheThreadLeaves) {
  const fs::path big = env.root.path() / "monitored.bin";
  WriteFile(big, RandomText(6 * 262144, 41));
  // The second slice is held for 20 seconds, so the upload cannot finish before it is paused.
  Faults(R"([{"action":"attachFile","offset":262144,"delayMs":20000}])");
  // Nobody listens at the MFT address: the messages stay in the store.
  const std::string monitor = "http://127.0.0.1:" + std::to_string(FreePort()) + "/mft";
  const auto info = PageRequest("monitored", server.server->url(), "[" + EntryOf(big) + "]",
                                R"(,"monitorServer":)" + JsonQuote(monitor));
  ASSERT_TRUE(info);
  env.manager->PushWebpageUpload(info);
  // Paused once the first slice is through.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const StateAnswer state = Poll("monitored");
        return state.state == "Transferring" &&
               WJsonValueToInt64(WJsonMember(state.document, L"transferBytes"), 0) >= 262144;
      },
      30s));
  env.manager->PushWebpageUploadPause(info);
  StateAnswer paused;
  ASSERT_TRUE(WaitUntil(
      [&] {
        paused = Poll("monitored");
        return paused.state == "Pause";
      },
      30s))
      << WideToUtf8(WJsonToText(paused.document));
  // Counts the stored messages of this transfer that contain the quoted word. A count, and not a
  // yes or no, is needed to notice a message stored twice.
  const auto cancels = [&] {
    int n = 0;
    for (const auto& [id, text] : CMFTManager::GetInstance()->SelectMFTInfo("monitored"))
      if (text.find(L"\"transferCancel\"") != std::wstring::npos) ++n;
    return n;
  };
  // The pause itself must not store a cancel, or the count of one below would prove nothing.
  EXPECT_EQ(cancels(), 0);

  env.manager->PushWebpageUploadCancel(info);
  // Unlike a pause, a cancel is final, so the thread has to leave. The count is taken after that,
  // when the thread can add no more messages.
  ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasWebpageUploadThread("monitored"); }, 30s));
  EXPECT_EQ(cancels(), 1);
}

// ---- the poll time-out ----

TEST_F(WebpageUploadEventsTest, APageThatStopsPollingHasItsUploadCancelledAndLogged) {
  // Written before the upload starts, so that the log line looked for at the end is written at
  // this level.
  WriteFile(env.data / "property.conf", R"({"logLevel":2})");
  const fs::path source = env.root.path() / "left.bin";
  WriteFile(source, RandomText(4 * 262144, 51));
  // The rule names no offset and no single request, so the slices are held and the upload is still
  // transferring when two seconds without a poll have passed.
  Faults(R"([{"action":"attachFile","delayMs":20000}])");
  env.manager->PushWebpageUpload(
      PageRequest("left", server.server->url(), "[" + EntryOf(source) + "]", R"(,"browserCheckTime":2)"));
  // This is the last poll, and the time-out runs from here. The wait after it reads the thread's
  // state, since another Poll would count as a sign of life from the page and put the cancel off.
  ASSERT_TRUE(WaitUntil([&] { return Poll("left").state == "Transferring"; }, 30s));
  const auto thread = WaitThread("left");
  ASSERT_TRUE(thread);
  // No more answers: two seconds later the status thread's check cancels.
  ASSERT_TRUE(WaitUntil([&] { return thread->GetWebpageTransferState() == CWebpageUploadTransferThread::kCancel; },
                        30s));
  const std::string log = ReadLogsUnder(env.root.path() / "Logs", "_VELOTRA_DEBUG.LOG");
  EXPECT_NE(log.find("WebpageUpload CheckTimeout "), std::string::npos) << log;
}

TEST_F(WebpageUploadEventsTest, ThePollTimeOutCountsWholeSecondsOnTheClockAndZeroNeverFires) {
  const fs::path source = env.root.path() / "clocked.bin";
  WriteFile(source, RandomText(4 * 262144, 61));
  Faults(R"([{"action":"attachFile","delayMs":30000}])");
  // With 61 the cancel is due at second 61 and not at second 60. With 0 the check is switched off,
  // and no length of time may cancel the upload.
  for (const int limit : {0, 61}) {
    SCOPED_TRACE(limit);
    const std::string id = "clocked-" + std::to_string(limit);
    env.manager->PushWebpageUpload(PageRequest(id, server.server->url(), "[" + EntryOf(source) + "]",
                                               R"(,"browserCheckTime":)" + std::to_string(limit)));
    const auto thread = WaitThread(id);
    ASSERT_TRUE(thread);
    // The status thread reads the clock too.
    const pt::ptime polled = pt::microsec_clock::local_time();
    // Atomic because the status thread reads it while the test writes it. It is shared because the
    // clock function is kept by the thread and must not refer to a variable of this loop that may
    // be gone.
    auto elapsed = std::make_shared<std::atomic<int64_t>>(0);
    thread->SetClock([polled, elapsed] { return polled + pt::seconds(elapsed->load()); });
    // Polls after the clock was set, so the time of the last poll is taken from the new clock at
    // second 0. With the steps reversed, the counting would start from the real time.
    ASSERT_TRUE(WaitUntil([&] { return Poll(id).state == "Transferring"; }, 30s));
    // The checks follow the clock second by second (the status thread's
    // own checks at the same time change nothing).
    for (int second = 1; second <= 60; ++second) {
      *elapsed = second;
      // The check is called by hand for each second, so the result does not depend on when the
      // status thread happens to look.
      thread->OnCheckTimeout();
    }
    EXPECT_EQ(thread->GetWebpageTransferState(), CWebpageUploadTransferThread::kTransferring)
        << "sixty seconds are below the limit";
    *elapsed = 61;
    // At 61 the limit is just reached, and that is enough: the upload is cancelled at the limit
    // and not one second after it.
    thread->OnCheckTimeout();
    if (limit == 0) {
      *elapsed = 5 * 3600;
      thread->OnCheckTimeout();
      // The cancel is carried out by another thread, so a wrong one might show late. The test
      // waits a full second for it and expects not to see it.
      EXPECT_FALSE(WaitUntil(
          [&] { return thread->GetWebpageTransferState() == CWebpageUploadTransferThread::kCancel; }, 1s));
      // Nothing else ends this upload, and the wait below needs its thread to stop.
      env.manager->PushWebpageUploadCancel(thread->GetTransferInfo());
    } else {
      EXPECT_TRUE(WaitUntil(
          [&] { return thread->GetWebpageTransferState() == CWebpageUploadTransferThread::kCancel; }, 30s));
    }
    ASSERT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }, 30s));
    // The test's clock is taken away only after the thread has stopped, so a running thread never
    // sees the time jump back.
    thread->SetClock({});
  }
}

// ---- what the state answer reads of the job's progress ----

TEST_F(WebpageUploadEventsTest, TheAnsweredSpeedIsTheAverageWithSpeedCheckAndTheCurrentOneWithout) {
  const struct {
    bool speedCheck;
    int64_t answered;
  } cases[] = {
      // Samples 1000, 4000 and 1000 a second: the average of the faster
      // half is 2500.
      {true, 2500},
      // 6000 bytes in three seconds.
      {false, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speedCheck);
    ProbeWithJob probe(PageRequest(std::string("speed-") + (c.speedCheck ? "check" : "plain"),
                                   server.server->url(), "[]",
                                   std::string(R"(,"useSmoothGraph":false,"isSpeedCheck":)") +
                                       (c.speedCheck ? "true" : "false")));
    ASSERT_TRUE(probe.installed);
    CTransferProgress& progress = probe.job->GetProgress();
    const pt::ptime start = pt::microsec_clock::local_time();
    // The first reading sets the starting point for time and bytes; a speed needs two readings.
    progress.CalculateAt(start, 0, 0, false, 0);
    // The bytes are running totals: 1000, 5000 and 6000 give 1000, 4000 and 1000 for the single
    // seconds. The faster half of three samples is two of them, (4000 + 1000) / 2 = 2500, while
    // the whole way gives 6000 / 3 = 2000.
    const std::pair<int, uint64_t> readings[] = {{1, 1000}, {2, 5000}, {3, 6000}};
    for (const auto& [second, bytes] : readings) progress.CalculateAt(start + pt::seconds(second), bytes, 0, false, 0);
    // The readings above only feed the speed. The byte count in the answer comes from this call.
    progress.AddTransferredBytes(6000);
    // Holds in both cases, so with speedCheck off the 2000 shows that the answer took another
    // value and not that the average was different.
    ASSERT_EQ(probe.job->GetAverageSpeed(), 2500u);
    const StateAnswer state = StateOf(probe.thread);
    // The fallback of -1 differs from every expected value, so a member left out of the answer
    // fails the check.
    EXPECT_EQ(WJsonValueToInt64(WJsonMember(state.document, L"transferSpeed"), -1), c.answered);
    EXPECT_EQ(WJsonValueToInt64(WJsonMember(state.document, L"transferBytes"), -1), 6000);
  }
}

TEST_F(WebpageUploadEventsTest, AStateAnswerThatSeesMoreBytesForgivesTheCountedSocketErrors) {
  // One probe serves all the steps, so the error count and the highest byte count seen carry over
  // from one step to the next.
  ProbeWithJob probe(PageRequest("forgiven", server.server->url(), "[]"));
  ASSERT_TRUE(probe.installed);
  const struct {
    const char* name;
    int errors;       // counted before the answer
    // Added to what was sent before, so 0 means that the total stays the same.
    uint64_t moreBytes;  // transferred before the answer
    int countAfter;
  } steps[] = {
      {"nothing sent yet", 2, 0, 2},
      {"bytes grew", 1, 4096, 0},
      {"the same bytes again", 2, 0, 2},
      {"grew by one byte", 0, 1, 0},
      {"errors after the growth still count", 1, 0, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // An interval of 0 counts each call, however quickly the calls follow each other. The second
    // step therefore starts with 2 errors, counts a third, and must end at 0 because 4096 new
    // bytes were seen.
    for (int i = 0; i < step.errors; ++i) probe.thread.CountSocketError(0);
    probe.job->GetProgress().AddTransferredBytes(step.moreBytes);
    // Called for its effect on the count; the answer itself is not needed.
    StateOf(probe.thread);
    EXPECT_EQ(probe.thread.GetSocketErrorCount(), step.countAfter);
  }
}

// ---- jobs that end in Error ----

TEST_F(WebpageUploadEventsTest, AJobThatCannotSucceedEndsInErrorAndSaysWhetherARetryCanHelp) {
  const fs::path one = env.root.path() / "one.bin";
  const fs::path two = env.root.path() / "two.bin";
  WriteFile(one, RandomText(40 * 1024, 71));
  WriteFile(two, RandomText(40 * 1024, 72));
  const std::string both = "[" + EntryOf(one, "r-one") + "," + EntryOf(two, "r-two") + "]";
  const struct {
    const char* id;
    std::string faults;  // empty: none
    std::string extra;
    // Only the server's refusal leaves texts and a file in error. The list with too many files
    // fails before any file could be blamed.
    bool errorTexts;  // "errorSocket" with the refusal's texts, the file "error"
  } cases[] = {
      // The server refuses the file and says asking again will not help.
      {"refused", R"([{"action":"attachFile","customErrorCode":1500,"customMsg":"Quota","customDetail":"full","confirm":"false"}])",
       R"(,"retryCount":5,"retryDelay":0)", true},
      // More files than the request allows: the same list fails again.
      {"over-count", "", R"(,"maxFileCount":1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (!c.faults.empty()) Faults(c.faults);
    const auto info = PageRequest(c.id, server.server->url(), both, c.extra);
    ASSERT_TRUE(info);
    env.manager->PushWebpageUpload(info);
    StateAnswer last;
    ASSERT_TRUE(WaitUntil(
        [&] {
          last = Poll(c.id);
          // All final states end the wait, so a wrong one is reported at once together with the
          // whole answer.
          return last.state == "Complete" || last.state == "Error" || last.state == "Cancel";
        },
        60s));
    const std::string text = WideToUtf8(WJsonToText(last.document));
    ASSERT_EQ(last.state, "Error") << text;
    // Tells the page that another try would end the same way. In the refused case this holds
    // although retryCount allows five retries.
    EXPECT_TRUE(WJsonValueToBool(WJsonMember(last.document, L"stopRetrying"), false)) << text;
    if (c.errorTexts) {
      EXPECT_EQ(last.resource, "errorSocket") << text;
      // Built like the refusal, with type Custom and the number from the rule, so the job's code
      // and the file's code are compared with the same formatted text.
      TransferErrorInfo expected;
      expected.SetType(L"Custom");
      expected.SetCode(1500);
      EXPECT_EQ(last.code, WideToUtf8(expected.FormatCode())) << text;
      EXPECT_EQ(WJsonValueToString(WJsonMember(last.document, L"customError"), ""), "Quota") << text;
      const WJsonValue& files = WJsonMember(last.document, L"files");
      ASSERT_TRUE(files.IsArray()) << text;
      // The rule does not say which file is refused first, and the other one may be in another
      // state. Each file in error must carry the texts, and the flag makes sure there was at least
      // one.
      bool refusedFile = false;
      for (const auto& file : files.GetArray()) {
        if (WJsonValueToString(WJsonMember(file, L"fileState"), "") != "error") continue;
        refusedFile = true;
        EXPECT_EQ(WJsonValueToString(WJsonMember(file, L"errorTitle"), ""), "Quota") << text;
        EXPECT_EQ(WJsonValueToString(WJsonMember(file, L"errorMessage"), ""), "full") << text;
        EXPECT_EQ(WJsonValueToString(WJsonMember(file, L"errorCode"), ""), WideToUtf8(expected.FormatCode()))
            << text;
      }
      EXPECT_TRUE(refusedFile) << text;
    }
    // The failed job stays offered for a later try.
    EXPECT_TRUE(HasResumeRow(c.id));
    // An error is final for the thread, unlike a pause. Waiting for it to leave also keeps this
    // job from running on into the next case.
    EXPECT_TRUE(WaitUntil([&] { return !env.manager->HasWebpageUploadThread(c.id); }, 30s));
    server.server->ClearFaults();
  }
}

}  // namespace
