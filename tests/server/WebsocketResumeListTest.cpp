// The resume list and file questions of the local WebSocket server with the
// real state store and the velotray stand-in as the user's tray: what a
// site's page reads of its last unfinished transfer and which files
// changed, another site's list, removal, a "/webpage" request already
// waiting under the id, a stop during the file check, and the file
// questions the service answers without its tray.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>

#include <rapidjson/document.h>

#include "server/MongooseServer.h"
#include "server/WebsocketServer.h"
#include "store/TransferInfoDBManager.h"
#include "tests/server/MemoryConnection.h"
#include "tests/server/RawHttpClient.h"
#include "tests/server/ResumeStoreFixture.h"
#include "tests/server/WebsocketTestClient.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/tray/TrayFixture.h"
#include "tray/WebsocketTrayClient.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velo::test::JsonQuote;
using velo::test::kTrayFixturePageOrigin;
using velo::test::WaitFor;
using velo::test::WebsocketTestClient;

namespace {

// The site that most messages name. Rows are stored and asked for under this same string, so both
// sides have to keep the path; the listed origin is only its beginning.
const std::string kDomain = std::string(kTrayFixturePageOrigin) + "/app/upload.html";
const std::string kOtherDomain = "https://other.test/app";

class WebsocketResumeList : public velo::test::ResumeStoreFixture {
 protected:
  // The base fixture comes first because the configuration is written under its root. A fatal
  // assertion inside it leaves only that function, hence the explicit check before a server is
  // started on a half-made scene.
  void SetUp() override {
    ResumeStoreFixture::SetUp();
    if (HasFatalFailure()) return;
    const fs::path conf = root_.path() / "ws-server.conf";
    // Port 0 lets the system choose a free port; Open reads the chosen one from the server
    // afterwards. The page's origin is the only one listed.
    velo::test::WriteFile(conf, std::string(R"({"websocket_server_port":0,"allowed_origins":[")") +
                                    kTrayFixturePageOrigin + "\"]}");
    const auto server = CWebsocketServer::GetInstance();
    server->Start(conf.string());
    ASSERT_TRUE(server->Listening());
    page_ = Open(true);
    ASSERT_TRUE(page_->Open()) << page_->UpgradeError();
  }
  // Undone in the reverse order of SetUp: the page's connection goes first, then the server, and
  // the store and tray they rely on last.
  void TearDown() override {
    page_.reset();
    CWebsocketServer::ReleaseInstance();
    ResumeStoreFixture::TearDown();
  }

  // A page of the listed origin, or a local program (no Origin).
  static std::unique_ptr<WebsocketTestClient> Open(bool page) {
    WebsocketTestClient::Headers headers;
    if (page) headers.emplace_back("Origin", kTrayFixturePageOrigin);
    return std::make_unique<WebsocketTestClient>(CWebsocketServer::GetInstance()->port, false, headers);
  }
  // The arguments are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
  // isUpload goes out as a bare true or false, not as a string.
  static std::string GetMessage(const std::string& uuid, const std::string& resumeId, bool isUpload,
                                const std::string& domain = kDomain) {
    return R"({"action":"getResumeListInfo","uuid":")" + uuid + R"(","domain":")" + domain + R"(","resumeId":")" +
           resumeId + R"(","isUpload":)" + (isUpload ? "true" : "false") + "}";
  }
  // Sends one message and takes the next answer on the same connection, waiting up to 20 seconds.
  // It fits only messages that are answered, one at a time. Without a client the fixture's page
  // asks. "<not sent>" equals no expected answer, so a failed send shows up in the comparison of
  // the caller.
  std::string Ask(const std::string& message, WebsocketTestClient* client = nullptr) {
    WebsocketTestClient& to = client != nullptr ? *client : *page_;
    if (!to.Send(message)) return "<not sent>";
    return to.Next(20s);
  }
  // The whole failure answer as text. Tests compare it exactly, so the order of the keys counts
  // and a stray "value" would fail them.
  static std::string Failed(const std::string& uuid, const std::string& action) {
    return R"({"uuid":")" + uuid + R"(","action":")" + action + R"(","result":{"success":false}})";
  }
  static std::string Succeeded(const std::string& uuid, const std::string& action) {
    return R"({"uuid":")" + uuid + R"(","action":")" + action + R"(","result":{"success":true}})";
  }
  // The resume text of {"result":{"success":true,"value":{"param":"<text>"}}}.
  static std::string ResumeText(const std::string& answer) {
    // An answer of another shape comes back whole in angle brackets: it can match no expected
    // resume text, and the failing comparison then prints what really arrived.
    rapidjson::Document d;
    d.Parse(answer.c_str());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("result") || !d["result"].HasMember("value") ||
        !d["result"]["value"].IsObject() || !d["result"]["value"].HasMember("param"))
      return "<" + answer + ">";
    return d["result"]["value"]["param"].GetString();
  }
  // Picks the tray's requests by searching their raw text for the action, so it depends on the
  // pair being written without blanks around the colon.
  std::vector<std::string> TrayRequestsOf(const std::string& action) const {
    std::vector<std::string> found;
    for (const std::string& text : RequestTexts())
      if (text.find("\"action\":\"" + action + "\"") != std::string::npos) found.push_back(text);
    return found;
  }

  // Kept as a pointer so that TearDown can close the connection before the server is released.
  std::unique_ptr<WebsocketTestClient> page_;
};

