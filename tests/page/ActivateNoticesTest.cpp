// What a command upload tells the servers its request names, received by the
// notice receiver: the callback notices of the job's start and end (their
// form, their five attempts, their log lines), the relay receiver's file
// list and announcement, the response server's progress and finished files,
// and the housekeeping of each end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "notify/RelayFileListManagerThread.h"
#include "notify/SendLogTransferManager.h"
#include "notify/SendRelayFileSliceManager.h"
#include "page/upload/ActivateTransferThread.h"
#include "store/SqliteFile.h"
#include "store/TransferInfoDBManager.h"
#include "testkit/transfer/NoticeReceiver.h"
#include "tests/page/ActivateTestSupport.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferInfo.h"
#include "transfer/model/UploadFileInfo.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
using velo::testkit::NoticeReceiver;
using velo::testkit::RecordedRequest;
namespace fs = std::filesystem;

// Inherits the base's constructors and republishes two of its members as public, so a test can
// build a job thread as a local object and call single steps in its own order. Nothing in these
// tests starts such a probe; whole jobs go through RunUpload and the activation manager instead.
class ProbeThread : public CActivateTransferThread {
 public:
  using CActivateTransferThread::CActivateTransferThread;
  using CActivateTransferThread::baseFolder;
  using CActivateTransferThread::fileInfoList;
};

// The JSON of a form part, parsed; a null value when absent or no JSON.
WJsonDocument PartJson(const RecordedRequest& request, const std::string& name) {
  // A new document is null, so an absent part and a part that fails to parse look alike to the
  // caller, and one IsObject check covers both. The first part with the name decides; later ones
  // of the same name are not looked at. Callers test the result before reading members.
  WJsonDocument document;
  for (const auto& part : request.parts)
    if (part.name == name) {
      document.Parse(Utf8ToWide(part.body).c_str());
      if (document.HasParseError()) document.SetNull();
      return document;
    }
  return document;
}

// For an absent part the return value is a marker with its name, not an empty string, so a failed
// comparison tells a missing part from an empty one.
std::string PartBody(const RecordedRequest& request, const std::string& name) {
  for (const auto& part : request.parts)
    if (part.name == name) return part.body;
  return "<no part " + name + ">";
}

// Every repeated error line written: each reading of the fold clock is a
// minute after the last.
std::chrono::steady_clock::time_point MinuteSteps() {
  // The counter is static and atomic because the clock may be read from more than one thread, and
  // no two readings may be equal. The first three readings are 1, 2 and 3 minutes; the count runs
  // on between tests and is not reset.
  static std::atomic<int> minutes{0};
  return std::chrono::steady_clock::time_point(std::chrono::minutes(++minutes));
}

class ActivateNoticesTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so the three notifiers are released while the
  // receiver, the server and the agent root still exist. The clock is reset as well, since it is
  // set on the class and would otherwise carry over into the next test.
  ~ActivateNoticesTest() override {
    CVeloLog::SetRepeatClock(nullptr);
    CSendLogTransferManager::ReleaseInstance();
    CSendRelayFileSliceManager::ReleaseInstance();
    CRelayFileListManagerThread::ReleaseInstance();
  }

  fs::path LogRoot() const { return env.root.path() / "Logs"; }

  // A command upload of the file with the request members in extra, run by
  // the activation manager to its end; the thread, kept past its erase.
  boost::shared_ptr<CActivateTransferThread> RunUpload(const std::string& transferId, const fs::path& source,
                                                       const std::string& extra) {
    // An unparsable request gives an empty pointer. The helper then returns an empty thread
    // without queuing anything, which is why callers assert on the result before they use it.
    const auto info = UploadRequest(transferId, server.server->url(), FilesOf(source), 262144, extra);
    EXPECT_TRUE(info);
    if (!info) return {};
    env.manager->PushUpload(info);
    // PushUpload only queues the request. Draining waits until the manager's loop has handled it,
    // so the lookup below does not run before the job has been taken up.
    EXPECT_TRUE(env.Drain());
    // The thread must be fetched before the wait, because the manager no longer finds it once the
    // job has ended. The shared pointer keeps the object alive, so a test can still ask for its
    // archive path afterwards. A job that ended before this lookup gives an empty pointer.
    auto thread = env.manager->FindUploadThread(transferId);
    EXPECT_TRUE(WaitUntil([&] { return !env.manager->HasUploadThread(transferId); }, 120s));
    return thread;
  }
  void ExpectArrived(const std::string& transferId, const fs::path& source) {
    // The server knows the file by its base name under the transfer id. A failed ASSERT here
    // leaves only this helper; the calling test runs on with the failure recorded.
    const auto report = server.server->FileReportOf(transferId, "", source.filename().string());
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->completed);
  }
  // Builds a request with an empty file list that is not queued, for tests that call the job's
  // steps themselves. It may return an empty pointer after a failed parse.
  boost::shared_ptr<CTransferInfo> Request(const std::string& transferId, const std::string& extra) {
    auto info = UploadRequest(transferId, server.server->url(), "[]", 262144, extra);
    EXPECT_TRUE(info);
    return info;
  }

  // Members are built in this order and destroyed in reverse. The environment comes first because
  // it creates the root folder and sets the verify key, and it goes last, when its destructor
  // stops the manager and releases the stores.
  ActivateEnvironment env;
  ServerUnderTest server{VerifyingServer()};
  NoticeReceiver receiver;
};

TEST_F(ActivateNoticesTest, CallbackUrlIsJoinedToTheConfiguredBaseOnlyWhenRelative) {
  const struct {
    const char* base;
    const char* value;
    const char* url;
  } cases[] = {
      {"http://o.test/api", "http://cb.test/n", "http://cb.test/n"},
      {"http://o.test/api", "https://cb.test/n", "https://cb.test/n"},
      {"http://o.test/api", "notice", "http://o.test/api/notice"},
      {"https://o.test/api/", "notice", "https://o.test/api/notice"},
      {"http://o.test/api", "/notice", "http://o.test/api/notice"},
      {"http://o.test/api/", "/notice", "http://o.test/api//notice"},
      {"ftp://o.test/api", "notice", "notice"},
      {"o.test/api", "notice", "notice"},
      {"http://o.test/api", "HTTP://cb.test/n", "http://o.test/api/HTTP://cb.test/n"},
      {"", "notice", "notice"},
      {"http://o.test/api", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.value);
    // The base lives in the shared configuration, not in the request, so each round overwrites the
    // one before and must do so before the URL is asked for.
    env.config->SetOrigCallbackUrl(Utf8ToWide(c.base));
    const auto info = Request("url", std::string(R"(,"callbackURL":)") + JsonQuote(c.value));
    ProbeThread thread(info);
    EXPECT_EQ(WideToUtf8(thread.GetCallbackUrl()), c.url);
  }
}

