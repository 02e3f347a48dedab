// A command download's results: its callback posts received by the notice
// receiver (their form and cookie, their attempts and log entries, the end
// steps of each event) and the two JSON texts it writes of its files, the
// callback document and the file result list.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "notify/RetryTransferManagerThread.h"
#include "notify/SendLogTransferManager.h"
#include "page/download/ActivateDownloadTransferThread.h"
#include "testkit/transfer/NoticeReceiver.h"
#include "tests/page/ActivateTestSupport.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
using velo::testkit::NoticeReceiver;
using velo::testkit::RecordedRequest;
namespace fs = std::filesystem;

// The JSON is handed over as wide text in requestParams and interpreted by ParseDownloadRequest. A
// refused request gives an empty pointer, so callers check the result before they use it.
boost::shared_ptr<CTransferDownloadInfo> ParsedDownload(const std::string& transferId, const std::string& json) {
  auto info = boost::make_shared<CTransferDownloadInfo>(transferId);
  info->requestParams = Utf8ToWide(json);
  if (!info->ParseDownloadRequest()) return {};
  return info;
}

// Only id, url, name and size vary. The row id is derived from the file id, so "f-a.bin" gives
// "row-f-a.bin", and the box id is the fixed text "box". The strings go through JsonQuote; the
// size is written as a bare number.
std::string FileEntry(const std::string& id, const std::string& url, const std::string& name, uint64_t size) {
  return R"({"fileId":)" + JsonQuote(id) + R"(,"rowID":)" + JsonQuote("row-" + id) + R"(,"boxId":"box",)" +
         R"("downloadUrl":)" + JsonQuote(url) + R"(,"printFileName":)" + JsonQuote(name) + R"(,"fileSize":)" +
         std::to_string(size) + "}";
}

// The one part's body, the document the job posted.
std::string Document(const RecordedRequest& request) {
  // With any other number of parts the result is a text such as "<0 parts>", so a failed
  // comparison shows the count and nothing is read past the end of the list.
  return request.parts.size() == 1 ? request.parts[0].body : "<" + std::to_string(request.parts.size()) + " parts>";
}

// Text that does not parse comes back as a null value, so the callers' IsObject and IsArray checks
// fail instead of reading a half-built document.
WJsonDocument Parsed(const std::string& text) {
  WJsonDocument document;
  document.Parse(Utf8ToWide(text).c_str());
  if (document.HasParseError()) document.SetNull();
  return document;
}

// Names keep the order of the document and duplicates stay in, which a lookup by name could not
// show. A value that is not an object gives an empty list.
std::vector<std::string> MemberNames(const WJsonValue& object) {
  std::vector<std::string> names;
  if (object.IsObject())
    for (const auto& member : object.GetObject())
      names.push_back(WideToUtf8(std::wstring(member.name.GetString(), member.name.GetStringLength())));
  return names;
}

// The search text is matched against the whole path, folder names included, not just the last
// component. The error-code overloads do not throw on a missing or unreadable folder: the walk
// ends and the answer is false.
bool HasFileNamed(const fs::path& folder, const std::string& part) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().string().find(part) != std::string::npos) return true;
  return false;
}

// A job that records the pages it reads from the store.
class PagedThread : public CActivateDownloadTransferThread {
 public:
  using CActivateDownloadTransferThread::CActivateDownloadTransferThread;
  // The base class does the reading before the lock is taken; the mutex covers just the record of
  // pages, which Pages() may read from another thread.
  std::vector<boost::shared_ptr<CTransferFileInfo>> GetStoredFilePage(int offset, int count) override {
    auto page = CActivateDownloadTransferThread::GetStoredFilePage(offset, count);
    std::lock_guard<std::mutex> lock(mutex);
    // The size kept is the number of rows returned, not the number asked for, so a short last page
    // is visible to the test.
    pages.push_back({offset, static_cast<int>(page.size())});
    return page;
  }
  // Returns a copy made under the lock, so the caller can compare it while the job may still be
  // reading.
  std::vector<std::pair<int, int>> Pages() {
    std::lock_guard<std::mutex> lock(mutex);
    return pages;
  }

