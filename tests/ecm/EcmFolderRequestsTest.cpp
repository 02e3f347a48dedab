// The ECM folder requests of the upload manager (folder creation and the
// authority setting) against the fake ECM server: the requests as sent, the
// created-folder set, the answers that fail, redirects and transport
// failures while the job ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "ecm/EcmPaths.h"
#include "request/VeloCURL.h"
#include "tests/ecm/EcmTestSupport.h"

namespace {

using namespace velo::test;
using velo::testkit::EcmRequest;
using velo::testkit::FakeEcmServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests call CreateFolder or GetAuthSetting on an upload manager and compare three things: the
// returned bool, the requests the fake server recorded, and the job's logs. SetUp starts a server
// in a temporary folder and points the job's options at it, with server paths below /docs/team.
// The manager is built at the first Manager() call, so a test sets its options before that. Fault
// scripts passed to SetFaults decide how the server answers. Tests that need another kind of
// server build their own server and job instead of using the fixture.
class EcmFolderRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = StartEcmServer(dir.path());
    job.UseServer(*server);
    job.options->rootPath = L"/docs/";
    job.options->subDir = L"team";
  }
  // The assertion leaves only this helper, so after a rejected script the calling test is marked
  // failed but goes on. The loops below rely on a later script taking over from the one before,
  // whose rules may have no count limit.
  void SetFaults(const std::string& json) {
    std::string error;
    ASSERT_TRUE(server->SetFaults(json, error)) << error;
  }

  // Members are destroyed in reverse order: the server first, then the job, and this folder last,
  // so it outlives the server that keeps its store and log in it.
  TempDir dir;
  EcmJob job{"ecm-folders"};
  std::unique_ptr<FakeEcmServer> server;
};