TEST_F(ActivateNoticesTest, CompressedJobNoticesTheCallbackRelayAndResponseServers) {
  const fs::path tree = env.root.path() / "tree";
  fs::create_directories(tree / "sub");
  WriteFile(tree / "a.txt", RandomText(600000, 1));
  WriteFile(tree / "sub" / "b.txt", "bb");
  // The first slice is answered late, so the job lives through status
  // cycles of its manager.
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"attachFile","nth":[1],"delayMs":700}]})", why))
      << why;
  const auto thread = RunUpload(
      "packed-notice", tree,
      R"(,"isCompress":true,"safeRelayTransfer":true,"targetDeviceId":"dev-9","callbackURL":)" +
          JsonQuote(receiver.url("/cb")) + R"(,"fileListUrl":)" + JsonQuote(receiver.url("/relay")) +
          R"(,"responseServer":)" + JsonQuote(receiver.url("/response")));
  ASSERT_TRUE(thread);
  // The archive is the job's only uploaded file, so the server reports it by the archive's name
  // and not as a.txt or b.txt. The path is read from the kept thread, as the job has already
  // ended.
  const fs::path archive = WideToUtf8(thread->GetArchivePath());
  ExpectArrived("packed-notice", archive);
  EXPECT_FALSE(fs::exists(archive)) << "the completed job's archive is removed";

  const auto callbacks = receiver.Requests("/cb");
  ASSERT_EQ(callbacks.size(), 2u);
  // The start notice: one part of empty name holding the JSON, under a
  // Content-Type that names JSON and the form's boundary.
  const RecordedRequest& start = callbacks[0];
  EXPECT_EQ(start.method, "POST");
  // Comparing rfind at position 0 with 0 is a prefix test; the boundary behind the prefix differs
  // between requests and is left unchecked.
  EXPECT_EQ(start.Header("Content-Type").rfind("application/json; boundary=", 0), 0u) << start.Header("Content-Type");
  EXPECT_EQ(start.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(start.Header("Accept").substr(0, 10), "image/gif,");
  EXPECT_TRUE(start.multipartError.empty()) << start.multipartError << "\n" << start.body;
  ASSERT_EQ(start.parts.size(), 1u);
  EXPECT_EQ(start.parts[0].name, "");
  EXPECT_EQ(start.parts[0].body, R"({"transferResult":"transferStart","transferId":"packed-notice"})");

  // The completed notice lists the archive, then the packed entries.
  const WJsonDocument completed = PartJson(callbacks[1], "");
  ASSERT_TRUE(completed.IsObject()) << callbacks[1].body;
  EXPECT_EQ(WJsonValueToString(WJsonMember(completed, L"transferResult"), ""), "transferCompleted");
  const WJsonValue& files = WJsonMember(completed, L"files");
  ASSERT_TRUE(files.IsArray());
  // Three entries: the archive at index 0, then the two packed files. The loop below therefore
  // starts at 1, and only those two carry isVirtualFile.
  ASSERT_EQ(files.Size(), 3u) << PartBody(callbacks[1], "");
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[0], L"clientFilePath"), ""), archive.string());
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[0], L"fileState"), ""), "complete");
  EXPECT_TRUE(WJsonMember(files[0], L"isVirtualFile").IsNull());
  std::vector<std::string> entries;
  for (rapidjson::SizeType i = 1; i < files.Size(); ++i) {
    EXPECT_TRUE(WJsonValueToBool(WJsonMember(files[i], L"isVirtualFile"), false));
    entries.push_back(WJsonValueToString(WJsonMember(files[i], L"clientFileName"), ""));
  }
  // The order counts here as well as the names, and the nested file is named by its path relative
  // to the packed folder, with a forward slash.
  EXPECT_EQ(entries, (std::vector<std::string>{"a.txt", "sub/b.txt"}));

  // The safe relay's file list, once, delivered at the first attempt.
  const auto relay = receiver.Requests("/relay");
  ASSERT_EQ(relay.size(), 1u);
  const WJsonDocument list = PartJson(relay[0], "_param");
  ASSERT_TRUE(list.IsObject()) << relay[0].body;
  EXPECT_EQ(WJsonValueToString(WJsonMember(list, L"transferId"), ""), "packed-notice");
  EXPECT_EQ(WJsonValueToString(WJsonMember(list, L"targetDeviceId"), ""), "dev-9");
  // The relay list holds just the archive, unlike the completed notice above, which adds the
  // packed entries to it.
  ASSERT_EQ(WJsonMember(list, L"files").Size(), 1u);
  EXPECT_EQ(WJsonValueToString(WJsonMember(WJsonMember(list, L"files")[0], L"fullPath"), ""), archive.string());
  EXPECT_FALSE(env.store->SelectRelayFileList("packed-notice"));

  // The response server: progress at every status cycle, and each file.
  size_t status = 0, finished = 0;
  for (const auto& post : receiver.Requests("/response")) {
    const std::string action = PartBody(post, "_action");
    const WJsonDocument param = PartJson(post, "_param");
    ASSERT_TRUE(param.IsObject()) << post.body;
    if (action == "transferStatus") {
      ++status;
      // The default of -1 makes a missing member fail the check, where a default equal to the
      // expected value would hide it. The total is 1 because the archive counts, not its two
      // entries.
      EXPECT_EQ(WJsonValueToInt(WJsonMember(param, L"totalFileCount"), -1), 1);
      EXPECT_TRUE(WJsonMember(param, L"transferBytes").IsInt64());
    } else {
      EXPECT_EQ(action, "fileTransferCompleted");
      ++finished;
      EXPECT_EQ(WJsonValueToString(WJsonMember(param, L"filePath"), ""), archive.string());
      // The expected size comes from the server's copy, because the local archive has been removed
      // by now.
      EXPECT_EQ(WJsonValueToInt64(WJsonMember(param, L"fileSize"), -1),
                static_cast<int64_t>(ReadFile(server.server->FilePath("packed-notice", "",
                                                                      archive.filename().string()))
                                         .size()));
    }
  }
  // The number of status posts depends on timing, so only a lower bound holds. The finished count
  // is exact, since one file was uploaded.
  EXPECT_GE(status, 1u);
  EXPECT_EQ(finished, 1u);
  // The completed job's stored state is gone.
  EXPECT_FALSE(env.store->SelectTransferInfo("packed-notice"));
}