 private:
  std::mutex mutex;
  std::vector<std::pair<int, int>> pages;  // offset, rows read
};

// Jobs are driven in two ways here: Direct builds one whose methods the test calls itself, and
// RunToErase sends one through the activation manager for its whole life. Both work on the store
// in env, with files served by server and posts collected by receiver.
class DownloadCallbackPostsTest : public ::testing::Test {
 protected:
  // Files written to serve/docs below the server's root are the ones requested under /files/docs/,
  // the path that Serve puts in its URLs.
  void SetUp() override {
    served = server.root() / "serve" / "docs";
    fs::create_directories(served);
    target = env.root.path() / "downloads";
    fs::create_directories(target);
  }
  // The destructor body runs before the members are destroyed, so the log manager is released
  // while env and its folders still exist.
  ~DownloadCallbackPostsTest() override { CSendLogTransferManager::ReleaseInstance(); }

  fs::path LogRoot() const { return env.root.path() / "Logs"; }

  // Writes the file first and returns the request entry that points at it. The id is the name with
  // "f-" in front, which the tests look for in the results.
  std::string Serve(const std::string& name, uint64_t size) {
    WriteFile(served / name, RandomText(size, 7));
    return FileEntry("f-" + name, server.server->baseUrl() + "/files/docs/" + name, name, size);
  }
  // extra is pasted in just before the closing brace, so it must be empty or begin with a comma.
  // files is likewise raw text: entries joined by commas, or nothing for a job without files.
  std::string Request(const std::string& files, const std::string& extra) {
    return R"({"rootpath":)" + JsonQuote(target.string()) + R"(,"files":[)" + files +
           R"(],"sliceSize":262144,"sessionCount":2)" + extra + "}";
  }
  // A job made directly, its options built, its file list from the request.
  template <class Thread = CActivateDownloadTransferThread>
  boost::shared_ptr<Thread> Direct(const std::string& transferId, const std::string& files, const std::string& extra,
                                   bool useDb = true) {
    const auto info = ParsedDownload(transferId, Request(files, extra));
    // A function that returns a value cannot use ASSERT_TRUE, so the failure is recorded here and
    // an empty pointer is returned for the caller to assert on.
    EXPECT_TRUE(info);
    if (!info) return {};
    // Set before the thread is built and the list parsed, because it decides whether the job keeps
    // its files in the store or just in memory.
    info->useDb = useDb;
    auto thread = boost::make_shared<Thread>(info);
    thread->MakePropertyData();
    if (useDb) {
      // Both stores are opened before ParseFileList, which fills in the file rows: the paging test
      // counts 1200 stored files straight after this helper returns.
      env.store->OpenTransferDownloadFileInfoDB(transferId);
      env.store->OpenVirtualFileInfoDB(transferId, false);
    }
    EXPECT_TRUE(thread->ParseFileList());
    return thread;
  }
  // A job run by the activation manager until it is erased.
  void RunToErase(const boost::shared_ptr<CTransferDownloadInfo>& info) {
    // Drain comes before the wait: until the push has been handled the manager may hold no thread
    // for this id, and the wait would end before the job began. A failed ASSERT leaves this helper
    // but not the calling test, which carries on with its own checks.
    env.manager->PushDownload(info);
    ASSERT_TRUE(env.Drain());
    ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasDownloadThread(info->GetTransferId()); }, 120s));
  }

  // Members are destroyed in reverse order, so env outlives both the server and the receiver.
  ActivateEnvironment env;
  ServerUnderTest server;
  NoticeReceiver receiver;
  fs::path served, target;
};