// Parts are joined by one slash whichever side already brings a separator: "/docs/", "team\" and
// "a" give "/docs/team/a". An empty part adds no slash, so with root and sub-folder both empty the
// result stays relative, "a/b".
TEST(EcmPathsTest, ServerPathsJoinRootSubFolderAndFolderInSlashForm) {
  struct Case {
    const wchar_t *root, *subDir, *folder, *expected;
  } cases[] = {
      {L"/docs/", L"team", L"a\\b", L"/docs/team/a/b"},
      {L"/docs", L"team", L"a\\b", L"/docs/team/a/b"},
      {L"/docs/", L"", L"a", L"/docs/a"},
      {L"", L"", L"a\\b", L"a/b"},
      {L"/docs/", L"team\\", L"a", L"/docs/team/a"},
      {L"/docs/", L"\\team", L"\\a", L"/docs/team/a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EcmServerPath(c.root, c.subDir, c.folder), c.expected)
        << WideToUtf8(c.root) << " + " << WideToUtf8(c.subDir) << " + " << WideToUtf8(c.folder);
}

// One CreateFolder call makes two requests: regfol creates the folder and answers its ID, then
// authSetting sends that ID back. The local form "a\b" reaches the server as "/docs/team/a/b".
TEST_F(EcmFolderRequestsTest, CreatesTheFolderThenItsAuthorityOnceAndRemembersIt) {
  // Entries of postDataMap go out as form fields of their own, expected below after the four fixed
  // ones.
  job.options->postDataMap = {{L"extra", L"1"}};
  ASSERT_TRUE(job.Manager().CreateFolder(L"a\\b"));

  const auto folders = server->Requests("regfol");
  ASSERT_EQ(folders.size(), 1u);
  // FieldNames keeps the order of arrival, so this fixes the order of the fields as well as their
  // names.
  EXPECT_EQ(FieldNames(folders[0]), (std::vector<std::string>{"user", "userId", "path", "url", "extra"}));
  EXPECT_EQ(folders[0].Field("user"), "alice");
  EXPECT_EQ(folders[0].Field("userId"), "alice");
  EXPECT_EQ(folders[0].Field("path"), "/docs/team/a/b");
  EXPECT_EQ(folders[0].Field("url"), server->RegfolUrl());
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(folders[0].Header("Accept").rfind("image/gif, image/x-xbitmap", 0), 0u);
  EXPECT_EQ(folders[0].Header("Cache-Control"), "no-cache");

  // The ID comes from the server's own table, which ties the authority body checked below to the
  // folder just made.
  const std::string id = server->FolderId("/docs/team/a/b");
  ASSERT_FALSE(id.empty());
  const auto authorities = server->Requests("authSetting");
  ASSERT_EQ(authorities.size(), 1u);
  // Comparing the whole text fixes the key order and the absence of blanks, not just the values.
  EXPECT_EQ(authorities[0].body, R"({"actType":"C","folderId":")" + id + R"(","userId":"alice"})");
  EXPECT_TRUE(authorities[0].fields.empty()) << "the JSON text is the whole body, not a form";
  EXPECT_EQ(authorities[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(fs::is_directory(dir.path() / "store" / "docs" / "team" / "a" / "b"));
  // The created-folder set is asked by the full server path, not by the local path given to
  // CreateFolder.
  EXPECT_TRUE(job.Manager().IsFolderCreated(L"/docs/team/a/b"));

  // Asked again: nothing goes out. An empty path never does.
  EXPECT_TRUE(job.Manager().CreateFolder(L"a\\b"));
  EXPECT_TRUE(job.Manager().CreateFolder(L""));
  // The count covers every action: the two are the regfol and the authSetting of the first call.
  EXPECT_EQ(server->RequestCount(), 2u);

  const std::string basic = job.Log("BASIC");
  EXPECT_NE(basic.find("CreateFolder\ta\\b - Upload\r\n"), std::string::npos) << basic;
  EXPECT_NE(basic.find("GetAuthSetting\t" + id + "\r\n"), std::string::npos) << basic;
  const std::string http = job.Log("HTTP");
  EXPECT_NE(http.find("CreateFolder\r\n\r\n"), std::string::npos) << http;
  EXPECT_NE(http.find("GetAuthSetting\r\n\r\n"), std::string::npos) << http;
  EXPECT_NE(http.find("Content-Type:  application/json"), std::string::npos)
      << "the declared type keeps its leading blank\n"
      << http;
}

TEST_F(EcmFolderRequestsTest, AFailedAuthorityLeavesTheFolderUnremembered) {
  // The rule hits only the first authSetting request, so the retry below passes under the same
  // script.
  SetFaults(R"({"rules":[{"action":"authSetting","nth":1,"status":500,"body":"down"}]})");
  EXPECT_FALSE(job.Manager().CreateFolder(L"a"));
  EXPECT_FALSE(job.Manager().IsFolderCreated(L"/docs/team/a"));
  // The next call asks the server again, and this time both steps pass.
  EXPECT_TRUE(job.Manager().CreateFolder(L"a"));
  // The retry repeats both steps, although the server already has the folder from the first try.
  // This works because the server answers an existing folder with its ID.
  EXPECT_EQ(server->Requests("regfol").size(), 2u);
  EXPECT_EQ(server->Requests("authSetting").size(), 2u);
  EXPECT_TRUE(job.Manager().IsFolderCreated(L"/docs/team/a"));
}

TEST(EcmFolderIdTest, AnIntegerFolderIdIsSentAsText) {
  TempDir dir;
  auto server = StartEcmServer(dir.path(), true);
  EcmJob job("ecm-integer");
  job.UseServer(*server);
  job.options->rootPath = L"/ids";
  ASSERT_TRUE(job.Manager().CreateFolder(L"x"));
  const auto authorities = server->Requests("authSetting");
  ASSERT_EQ(authorities.size(), 1u);
  // Makes sure the server really sent an unquoted number; otherwise the quoted "1001" below would
  // prove nothing about the conversion.
  EXPECT_NE(server->Requests("regfol")[0].answer.find("\"folderId\":1001"), std::string::npos);
  EXPECT_EQ(authorities[0].body, R"({"actType":"C","folderId":"1001","userId":"alice"})");
}

// Answers of the folder request that fail it before any authority request.
TEST_F(EcmFolderRequestsTest, FolderAnswersThatFailWithoutAnAuthorityRequest) {
  // The rule text is spliced into a fault rule right after its action. The last case pairs a body
  // that would pass, ID included, with status 503, so the HTTP status alone must fail it.
  struct Case {
    const char* name;
    const char* rule;
  } cases[] = {
      {"SUCCESS without data", R"("status":200,"body":"{\"status\":\"SUCCESS\"}")"},
      {"empty folderId", R"("tags":{"folderId":""})"},
      {"folderId null", R"("status":200,"body":"{\"status\":\"SUCCESS\",\"data\":{\"folderId\":null}}")"},
      {"a failure status", R"("customErrorCode":7,"customMsg":"no right")"},
      {"not JSON", R"("status":200,"body":"<html>oops</html>")"},
      {"an HTTP error", R"("status":503,"body":"{\"status\":\"SUCCESS\",\"data\":{\"folderId\":\"F9\"}}")"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SetFaults(std::string(R"({"rules":[{"action":"regfol",)") + c.rule + "}]}");
    // A fresh path for each case, case1 to case6, so no result can come from an earlier case's
    // folder.
    const std::wstring path = L"case" + std::to_wstring(++n);
    EXPECT_FALSE(job.Manager().CreateFolder(path)) << c.name;
    EXPECT_TRUE(server->Requests("authSetting").empty()) << c.name;
    EXPECT_FALSE(job.Manager().IsFolderCreated(L"/docs/team/" + path)) << c.name;
  }
  // One regfol request per case: an answer that fails is not tried again.
  EXPECT_EQ(server->Requests("regfol").size(), std::size(cases));
  EXPECT_EQ(job.Log("BASIC").find("CreateFolder Failed"), std::string::npos)
      << "an answer that fails is no transport failure";
}

TEST_F(EcmFolderRequestsTest, AuthorityAnswersThatFail) {
  // The first answer says SUCCESS on the outside but has no data, so the outer status alone is not
  // enough for GetAuthSetting.
  const char* rules[] = {
      R"("status":200,"body":"{\"status\":\"SUCCESS\"}")",
      R"("tags":{"status":"FAIL"})",
      R"("status":200,"body":"not json")",
      R"("status":404,"body":"{}")",
  };
  for (const char* rule : rules) {
    SetFaults(std::string(R"({"rules":[{"action":"authSetting",)") + rule + "}]}");
    EXPECT_FALSE(job.Manager().GetAuthSetting("C", "F1")) << rule;
  }
  // From here the server's own answers decide: an ID it handed out passes, an unknown one does
  // not.
  server->ClearFaults();
  ASSERT_TRUE(job.Manager().CreateFolder(L"known"));
  EXPECT_TRUE(job.Manager().GetAuthSetting("C", server->FolderId("/docs/team/known")));
  EXPECT_FALSE(job.Manager().GetAuthSetting("C", "F-unknown")) << "the server answers data.status FAIL";
}

// The request count includes the first attempt as well as each redirect followed. With "times":5
// five answers redirect and the sixth creates the folder, 6 requests in all; without a limit the
// sixth answer redirects too, and the call gives up after the same 6.
struct RedirectCase {
  const char* name;
  const char* rule;
  bool created;
  size_t folderRequests;
};

TEST_F(EcmFolderRequestsTest, RedirectsAreFollowedWithinTheirLimits) {
  const RedirectCase cases[] = {
      {"back to the same URL: followed twice", R"("redirect":"self")", false, 3},
      {"six hops: false after the fifth", R"("redirect":"chain")", false, 6},
      {"five hops, then an answer", R"("redirect":"chain","times":5)", true, 6},
      {"a 307 to the same URL once", R"("redirect":"self","redirectStatus":307,"times":1)", true, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The server keeps the requests of the earlier cases, so each case is measured as a
    // difference.
    const size_t before = server->Requests("regfol").size();
    SetFaults(std::string(R"({"rules":[{"action":"regfol",)") + c.rule + "}]}");
    EXPECT_EQ(job.Manager().CreateFolder(L"r" + std::to_wstring(++n)), c.created) << c.name;
    EXPECT_EQ(server->Requests("regfol").size() - before, c.folderRequests) << c.name;
  }
}

TEST_F(EcmFolderRequestsTest, CookieAndCustomHeadersStayWithTheFirstOrigin) {
  TempDir otherDir;
  auto other = StartEcmServer(otherDir.path());
  job.options->cookie = "SID=cookie-secret";
  job.options->AddCustomHeader(L"X-Token", L"token-secret");
  // The redirect makes the folder on the second server, so only that server knows its ID. The
  // authority request has to go there too, or it would answer FAIL and CreateFolder would return
  // false.
  job.options->karmoECMUploadInfo->authSettingUrl = Utf8ToWide(other->AuthSettingUrl());
  SetFaults(R"({"rules":[{"action":"regfol","redirect":")" + other->RegfolUrl() + R"("}]})");

  ASSERT_TRUE(job.Manager().CreateFolder(L"moved"));
  const auto first = server->Requests("regfol");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Header("Cookie"), "SID=cookie-secret");
  EXPECT_EQ(first[0].Header("X-Token"), "token-secret");
  const auto moved = other->Requests("regfol");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_FALSE(moved[0].HasHeader("Cookie"));
  EXPECT_FALSE(moved[0].HasHeader("X-Token"));
  EXPECT_EQ(moved[0].Field("url"), other->RegfolUrl()) << "the field names the URL of its attempt";
  EXPECT_EQ(moved[0].Field("path"), "/docs/team/moved");

  const std::string http = job.Log("HTTP");
  // The header's name must be in the log; without this the two checks for missing secrets would
  // also pass if no headers were logged at all.
  EXPECT_NE(http.find("Cookie: "), std::string::npos) << http;
  EXPECT_EQ(http.find("cookie-secret"), std::string::npos) << http;
  EXPECT_EQ(http.find("token-secret"), std::string::npos) << http;
}

TEST(EcmRedirectSchemeTest, ARedirectFromHttpsToHttpIsRefused) {
  TempDir dir;
  auto secure = StartEcmServer(dir.path() / "secure", false, true);
  auto plain = StartEcmServer(dir.path() / "plain");
  // Keeps the fake server's certificate from failing the connection, so that the false below comes
  // from the redirect. The switch belongs to no job, so it is turned back on right after the call.
  SetTlsPeerVerification(false);
  EcmJob job("ecm-scheme");
  job.UseServer(*secure);
  job.options->rootPath = L"/docs";
  std::string error;
  ASSERT_TRUE(secure->SetFaults(R"({"rules":[{"action":"regfol","redirect":")" + plain->RegfolUrl() + R"("}]})",
                                error));
  EXPECT_FALSE(job.Manager().CreateFolder(L"down"));
  SetTlsPeerVerification(true);
  // One request here and none at the plain server show that the first attempt arrived and that the
  // call stopped at the redirect.
  EXPECT_EQ(secure->Requests("regfol").size(), 1u);
  EXPECT_EQ(plain->RequestCount(), 0u);
}

TEST_F(EcmFolderRequestsTest, TransportFailuresFailUnlessTheJobEnds) {
  // A reset while the job goes on: false, with the failure line.
  SetFaults(R"({"rules":[{"action":"regfol","resetAfterRequestBytes":0,"times":1}]})");
  EXPECT_FALSE(job.Manager().CreateFolder(L"a\\b"));
  EXPECT_NE(job.Log("BASIC").find("a\\b\t"), std::string::npos);
  EXPECT_EQ(Count(job.Log("BASIC"), "\tCreateFolder Failed\r\n"), 1u) << job.Log("BASIC");

  SetFaults(R"({"rules":[{"action":"authSetting","resetAfterRequestBytes":0,"times":1}]})");
  // Called directly, without a folder request before it; the failure line then names the folder ID
  // instead of a path.
  EXPECT_FALSE(job.Manager().GetAuthSetting("C", "F77"));
  EXPECT_NE(job.Log("BASIC").find("F77\t"), std::string::npos);
  EXPECT_EQ(Count(job.Log("BASIC"), "\tGetAuthSetting Failed\r\n"), 1u);

  // The job is cancelled while the server holds the request: the request
  // ends at once and counts as done, with no failure line.
  SetFaults(R"({"rules":[{"action":"regfol","stall":true}]})");
  // CreateFolder blocks while the server stalls, so it runs on a thread of its own and leaves this
  // one free to stop the job.
  auto call = std::async(std::launch::async, [&] { return job.Manager().CreateFolder(L"c"); });
  // The first regfol was the reset one, so a count of two means the stalled request has arrived.
  // Stopping earlier could let the call return before it sent anything, and the test would miss
  // the case it is for.
  ASSERT_TRUE(WaitUntil([&] { return server->Requests("regfol").size() == 2; }, 10s));
  job.Manager().Stop(false);
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(call.get());
  EXPECT_FALSE(job.Manager().IsFolderCreated(L"/docs/team/c")) << "nothing is remembered";
  // Later calls of the cancelled job count as done without a request.
  EXPECT_TRUE(job.Manager().CreateFolder(L"d"));
  EXPECT_TRUE(job.Manager().GetAuthSetting("C", "F1"));
  EXPECT_EQ(server->Requests("regfol").size(), 2u);
  // The two lines are those of the resets above; neither the cancelled request nor the later calls
  // add one.
  EXPECT_EQ(Count(job.Log("BASIC"), "Failed\r\n"), 2u) << job.Log("BASIC");
}

}  // namespace