TEST_F(ActivateNoticesTest, ACallbackServerAnswering302GetsFivePostsAndTheJobCompletes) {
  const fs::path source = env.root.path() / "moved.bin";
  WriteFile(source, RandomText(1000, 2));
  // Five scripted answers are used up by the five attempts of the start notice. The completed
  // notice then gets the receiver's ordinary answer and needs one post, which makes 5 + 1 = 6.
  receiver.Script("/cb", 302, 5);
  const auto thread = RunUpload("moved", source, R"(,"callbackURL":)" + JsonQuote(receiver.url("/cb")));
  ASSERT_TRUE(thread);
  ExpectArrived("moved", source);
  const auto callbacks = receiver.Requests("/cb");
  ASSERT_EQ(callbacks.size(), 6u) << "five start notices answered 302, one completed notice";
  // Each attempt must repeat the same body. Access through at(0) throws when a post has no part,
  // so the test fails instead of reading past the end.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(callbacks[i].parts.at(0).body, callbacks[0].parts.at(0).body);
  EXPECT_NE(callbacks[0].parts.at(0).body.find("transferStart"), std::string::npos);
  EXPECT_NE(callbacks[5].parts.at(0).body.find("transferCompleted"), std::string::npos);
  EXPECT_TRUE(receiver.Requests("/moved").empty()) << "no redirect is followed";
}

TEST_F(ActivateNoticesTest, ACallbackServerThatIsDownLeavesFiveLogEntriesPerNotice) {
  WriteFile(env.data / "property.conf", R"({"logLevel":2})");
  const fs::path source = env.root.path() / "down.bin";
  WriteFile(source, RandomText(1000, 3));
  // The port was free when asked for, so nothing is expected to listen there and each attempt ends
  // in a refused connection.
  const std::string down = "http://127.0.0.1:" + std::to_string(FreePort()) + "/cb";
  const auto thread = RunUpload("down", source, R"(,"callbackURL":)" + JsonQuote(down));
  ASSERT_TRUE(thread);
  ExpectArrived("down", source);
  const std::string log = ReadFilesEndingWith(LogRoot() / "VELOTRA" / "down", "_VELOTRA_DEBUG.LOG");
  EXPECT_EQ(Occurrences(log, "Callback TransferStart\t" + down + "\r\n"), 5u) << log;
  EXPECT_EQ(Occurrences(log, "Callback TransferCompleted\t" + down + "\r\n"), 5u) << log;
  // Two notices of five attempts each leave 2 × 5 = 10 connection errors. The upload itself still
  // arrives, so a failed callback does not fail the job.
  EXPECT_EQ(Occurrences(log, "Couldn't connect to server\r\n"), 10u) << log;
}