// Follows one job from the push to its erasure. The callback body brings its own transferId, so
// the posts show what happens when a page's member has the same name as one the job adds.
TEST_F(DownloadCallbackPostsTest, ACompletedJobPostsItsStartAndItsEndAndLeavesNothingStored) {
  WriteFile(env.data / "property.conf", R"({"JSessionId":"JSESSIONID=s1"})");
  // The callback body is a JSON text quoted once more, because the request carries it as a string
  // and not as a nested object.
  const std::string body = JsonQuote(R"({"page":"p1","transferId":"from-page"})");
  const auto info = ParsedDownload(
      "down-posted", Request(Serve("a.bin", 300000), R"(,"cookie":"plain=c1","callbackURL":)" +
                                                         JsonQuote(receiver.url("/cb")) + R"(,"callbackRequestBody":)" +
                                                         body + R"(,"custom":{"k":"v"})"));
  ASSERT_TRUE(info);
  // A virtual file of the transfer, stored before the job starts.
  ASSERT_TRUE(env.store->OpenVirtualFileInfoDB("down-posted", false));
  ASSERT_TRUE(env.store->UpsertVirtualFileInfo("down-posted", "v-1", "row-v", "box-v", L"/remote/v.txt", L"v.txt", 42,
                                               false, L""));
  RunToErase(info);
  EXPECT_EQ(ReadFile(target / "a.bin"), ReadFile(served / "a.bin"));

  // The job has been erased by now, so its posts are complete and can be counted without waiting:
  // one for the start, one for the end.
  const auto posts = receiver.Requests("/cb");
  ASSERT_EQ(posts.size(), 2u);
  for (const RecordedRequest& post : posts) {
    EXPECT_EQ(post.method, "POST");
    // The boundary differs from post to post, so just the prefix is compared: rfind with position
    // 0 gives 0 when the text starts with it.
    EXPECT_EQ(post.Header("Content-Type").rfind("application/json; boundary=", 0), 0u) << post.Header("Content-Type");
    EXPECT_EQ(post.Header("Cookie"), "JSESSIONID=s1") << "the session cookie wins over the request's cookie";
    EXPECT_EQ(post.Header("Cache-Control"), "no-cache");
    EXPECT_TRUE(post.multipartError.empty()) << post.multipartError;
    ASSERT_EQ(post.parts.size(), 1u);
    EXPECT_EQ(post.parts[0].name, "");
  }
  // Compared as raw text because order and duplicates matter: the page's members come first, its
  // transferId included, then the job's own transferId, then custom.
  EXPECT_EQ(Document(posts[0]),
            R"({"page":"p1","transferId":"from-page","transferResult":"transferStart","transferId":"down-posted",)"
            R"("custom":{"k":"v"}})");

  const WJsonDocument completed = Parsed(Document(posts[1]));
  ASSERT_TRUE(completed.IsObject()) << Document(posts[1]);
  EXPECT_EQ(MemberNames(completed), (std::vector<std::string>{"page", "transferId", "transferResult", "transferId",
                                                              "files", "custom"}));
  EXPECT_EQ(WJsonValueToString(WJsonMember(completed, L"transferResult"), ""), "transferCompleted");
  const WJsonValue& files = WJsonMember(completed, L"files");
  ASSERT_TRUE(files.IsArray());
  // The downloaded file is listed first and the virtual file from the store second, in the same
  // array.
  ASSERT_EQ(files.Size(), 2u) << Document(posts[1]);
  EXPECT_EQ(MemberNames(files[0]), (std::vector<std::string>{"rowID", "fileId", "boxId", "filePath", "fileName",
                                                             "saveFileSize", "origFileSize", "fileURL", "fileState",
                                                             "isFolder"}));
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[0], L"fileId"), ""), "f-a.bin");
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[0], L"rowID"), ""), "row-f-a.bin");
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[0], L"filePath"), ""), target.string());
  // The fallback of -1, like the empty string in the lookups around it, differs from the expected
  // value, so a missing member cannot pass as a match.
  EXPECT_EQ(WJsonValueToInt64(WJsonMember(files[0], L"saveFileSize"), -1), 300000);
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[0], L"fileURL"), ""),
            server.server->baseUrl() + "/files/docs/a.bin");
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[0], L"fileState"), ""), "complete");
  // A virtual file has no fileURL and carries isVirtualFile instead. The size of 42 stored above
  // appears as both the saved and the original size.
  EXPECT_EQ(WideToUtf8(WJsonToText(files[1])),
            R"({"rowID":"row-v","fileId":"v-1","boxId":"box-v","filePath":"/remote/v.txt","fileName":"v.txt",)"
            R"("saveFileSize":42,"origFileSize":42,"fileState":"complete","isFolder":false,"isVirtualFile":true})");

  // Nothing of the transfer is left in the store.
  EXPECT_FALSE(env.store->SelectTransferInfo("down-posted"));
  EXPECT_FALSE(HasFileNamed(env.data / "transferInfo", "down-posted"));
}