// Three entries take three ways: kept.txt has the 5 bytes the row states, the folder passes
// although 99 is no size of it, and gone.txt does not exist, so the tray decides. Its "false" sets
// isRemove on that entry alone, and one such entry is enough to make isChangeFile true for the
// whole row.
TEST_F(WebsocketResumeList, AnUploadRowMarksTheFilesThatChangedAndAFolderCountsAsUnchanged) {
  const fs::path kept = data_ / "kept.txt", gone = data_ / "gone.txt", folder = data_ / "folder";
  velo::test::WriteFile(kept, "12345");
  fs::create_directories(folder);
  const std::wstring list = L"[{\"filePath\":\"" + kept.wstring() + L"\",\"fileSize\":5},{\"filePath\":\"" +
                            folder.wstring() + L"\",\"fileSize\":99},{\"filePath\":\"" + gone.wstring() +
                            L"\",\"fileSize\":7}]";
  ASSERT_TRUE(store_->UpsertDomainInfo(kDomain, "t-up", list, "R1", wuser_, true));
  WriteScript(R"("actions":{"sameFile":{"payload":"{\"value\":false}"}})");
  // The list travels as a string inside the resume text, which is itself a string in the answer.
  // ResumeText takes off the outer layer, so one level of escaped quotes is left to compare.
  EXPECT_EQ(ResumeText(Ask(GetMessage("q1", "R1", true))),
            "{\"transferId\":\"t-up\",\"resumeId\":\"R1\",\"files\":\"[{\\\"filePath\\\":\\\"" + kept.string() +
                "\\\",\\\"fileSize\\\":5,\\\"isRemove\\\":false},{\\\"filePath\\\":\\\"" + folder.string() +
                "\\\",\\\"fileSize\\\":99,\\\"isRemove\\\":false},{\\\"filePath\\\":\\\"" + gone.string() +
                "\\\",\\\"fileSize\\\":7,\\\"isRemove\\\":true}]\",\"isChangeFile\":true}");
  // Only the file the service cannot see was asked of the tray.
  ASSERT_TRUE(WaitRequest(R"({"action":"sameFile","filePath":")" + gone.string() +
                          R"(","fileSize":7,"userId":"","password":""})"));
  EXPECT_EQ(TrayRequestsOf("sameFile").size(), 1u);

  // Seven bytes now match the stored fileSize of 7. The tray would still say false, so an
  // unchanged result shows that the service's own look at the file decided.
  velo::test::WriteFile(gone, "1234567");
  EXPECT_NE(ResumeText(Ask(GetMessage("q2", "R1", true))).find("\"isChangeFile\":false"), std::string::npos);
  // The row is kept under "R1"; an empty resume id does not stand for any id and finds nothing.
  EXPECT_EQ(Ask(GetMessage("q3", "", true)), Failed("q3", "getResumeListInfo")) << "another resume id";
}