TEST_F(ActivateNoticesTest, RelayAnnouncementIsKeptWhenUndeliveredAndSentOnlyOnce) {
  // The five failed attempts write the same error line. With the ordinary clock, repeats close
  // together could be folded, and the count of five below would not hold.
  CVeloLog::SetRepeatClock(&MinuteSteps);
  receiver.Script("/relay", 500, 5, "busy");
  const std::string relay = R"(,"targetDeviceId":"dev-1","fileListUrl":)" + JsonQuote(receiver.url("/relay"));
  {
    const auto info = Request("relay-fails", relay);
    ProbeThread thread(info);
    thread.MakePropertyData();
    thread.AddRelayFileList();
  }
  // Without safeRelayTransfer the post carries only the two ids and no files member.
  const std::string announcement = R"({"transferId":"relay-fails","targetDeviceId":"dev-1"})";
  const auto failed = receiver.Requests("/relay");
  ASSERT_EQ(failed.size(), 5u);
  for (const auto& post : failed) EXPECT_EQ(PartBody(post, "_param"), announcement);
  // After the fifth failure the announcement is handed on once, so one entry is pending, not one
  // per attempt.
  EXPECT_EQ(CRelayFileListManagerThread::GetInstance()->GetPendingCount(), 1u) << "handed to the relay list manager";
  const std::string errors = ReadFilesEndingWith(LogRoot() / "VELOTRA", "_VELOTRA_ERROR.LOG");
  EXPECT_EQ(Occurrences(errors, announcement + "\r\n"), 5u) << errors;

  // The stored list is read back by a store opened afresh.
  env.store.reset();
  CTransferInfoDBManager::ReleaseInstance();
  env.store = CTransferInfoDBManager::GetInstance();
  env.store->rootFolder = env.data.string();
  env.store->Initialize();
  const auto kept = env.store->SelectRelayFileList("relay-fails");
  ASSERT_TRUE(kept);
  EXPECT_EQ(WideToUtf8(kept->url), receiver.url("/relay"));
  EXPECT_EQ(WideToUtf8(kept->fileInfo), announcement);
  EXPECT_FALSE(kept->firstTransferTime.is_not_a_date_time());

  // Delivered: marked sent in the request and its stored row; a later
  // announcement of the job sends nothing.
  const auto info = Request("relay-sent", relay);
  ProbeThread thread(info);
  thread.MakePropertyData();
  // The request is stored first so that there is a row in which the sent mark can be set;
  // IsSentFileInfoList reads the mark back from the store, not from the request object.
  thread.SaveTransferInfo();
  thread.AddRelayFileList();
  // The first transfer used up the five scripted errors, so this announcement succeeds at once: 5
  // + 1 = 6. The second call below leaves the count at 6.
  EXPECT_EQ(receiver.Requests("/relay").size(), 6u);
  EXPECT_TRUE(info->isSentFileInfoList);
  EXPECT_TRUE(env.store->IsSentFileInfoList("relay-sent"));
  thread.AddRelayFileList();
  EXPECT_EQ(receiver.Requests("/relay").size(), 6u);
  EXPECT_FALSE(env.store->SelectRelayFileList("relay-sent"));
}

TEST_F(ActivateNoticesTest, TheRelaySliceNotifierIsRegisteredAtTheStartAndFinishedAtTheEnd) {
  const std::string relay = R"(,"fileListUrl":)" + JsonQuote(receiver.url("/slices"));
  const auto notifier = CSendRelayFileSliceManager::GetInstance();
  {
    // Without its store the notifier takes nothing up.
    ProbeThread thread(Request("unsliced", relay));
    thread.MakePropertyData();
    // The start step still reports success when the notifier has no store open, so an unregistered
    // slice notifier does not stop a job.
    EXPECT_TRUE(thread.CallbackTransferStart());
    EXPECT_FALSE(notifier->FindSender("unsliced"));
  }
  // The store must be open before CallbackTransferStart, because registration happens within that
  // call.
  ASSERT_TRUE(notifier->OpenRelayFileSliceDB(env.data.string()));
  ProbeThread thread(Request("sliced", relay));
  thread.MakePropertyData();
  EXPECT_TRUE(thread.CallbackTransferStart());
  // The sender is held here across FinishRelayFileSlice, so its finished state can be read without
  // looking it up again.
  const auto sender = notifier->FindSender("sliced");
  ASSERT_TRUE(sender);
  EXPECT_FALSE(sender->IsFinish());
  thread.FinishRelayFileSlice();
  EXPECT_TRUE(sender->IsFinish());
}