TEST_F(DownloadCallbackPostsTest, AttemptsEndAtTheFirst2xxAnswerAndAreFiveAtMost) {
  // A 199 is an interim answer: the client waits for the final one, which
  // never comes, until the request's time-out.
  WriteFile(env.data / "property.conf", R"({"logLevel":2,"socketTimeoutSecond":1})");
  // status is answered count times before the receiver changes to 200, and posts is the expected
  // number of attempts. With 500 and a count of 4, the fifth post gets the 200, giving 5; with a
  // count of 1 the second does, giving 2. A count of 99 outlasts the five attempts.
  struct Case {
    const char* name;
    int status, count;
    size_t posts;
  };
  const Case cases[] = {
      {"500 always", 500, 99, 5}, {"204", 204, 1, 1},     {"299", 299, 1, 1},
      {"199", 199, 99, 5},        {"300", 300, 99, 5},     {"500 four times then 200", 500, 4, 5},
      {"500 once then 200", 500, 1, 2},
  };
  // A 1xx or 204 answer carries no body.
  const auto bodyOf = [](int status) { return status / 100 == 1 || status == 204 ? "" : "busy"; };
  // Each case gets its own path and transfer id, such as /cb1 and attempts-1, so posts and log
  // files of different cases are not counted together.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/cb" + std::to_string(++n);
    const std::string id = "attempts-" + std::to_string(n);
    receiver.Script(path, c.status, c.count, bodyOf(c.status));
    const auto thread = Direct(id, "", R"(,"callbackURL":)" + JsonQuote(receiver.url(path)));
    ASSERT_TRUE(thread);
    // The result is true in all the cases, even when five attempts have failed: it does not tell
    // whether the post was accepted.
    EXPECT_TRUE(thread->CallbackTransferStart());
    EXPECT_EQ(receiver.Requests(path).size(), c.posts);
    const std::string log = ReadFilesEndingWith(LogRoot() / "VELOTRA" / id, "_VELOTRA_DEBUG.LOG");
    EXPECT_EQ(Occurrences(log, "Callback TransferStart\t" + receiver.url(path) + "\r\n"), c.posts) << log;
  }
  // Every event makes its own five attempts.
  receiver.Script("/each", 500, 99, "busy");
  const auto thread = Direct("each", "", R"(,"callbackURL":)" + JsonQuote(receiver.url("/each")));
  ASSERT_TRUE(thread);
  thread->CallbackTransferCancel(thread->GetFileInfoList());
  thread->CallbackTransferCompleted(thread->GetFileInfoList());
  const auto posts = receiver.Requests("/each");
  ASSERT_EQ(posts.size(), 10u);
  // Five cancel posts fill indexes 0 to 4 and five completed posts 5 to 9, so these two lines
  // check both sides of the border.
  EXPECT_NE(Document(posts[4]).find("\"transferCancel\""), std::string::npos);
  EXPECT_NE(Document(posts[5]).find("\"transferCompleted\""), std::string::npos);
  const std::string log = ReadFilesEndingWith(LogRoot() / "VELOTRA" / "each", "_VELOTRA_DEBUG.LOG");
  EXPECT_EQ(Occurrences(log, "Callback TransferCancel\t"), 5u);
  EXPECT_EQ(Occurrences(log, "Callback TransferCompleted\t"), 5u);
  EXPECT_EQ(Occurrences(log, "\r\n500\r\nbusy\r\n"), 10u) << log;
}