// A download row gets no isRemove marks and no isChangeFile, and its resumeId is left out when it
// is empty. The page is held to its own site by its origin, while a client without an Origin may
// name any site.
TEST_F(WebsocketResumeList, ADownloadRowIsAnsweredAsStoredAndOnlyToItsOwnSite) {
  // The accented letter checks the way from the wide string in the store to the answer: U+00E9 has
  // to arrive as the two UTF-8 bytes C3 A9.
  ASSERT_TRUE(store_->UpsertDomainInfo(kDomain, "t-down", L"[{\"name\":\"caf\u00e9\"}]", "", wuser_, false));
  ASSERT_TRUE(store_->UpsertDomainInfo(kOtherDomain, "t-other", L"[]", "", wuser_, false));
  auto local = Open(false);
  ASSERT_TRUE(local->Open()) << local->UpgradeError();
  // The cases run in this order against one store and build on each other: the refused removal
  // comes before the allowed one, and the last two look at what that left behind.
  const struct {
    const char* why;
    std::string message;
    bool page;
    std::string answer;  // the resume text, or the whole failure answer
  } cases[] = {
      {"a download row, no resumeId asked", GetMessage("q1", "", false), true,
       "{\"transferId\":\"t-down\",\"files\":\"[{\\\"name\\\":\\\"caf\xc3\xa9\\\"}]\"}"},
      {"nothing stored for the other direction", GetMessage("q2", "", true), true, Failed("q2", "getResumeListInfo")},
      {"no uuid", R"({"action":"getResumeListInfo","domain":")" + kDomain + "\"}", true,
       Failed("", "getResumeListInfo")},
      {"another site's list", GetMessage("q3", "", false, kOtherDomain), true, Failed("q3", "getResumeListInfo")},
      {"a local program may read any site's", GetMessage("q4", "", false, kOtherDomain), false,
       "{\"transferId\":\"t-other\",\"files\":\"[]\"}"},
      {"another site's page cannot drop a list",
       R"({"action":"removeResumeListInfo","uuid":"r","domain":")" + kOtherDomain + "\"}", true,
       Failed("r", "removeResumeListInfo")},
      {"the site's own page can", R"({"action":"removeResumeListInfo","uuid":"r","domain":")" + kDomain + "\"}",
       true, Succeeded("r", "removeResumeListInfo")},
      {"the removed row is gone", GetMessage("q5", "", false), true, Failed("q5", "getResumeListInfo")},
      {"the other site's row stays", GetMessage("q6", "", false, kOtherDomain), false,
       "{\"transferId\":\"t-other\",\"files\":\"[]\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string answer = Ask(c.message, c.page ? page_.get() : local.get());
    // Whole failure and success envelopes begin with {"uuid", resume texts with {"transferId", so
    // the beginning of the expected text chooses what is compared. rfind with position 0 is a test
    // for that beginning only.
    if (c.answer.rfind("{\"uuid\"", 0) == 0)
      EXPECT_EQ(answer, c.answer);
    else
      EXPECT_EQ(ResumeText(answer), c.answer);
  }
}