TEST_F(ActivateNoticesTest, NewRelayTransferSendsNeitherListNorAnnouncement) {
  const auto info = Request("new-relay", R"(,"newRelayTransfer":true,"fileListUrl":)" +
                                             JsonQuote(receiver.url("/relay")));
  ProbeThread thread(info);
  thread.MakePropertyData();
  // The text is an output argument. The preset value shows that a skipped send leaves it alone,
  // while the return value of true shows that skipping does not count as a failure.
  std::wstring text = L"untouched";
  EXPECT_TRUE(thread.SendDownloadFileList(thread.fileInfoList, text));
  EXPECT_EQ(text, L"untouched");
  thread.AddRelayFileList();
  EXPECT_TRUE(receiver.Requests().empty());
  EXPECT_FALSE(env.store->SelectRelayFileList("new-relay"));
}

TEST_F(ActivateNoticesTest, FinishedFilesAreRecordedWithOrWithoutAResponseServer) {
  const fs::path source = env.root.path() / "kept" / "f.txt";
  fs::create_directories(source.parent_path());
  WriteFile(source, "four");
  for (const bool response : {false, true}) {
    SCOPED_TRACE(response ? "with a response server" : "without a response server");
    const std::string id = response ? "finished-posted" : "finished-quiet";
    const auto info = Request(id, R"(,"lastFolderMonitoringUrl":"http://monitor.test/",)" +
                                      std::string(R"("responseServer":)") +
                                      JsonQuote(response ? receiver.url("/response") : ""));
    ProbeThread thread(info);
    thread.MakePropertyData();
    // The folder store must be open when the finished file is reported, as that step writes its
    // row there. It is closed again before the file is opened directly to count the rows.
    ASSERT_TRUE(env.store->OpenLastFolderDB(id));
    auto file = boost::make_shared<CUploadFileInfo>();
    file->SetFilePath(Utf8ToWide(source.string()));
    file->SetFileName(L"f.txt");
    file->SetFileSize(4);
    thread.SendFileTransferCompleted(file);
    thread.SendTransferStatus();
    env.store->CloseLastFolderDB(id);

    // The file's row names the folder of its own path (no root folder).
    CSqliteFile rows;
    ASSERT_TRUE(rows.OpenExisting((env.data / "transferInfo" / id / "lastFolder").string(), ""));
    EXPECT_EQ(rows.QueryInt64("SELECT COUNT(*) FROM lastFolder_table"), 1);
    env.store->RemoveLastFolderDB(id);
  }
  const auto posts = receiver.Requests("/response");
  // Both posts come from the second round, in the order of the two calls; the first round, with
  // its empty response server, sends none.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(PartBody(posts[0], "_action"), "fileTransferCompleted");
  const WJsonDocument file = PartJson(posts[0], "_param");
  EXPECT_EQ(WideToUtf8(WJsonToText(file)),
            R"({"filePath":)" + JsonQuote(source.string()) +
                R"(,"fileName":"f.txt","fileSize":4,"serverFileName":"","serverFilePath":""})");
  EXPECT_EQ(PartBody(posts[1], "_action"), "transferStatus");
  // The totals stay zero although a file was just reported: the probe did not parse a file list or
  // upload anything, and reporting a finished file does not add to these numbers.
  EXPECT_EQ(PartBody(posts[1], "_param"),
            R"({"transferBytes":0,"totalBytes":0,"transferSpeed":0,"totalFileCount":0,)"
            R"("transferCompletedFileCount":0})");
}