TEST_F(DownloadCallbackPostsTest, AFailedJobIsSavedItsLogQueuedAndItIsHandedToTheRetryScheduler) {
  const auto logs = CSendLogTransferManager::GetInstance();
  // The log queue is opened below this test's data folder before a job runs, so that the rows the
  // jobs add can be read back further down.
  logs->rootFolder = env.data.string();
  ASSERT_TRUE(logs->OpenLogDB());
  for (const bool withCallback : {true, false}) {
    SCOPED_TRACE(withCallback ? "with a callback URL" : "without a callback URL");
    const std::string id = withCallback ? "failed-posted" : "failed-quiet";
    // Nothing is written under this name in the served folder, so the download fails, and the
    // request sets the retry count to 0.
    const std::string missing =
        FileEntry("gone", server.server->baseUrl() + "/files/docs/" + id + "-missing.bin", "gone.bin", 1000);
    const auto info = ParsedDownload(
        id, Request(missing, R"(,"retryCount":0,"sendLogUrl":"http://logs.test/up","callbackURL":)" +
                                 JsonQuote(withCallback ? receiver.url("/" + id) : "")));
    ASSERT_TRUE(info);
    // Taken on the UTC clock before the run, for comparison with the stored time; a stamp from a
    // local clock running hours behind UTC would fall short of it.
    const auto before = boost::posix_time::microsec_clock::universal_time();
    RunToErase(info);

    const auto stored = env.store->SelectTransferInfo(id);
    ASSERT_TRUE(stored);
    ASSERT_FALSE(stored->lastTransferTime.is_not_a_date_time());
    EXPECT_GE(stored->lastTransferTime, before - boost::posix_time::seconds(1)) << "written on the UTC clock";
    // Polled for up to ten seconds, since the hand-over need not be finished at the moment the job
    // is erased.
    EXPECT_TRUE(WaitUntil([&] { return CRetryTransferManagerThread::GetInstance()->FindRetryTransfer(Utf8ToWide(id)) != nullptr; }, 10s));

    bool logged = false;
    std::string transferId;
    std::wstring url, path;
    int32_t count = -1;
    // Rows are read from 0 until the select fails. The second pass may still find the row of the
    // first, hence the filter on the transfer id.
    for (int32_t row = 0; logs->SelectLogInfo(row, transferId, url, path, count); ++row)
      if (transferId == id) {
        logged = true;
        EXPECT_EQ(WideToUtf8(url), "http://logs.test/up");
        EXPECT_NE(WideToUtf8(path).find(id), std::string::npos) << WideToUtf8(path);
      }
    EXPECT_TRUE(logged);
    const auto posts = receiver.Requests("/" + id);
    if (withCallback) {
      ASSERT_EQ(posts.size(), 2u);
      EXPECT_NE(Document(posts[1]).find("\"transferResult\":\"transferError\""), std::string::npos);
      EXPECT_NE(Document(posts[1]).find("\"fileState\":\"error\""), std::string::npos) << Document(posts[1]);
    }
  }
  // Counts posts on all paths together: the two come from the first pass, so the quiet job added
  // none.
  EXPECT_EQ(receiver.Requests().size(), 2u) << "no post without a callback URL";
}

TEST_F(DownloadCallbackPostsTest, OnlyACancelByCommandRemovesTheStoredRows) {
  for (const bool byCommand : {false, true}) {
    SCOPED_TRACE(byCommand ? "by command" : "not by command");
    const std::string id = byCommand ? "cancel-command" : "cancel-other";
    const auto thread = Direct(id, FileEntry("c", "http://127.0.0.1:9/c", "c.bin", 5), "");
    ASSERT_TRUE(thread);
    // Writes the transfer's own row, which the check after the cancel looks up; without it the row
    // would be missing in both passes.
    thread->SaveTransferInfo();
    ASSERT_EQ(thread->GetStoredFileCount(), 1);
    // The stop has to come before the callback, because CallbackTransferCancel is the step that
    // removes the rows or leaves them.
    if (byCommand) thread->StopTransfer(false, true);
    thread->CallbackTransferCancel(thread->GetFileInfoList());
    EXPECT_EQ(static_cast<bool>(env.store->SelectTransferInfo(id)), !byCommand);
    EXPECT_EQ(HasFileNamed(env.data / "transferInfo", id), !byCommand);
  }
}