// The page's bare host names its own site, as its whole origin does; a row
// an earlier version kept under the bare host itself is still found there.
TEST_F(WebsocketResumeList, ABareHostNamesThePagesOwnSite) {
  // Stored under the origin alone, without a path, with an empty resume id. This is the row the
  // bare host, the host with port and the whole origin should all reach.
  ASSERT_TRUE(store_->UpsertDomainInfo(kTrayFixturePageOrigin, "t-site", L"[]", "", wuser_, false));
  // The differing resume id tells the two rows apart: "page.test" with an empty id gives t-site,
  // the same name with "R2" gives t-bare.
  ASSERT_TRUE(store_->UpsertDomainInfo("page.test", "t-bare", L"[]", "R2", wuser_, false));
  // Order matters here too: the removal names only the bare host, and the case after it asks by
  // the whole origin to show that the origin's row went with it.
  const struct {
    const char* why;
    std::string message;
    std::string answer;  // the resume text, or the whole failure answer
  } cases[] = {
      {"the bare host", GetMessage("b1", "", false, "page.test"), "{\"transferId\":\"t-site\",\"files\":\"[]\"}"},
      {"the host and port", GetMessage("b2", "", false, "page.test:8000"),
       "{\"transferId\":\"t-site\",\"files\":\"[]\"}"},
      {"the whole origin", GetMessage("b3", "", false, kTrayFixturePageOrigin),
       "{\"transferId\":\"t-site\",\"files\":\"[]\"}"},
      {"another host", GetMessage("b4", "", false, "other.test"), Failed("b4", "getResumeListInfo")},
      {"another scheme", GetMessage("b5", "", false, "https://page.test:8000"), Failed("b5", "getResumeListInfo")},
      {"kept under the bare host before", GetMessage("b6", "R2", false, "page.test"),
       "{\"transferId\":\"t-bare\",\"resumeId\":\"R2\",\"files\":\"[]\"}"},
      {"dropped by the bare host", R"({"action":"removeResumeListInfo","uuid":"r","domain":"page.test"})",
       Succeeded("r", "removeResumeListInfo")},
      {"gone from the origin", GetMessage("b7", "", false, kTrayFixturePageOrigin), Failed("b7", "getResumeListInfo")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string answer = Ask(c.message);
    // The same choice as in the test above: a whole envelope is compared as it is, anything else
    // by its resume text.
    if (c.answer.rfind("{\"uuid\"", 0) == 0)
      EXPECT_EQ(answer, c.answer);
    else
      EXPECT_EQ(ResumeText(answer), c.answer);
  }
}

// The HTTP request and the WebSocket message share the id "same". While the first is waiting for
// the tray, the second must be turned down without disturbing it.
TEST_F(WebsocketResumeList, AnIdThatAPageRequestWaitsUnderFailsAtOnce) {
  // Never created, so the service cannot settle the check by itself and has to ask the tray, which
  // is what keeps the request waiting.
  const fs::path gone = data_ / "gone.txt";
  ASSERT_TRUE(store_->UpsertDomainInfo(
      kDomain, "t-up", L"[{\"filePath\":\"" + gone.wstring() + L"\",\"fileSize\":7}]", "", wuser_, true));
  // The delay of 1.5 seconds is the window in which the second request has to arrive.
  WriteScript(R"("actions":{"sameFile":{"payload":"{\"value\":true}","delayMs":1500}})");
  // Exchange blocks until the answer is there, so it runs on a thread of its own while the test
  // goes on with the WebSocket page.
  auto http = std::async(std::launch::async, [] {
    const std::string param = GetMessage("same", "", true);
    const std::string body = velo::test::FormBody({{"_action", "getResumeListInfo"}, {"_param", param}});
    velo::test::RawHttpClient client(httpPort_);
    return client.Exchange("POST /webpage HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " +
                           std::string(kTrayFixturePageOrigin) +
                           "\r\nContent-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  // A sameFile request at the tray proves that the HTTP request is already waiting under its id.
  // Asking earlier could let the WebSocket message take the id first.
  ASSERT_TRUE(WaitFor([&] { return !TrayRequestsOf("sameFile").empty(); }, 10000));
  EXPECT_EQ(Ask(GetMessage("same", "", true)), Failed("same", "getResumeListInfo"));
  // A bounded wait, as get() alone would block for as long as the exchange does.
  ASSERT_EQ(http.wait_for(20s), std::future_status::ready);
  EXPECT_NE(http.get().find("t-up"), std::string::npos) << "the page request is answered as usual";
  // Once that answer is out the id is free again.
  EXPECT_NE(ResumeText(Ask(GetMessage("same", "", true))).find("\"transferId\":\"t-up\""), std::string::npos);
}

// Neither file exists, so each would need its own question to the tray. The stop falls into the
// first one, and the check has to end there with a failure, although the tray answers true for
// that file.
TEST_F(WebsocketResumeList, AStopDuringTheFileCheckAnswersFalse) {
  const fs::path a = data_ / "a.txt", b = data_ / "b.txt";
  ASSERT_TRUE(store_->UpsertDomainInfo(kDomain, "t-up",
                                       L"[{\"filePath\":\"" + a.wstring() + L"\",\"fileSize\":1},{\"filePath\":\"" +
                                           b.wstring() + L"\",\"fileSize\":2}]",
                                       "", wuser_, true));
  WriteScript(R"("actions":{"sameFile":{"payload":"{\"value\":true}","delayMs":1000}})");
  // Sent without waiting for the answer, unlike Ask, because the flag has to be set while the
  // check is still running.
  ASSERT_TRUE(page_->Send(GetMessage("s1", "", true)));
  ASSERT_TRUE(WaitFor([&] { return !TrayRequestsOf("sameFile").empty(); }, 10000));
  // The service's stop sets the local HTTP server's flag first.
  const auto server = CMongooseServer::CurrentInstance();
  ASSERT_TRUE(server);
  // Only the flag is set, the servers keep running; a real stop could close the connection on
  // which the answer is expected.
  server->stopping = true;
  const std::string answer = page_->Next(20s);
  // Taken back as soon as the answer is in hand, so that TearDown finds the server in its usual
  // state.
  server->stopping = false;
  EXPECT_EQ(answer, Failed("s1", "getResumeListInfo"));
  EXPECT_EQ(TrayRequestsOf("sameFile").size(), 1u) << "the second file was not checked";
}

TEST_F(WebsocketResumeList, FileQuestionsTheServiceCanAnswerAskNoTray) {
  const fs::path png = data_ / "p.png", text = data_ / "t.txt", folder = data_ / "f";
  // The length is given because the text holds zero bytes, at the first of which a plain C string
  // would end. The 16 bytes are the 8 of the PNG signature, a 4-byte chunk length and the name
  // IHDR.
  velo::test::WriteFile(png, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  velo::test::WriteFile(text, "plain text here");
  fs::create_directories(folder);
  // The tray would say yes to every openFolder, so a failure in the cases below can only be the
  // service's own answer.
  WriteScript(R"("actions":{"openFolder":{"payload":"true"}})");
  const struct {
    std::string message;
    std::string answer;
  } cases[] = {
      {R"({"action":"checkImageFile","uuid":"c","path":)" + JsonQuote(png.string()) + "}",
       Succeeded("c", "checkImageFile")},
      {R"({"action":"existPath","uuid":"e","path":)" + JsonQuote(text.string()) + "}", Succeeded("e", "existPath")},
      {R"({"action":"existPath","uuid":"e","path":)" + JsonQuote(folder.string()) + "}", Succeeded("e", "existPath")},
      {R"({"action":"openFolder","uuid":"o","folderPath":)" + JsonQuote((data_ / "none").string()) + "}",
       Failed("o", "openFolder")},
      {R"({"action":"openFolder","uuid":"o","folderPath":)" + JsonQuote(text.string()) + "}",
       Failed("o", "openFolder")},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(c.message), c.answer) << c.message;
  // The message after << is evaluated only when the expectation fails, so front() is never called
  // on an empty list.
  EXPECT_TRUE(RequestTexts().empty()) << RequestTexts().front();
  // An existing folder is opened by the tray.
  EXPECT_EQ(Ask(R"({"action":"openFolder","uuid":"o","folderPath":)" + JsonQuote(folder.string()) + "}"),
            Succeeded("o", "openFolder"));
  // Counted over the whole test: the missing folder and the plain file above added no request.
  EXPECT_EQ(TrayRequestsOf("openFolder").size(), 1u);
}

}  // namespace