TEST_F(ActivateNoticesTest, CancelClosesTheJobStoresWithAndWithoutUseDb) {
  for (const bool useDb : {false, true}) {
    SCOPED_TRACE(useDb ? "useDb" : "no useDb");
    const std::string id = useDb ? "cancel-db" : "cancel-plain";
    const auto info = Request(id, "");
    info->useDb = useDb;
    ProbeThread thread(info);
    thread.MakePropertyData();
    thread.SaveTransferInfo();
    ASSERT_TRUE(env.store->OpenTransferUploadFileInfoDB(id));
    ASSERT_TRUE(env.store->OpenTransferUploadFileSliceDB(id));
    ASSERT_TRUE(env.store->OpenVirtualFileInfoDB(id, true));
    ASSERT_TRUE(env.store->UpsertVirtualFileInfo(id, "v-1", "r-1", "", L"/src/v.txt", L"v.txt", 9, false, L""));
    auto file = boost::make_shared<CUploadFileInfo>();
    file->SetFilePath(L"/src/f.txt");
    file->SetFileName(L"f.txt");
    // The writes before the cancel must succeed; only then does the failure of the same calls
    // afterwards show that the cancel closed the stores.
    ASSERT_TRUE(env.store->UpsertTransferFileInfo(id, "probe", file));

    // A cancel the job itself came to (no stop request) keeps the stored
    // request; the job's files are closed and its virtual files removed.
    thread.CallbackTransferCancel(thread.fileInfoList);
    EXPECT_FALSE(env.store->UpsertTransferFileInfo(id, "probe", file));
    EXPECT_FALSE(env.store->UpsertVirtualFileInfo(id, "v-2", "r-2", "", L"/src/w.txt", L"w.txt", 1, false, L""));
    EXPECT_FALSE(fs::exists(env.data / "transferInfo" / id / "virtualFileInfo"));
    // After a plain cancel the row is found only in the round with useDb.
    EXPECT_EQ(static_cast<bool>(env.store->SelectTransferInfo(id)), useDb);

    // After a stop request the stored request goes as well.
    thread.StopTransfer(false);
    // The second cancel meets stores that the first has already closed and removed, so the step
    // has to tolerate being run twice on one job.
    thread.CallbackTransferCancel(thread.fileInfoList);
    EXPECT_FALSE(env.store->SelectTransferInfo(id));
  }
}

TEST_F(ActivateNoticesTest, ErrorSavesTheLastTransferTimeAndRegistersTheJobLog) {
  const auto logs = CSendLogTransferManager::GetInstance();
  logs->rootFolder = env.data.string();
  ASSERT_TRUE(logs->OpenLogDB());
  const auto info = Request("failed", R"(,"sendLogUrl":)" + JsonQuote(receiver.url("/logs")));
  ProbeThread thread(info);
  thread.MakePropertyData();
  ASSERT_TRUE(info->lastTransferTime.is_not_a_date_time());
  thread.CallbackTransferError(thread.fileInfoList);
  EXPECT_TRUE(thread.terminated);
  EXPECT_FALSE(info->lastTransferTime.is_not_a_date_time());
  // The test does not call SaveTransferInfo, so the row found here was written by the job's own
  // steps.
  const auto stored = env.store->SelectTransferInfo("failed");
  ASSERT_TRUE(stored);
  ASSERT_FALSE(stored->lastTransferTime.is_not_a_date_time());
  // The stored and the in-memory time need not be identical. total_seconds drops the fraction, so
  // a gap of 0.9 s gives 0 and passes, while 1.2 s gives 1 and fails.
  EXPECT_LT((stored->lastTransferTime - info->lastTransferTime).abs().total_seconds(), 1);

  std::string transferId;
  std::wstring url, path;
  // Starts at -1 so that the 0 expected below can only come from the stored row.
  int32_t count = -1;
  ASSERT_TRUE(logs->SelectLogInfo(0, transferId, url, path, count));
  EXPECT_EQ(transferId, "failed");
  EXPECT_EQ(WideToUtf8(url), receiver.url("/logs"));
  EXPECT_EQ(count, 0);
}

}  // namespace