TEST_F(DownloadCallbackPostsTest, EveryCallbackBodyGivesAValidDocument) {
  struct Case {
    const char* body;
    const char* custom;
    const char* expected;
  };
  // A body that is not a JSON object adds nothing, whether it is an array, a number, empty or
  // broken. Inside custom, values that are not strings become text: 5 turns into "5" and a nested
  // object into its JSON text. A custom that is itself an array is left out.
  const Case cases[] = {
      {R"({"a":"1"})", "", R"({"a":"1","transferResult":"transferStart","transferId":"bodies"})"},
      {"[1,2]", "", R"({"transferResult":"transferStart","transferId":"bodies"})"},
      {"7", "", R"({"transferResult":"transferStart","transferId":"bodies"})"},
      {"", "", R"({"transferResult":"transferStart","transferId":"bodies"})"},
      {"{not json", "", R"({"transferResult":"transferStart","transferId":"bodies"})"},
      {"", R"(,"custom":{"n":5,"s":"t","o":{"x":[1]}})",
       R"({"transferResult":"transferStart","transferId":"bodies","custom":{"n":"5","s":"t","o":"{\"x\":[1]}"}})"},
      {"", R"(,"custom":[1])", R"({"transferResult":"transferStart","transferId":"bodies"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + std::string(" ") + c.custom);
    // Quoting the body keeps the request itself valid even for "{not json", so the job is built
    // and the bad text is met when the document is made.
    const auto thread = Direct("bodies", "", R"(,"callbackRequestBody":)" + JsonQuote(c.body) + c.custom);
    ASSERT_TRUE(thread);
    const std::string text = WideToUtf8(thread->MakeTransferResult(L"transferStart", thread->GetFileInfoList(), false));
    EXPECT_EQ(text, c.expected);
    EXPECT_TRUE(Parsed(text).IsObject());
  }
}

// Past one page of a thousand: a full page, then the part page that ends
// the reading.
TEST_F(DownloadCallbackPostsTest, FileResultReadsStoredFilesInPagesOfAThousand) {
  constexpr int kFiles = 1200;
  std::string files;
  for (int i = 0; i < kFiles; ++i)
    files += (i ? "," : "") + FileEntry("p" + std::to_string(i), "http://127.0.0.1:9/p", "p" + std::to_string(i), 1);
  const auto thread = Direct<PagedThread>("paged", files, R"(,"postData":{"job":"j"})");
  ASSERT_TRUE(thread);
  ASSERT_EQ(thread->GetStoredFileCount(), kFiles);
  const WJsonDocument result = Parsed(WideToUtf8(thread->MakeFileResult()));
  ASSERT_TRUE(result.IsArray());
  ASSERT_EQ(result.Size(), static_cast<unsigned>(kFiles));
  // 1200 files give a page of 1000 at offset 0 and one of 200 at offset 1000. The short page ends
  // the reading, so no third, empty read is recorded.
  EXPECT_EQ(thread->Pages(), (std::vector<std::pair<int, int>>{{0, 1000}, {1000, kFiles - 1000}}));
  EXPECT_EQ(WJsonValueToString(WJsonMember(result[0], L"fileId"), ""), "p0");
  EXPECT_EQ(WJsonValueToString(WJsonMember(result[kFiles - 1], L"fileId"), ""), "p" + std::to_string(kFiles - 1));
  // The request's postData is copied into the entries of the files, and the last one is checked to
  // cover the second page too.
  EXPECT_EQ(WJsonValueToString(WJsonMember(result[kFiles - 1], L"job"), ""), "j");
}

TEST_F(DownloadCallbackPostsTest, FileResultStatesAndErrorTextsOfTheRunningJob) {
  // The order matters: the results are checked by index, 0 for passed, 1 for failed and 2 for
  // waiting.
  const std::string files = FileEntry("passed", "http://127.0.0.1:9/a", "a.bin", 3) + "," +
                            FileEntry("failed", "http://127.0.0.1:9/b", "b.bin", 4) + "," +
                            FileEntry("waiting", "http://127.0.0.1:9/c", "c.bin", 5);
  for (const bool useDb : {true, false}) {
    SCOPED_TRACE(useDb ? "stored rows" : "in-memory list");
    const auto thread =
        Direct<PagedThread>(useDb ? "states-db" : "states-plain", files, R"(,"postData":{"z":"1","a":"2"})", useDb);
    ASSERT_TRUE(thread);
    const auto list = thread->GetFileInfoList();
    // The cast gives null both for an id that is not found and for a record of another type, so
    // the assertion below covers the two.
    const auto passed = boost::dynamic_pointer_cast<CTransferFileInfo>(list->FindFileInfo("passed"));
    const auto failed = boost::dynamic_pointer_cast<CTransferFileInfo>(list->FindFileInfo("failed"));
    ASSERT_TRUE(passed && failed);
    passed->SetTransferPass(true);
    failed->SetTransferError(true);
    // The stored rows carry the states, but not the error texts: they come
    // only from the running job's own record.
    ASSERT_TRUE(thread->SaveTransferFileInfo(passed));
    ASSERT_TRUE(thread->SaveTransferFileInfo(failed));
    // Set after the rows are saved, so in the stored pass these texts can reach the result just
    // through the in-memory record.
    failed->SetErrorTexts(L"E42", L"disk full", L"Write");
    failed->SetPostDataMap({{L"fp", L"x"}});

    const WJsonDocument result = Parsed(WideToUtf8(thread->MakeFileResult()));
    ASSERT_TRUE(result.IsArray());
    ASSERT_EQ(result.Size(), 3u);
    EXPECT_EQ(thread->Pages().empty(), !useDb) << "the store is read only when the job keeps its files there";
    // The request gives z before a, yet the entry lists a before z: the postData members are
    // written in key order, after the file's own. A file without an error has no error members at
    // all.
    EXPECT_EQ(MemberNames(result[0]), (std::vector<std::string>{"fileName", "downloadFileName", "downloadFilePath",
                                                                "fileSize", "subFolder", "fileId", "fileState", "a",
                                                                "z"}));
    // The store keeps no pass flag: only the in-memory record knows it.
    if (!useDb) {
      EXPECT_EQ(WJsonValueToString(WJsonMember(result[0], L"fileState"), ""), "pass");
    }
    EXPECT_EQ(WJsonValueToString(WJsonMember(result[1], L"fileState"), ""), "error");
    EXPECT_EQ(WJsonValueToString(WJsonMember(result[1], L"errorCode"), ""), "E42");
    EXPECT_EQ(WJsonValueToString(WJsonMember(result[1], L"errorMessage"), ""), "disk full");
    EXPECT_EQ(WJsonValueToString(WJsonMember(result[1], L"errorTitle"), ""), "Write");
    EXPECT_EQ(WJsonValueToString(WJsonMember(result[2], L"fileState"), ""), "wait");
    // WJsonMember gives a null value for a name that is absent, so this checks that a waiting file
    // has no errorCode.
    EXPECT_TRUE(WJsonMember(result[2], L"errorCode").IsNull());

    // The last argument asks for the files array; the start documents built with false above have
    // none.
    const WJsonDocument document =
        Parsed(WideToUtf8(thread->MakeTransferResult(L"transferCancel", list, true)));
    const WJsonValue& listed = WJsonMember(document, L"files");
    ASSERT_TRUE(listed.IsArray());
    ASSERT_EQ(listed.Size(), 3u);
    // Holds in both passes: the same in-memory record that gives "pass" in the file result is
    // reported as "wait" here.
    EXPECT_EQ(WJsonValueToString(WJsonMember(listed[0], L"fileState"), ""), "wait") << "no pass state in a callback";
    EXPECT_EQ(WJsonValueToString(WJsonMember(listed[1], L"fileState"), ""), "error");
  }
}

}  // namespace
