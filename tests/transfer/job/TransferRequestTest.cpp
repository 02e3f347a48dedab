// The common request shape and getServerInfo against the fake transfer
// server: fields in order, both answer forms, the meta key, scripted
// refusals, redirects and what reaches the job log.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <cstring>
#include <string>

#include "common/CryptoHelper.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/StringTable.h"
#include "request/VeloCURL.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/job/JobTestManager.h"
#include "testkit/transfer/FakeTransferServer.h"
#include "transfer/job/TransferRequest.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using velo::testkit::FakeTransferServer;
using velo::testkit::FakeTransferServerOptions;

// The lengths have to match the 32 and 16 bytes that Make copies into the options; a shorter
// string would be read past its end.
const std::string kJobKey(32, '\x21');
const std::string kJobIv(16, '\x42');
// These texts are unlike anything else the requests carry, so finding one in a log means that the
// value itself got there.
const char kCookie[] = "SESSION=cookie-secret-1234";
const char kVerifyKey[] = "verify-secret-5678";
const char kCustomHeaderValue[] = "custom-header-secret-9";

// A job manager whose only real part here is the request side of the base.
class RequestManager : public TestManager {
 public:
  using TestManager::TestManager;
  // The qualified call goes past TestManager's own version to the base, so a real request is sent.
  bool GetServerInfo(TransferErrorInfo& error) override { return CTransferManagerBaseThread::GetServerInfo(error); }
};

// Returns nothing because a fatal gtest assertion needs a void function. A rejected rule text is
// reported with the server's reason.
void SetFaults(ServerUnderTest& peer, const std::string& json) {
  std::string why;
  ASSERT_TRUE(peer.server->SetFaults(json, why)) << why;
}

// A request of the common shape to the job's transfer server.
TransferRequestPlan PlanFor(const std::wstring& action, const CPropertyDataBase& options,
                            std::vector<RequestField> fields) {
  TransferRequestPlan plan;
  plan.action = action;
  plan.url = options.GetTransferServer();
  plan.errorCategory = L"Test";
  plan.fields = std::move(fields);
  return plan;
}

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The tests compare two views of one exchange: the fake server's log lines, which show what was
// sent and with which key, and the job log, which must not hold the secrets.
class TransferRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogRoot("C:\\Logs\\"); }
  void TearDown() override {
    SetLogRoot("C:\\Logs\\");
    // One test turns the certificate check off through a free function, so the setting would
    // otherwise stay off for the tests after it.
    SetTlsPeerVerification(true);
  }

  boost::shared_ptr<RequestManager> Make(const std::string& id, const std::string& server) {
    auto options = JobOptions(id);
    // Without the HTTP log the exchange would not be written to the job log, and the checks that
    // secrets are absent from it would have nothing to look through.
    options->httpLog = true;
    options->SetTransferServers(Utf8ToWide(server));
    // The job's side of the key that WithJobKey gives the server. Both have to agree, or the
    // server can't read the encrypted fields.
    std::memcpy(options->fileKey, kJobKey.data(), 32);
    std::memcpy(options->fileIv, kJobIv.data(), 16);
    return boost::make_shared<RequestManager>(options, boost::make_shared<CFileInfoList>(), FileListPlan{});
  }

  static FakeTransferServerOptions WithJobKey() {
    FakeTransferServerOptions options;
    options.jobKey = kJobKey;
    options.jobIv = kJobIv;
    return options;
  }

  ScopedVeloRoot root_;
};

TEST_F(TransferRequestTest, PublicKeyAnswerGivesTheMetaKeyThatLaterRequestsUse) {
  ServerUnderTest peer(WithJobKey());
  auto manager = Make("meta", peer.server->url());
  auto options = manager->GetOptions();
  // Encryption with the second flag sends a public key along, and the answer to it brings the meta
  // key. The key-form test sets the first flag alone and gets none.
  options->isEncryptMetaData = true;
  options->isEncryptMetaDataV2 = true;
  options->cookie = kCookie;
  options->verifyKey = kVerifyKey;
  options->transferName = "MS";
  options->postDataMap = {{L"_extra", L"x"}};

  TransferErrorInfo error;
  ASSERT_TRUE(manager->GetServerInfo(error)) << WideToUtf8(error.message);
  // A fatal check, because the end of the test reads 32 and 16 bytes through these pointers.
  ASSERT_TRUE(options->GetMetaKey() && options->GetMetaIv());

  // A following request through the common shape, with the verify key.
  CTransferRequest request(*manager);
  TransferRequestPlan plan = PlanFor(L"getVerifyKey", *options, {{L"_verifyKey", Utf8ToWide(options->verifyKey)}});
  plan.publicKeyAnswer = true;
  plan.sendPostData = true;
  TransferAnswer answer;
  ASSERT_TRUE(request.Send(plan, answer, error)) << WideToUtf8(error.message);
  // A code of 0 could also be the value a code has before it is read; codeRead tells the two
  // apart.
  EXPECT_TRUE(answer.codeRead);
  EXPECT_EQ(answer.code, 0);

  const auto lines = peer.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  // The order counts as well as the names: the public key follows the four common fields, and the
  // owner's extra post data comes last.
  const std::vector<std::string> serverInfoFields = {"_action", "_velotra", "_product", "_transferId", "_public",
                                                     "_extra"};
  EXPECT_EQ(LoggedFieldNames(lines[0]), serverInfoFields);
  // The handshake has to use the job key, as the meta key does not exist until its answer is read.
  // The second request then uses the meta key.
  EXPECT_TRUE(Has(lines[0], "\"key\":\"job\"")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"answerForm\":\"rsa\"")) << lines[0];
  EXPECT_TRUE(Has(lines[1], "\"key\":\"meta\"")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "{\"name\":\"_action\",\"raw\":")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "\"value\":\"getVerifyKey\",\"decrypted\":true")) << lines[1];
  EXPECT_TRUE(Has(lines[1], std::string("\"value\":\"") + kVerifyKey + "\",\"decrypted\":true")) << lines[1];

  // Neither the cookie, the verify key nor the meta key reach the job log.
  const std::string log = WholeJobLog(*manager);
  // The two positive checks come first: an empty log would pass the four checks for absent
  // secrets.
  EXPECT_TRUE(Has(log, "sendGetServerInfo")) << "the exchange is logged";
  EXPECT_TRUE(Has(log, "<redacted>"));
  EXPECT_FALSE(Has(log, kCookie));
  EXPECT_FALSE(Has(log, kVerifyKey));
  // The key is binary, so its Base64 text is what the log is searched for.
  const std::string metaKey = Base64Encode(std::string(reinterpret_cast<const char*>(options->GetMetaKey().get()), 32));
  const std::string metaIv = Base64Encode(std::string(reinterpret_cast<const char*>(options->GetMetaIv().get()), 16));
  EXPECT_FALSE(Has(log, metaKey));
  EXPECT_FALSE(Has(log, metaIv));
}

TEST_F(TransferRequestTest, EveryAttemptOfAPublicKeyAnswerSendsAKeyOfItsOwn) {
  // The first attempt is redirected to the same server; the second is
  // answered, and only its key can read that answer.
  ServerUnderTest peer;
  // The rule applies once: the first request is redirected to the same server, and the second gets
  // a normal answer.
  SetFaults(peer, R"({"rules":[{"action":"getServerInfo","redirect":"self","times":1}]})");
  auto manager = Make("fresh-keys", peer.server->url());
  // A job without slices asks for the public-key answer even with encryption off, which keeps this
  // test free of a job key.
  manager->GetOptions()->nonSliceTransfer = true;
  TransferErrorInfo error;
  ASSERT_TRUE(manager->GetServerInfo(error)) << WideToUtf8(error.message);
  EXPECT_TRUE(manager->GetOptions()->GetMetaKey()) << "the answer was read with the second attempt's key";

  const auto lines = peer.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string first = LoggedFieldValue(lines[0], "_public");
  const std::string second = LoggedFieldValue(lines[1], "_public");
  // LoggedFieldValue gives "<absent>" for a field that was not sent. Ruling it out for both lines
  // keeps the comparison below from passing because one key is missing.
  EXPECT_NE(first, "<absent>");
  EXPECT_NE(second, "<absent>");
  EXPECT_FALSE(first.empty());
  EXPECT_NE(first, second);
}

TEST_F(TransferRequestTest, NonSlicedJobAsksForThePublicKeyAnswerWithoutEncryption) {
  ServerUnderTest peer;
  auto manager = Make("nonslice", peer.server->url());
  manager->GetOptions()->nonSliceTransfer = true;
  TransferErrorInfo error;
  ASSERT_TRUE(manager->GetServerInfo(error)) << WideToUtf8(error.message);
  EXPECT_TRUE(manager->GetOptions()->GetMetaKey());
  const auto lines = peer.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  // The fields go out unencrypted while the answer still comes in the public-key form: the two
  // choices do not depend on each other.
  EXPECT_TRUE(Has(lines[0], "\"key\":\"plain\"")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"answerForm\":\"rsa\"")) << lines[0];
}

TEST_F(TransferRequestTest, KeyFormAnswerIsReadAesDecrypted) {
  ServerUnderTest peer(WithJobKey());
  auto manager = Make("keyform", peer.server->url());
  auto options = manager->GetOptions();
  // The first flag alone: fields are encrypted with the job key, "_public" is not sent, and the
  // answer comes back AES-encrypted.
  options->isEncryptMetaData = true;
  options->paramMap[L"senderId"] = L"sender-1";

  TransferErrorInfo error;
  ASSERT_TRUE(manager->GetServerInfo(error)) << WideToUtf8(error.message);
  EXPECT_FALSE(options->GetMetaKey()) << "no public key was sent, so no meta key comes";
  // This value was not set by the test, so it can come from the answer alone, and it is readable
  // only if the decryption worked.
  EXPECT_EQ(options->GetParamValue(L"receiverId"), L"fake-receiver") << "read from the decrypted answer";
  const auto lines = peer.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::vector<std::string> fields = {"_action", "_velotra", "_product", "_transferId"};
  EXPECT_EQ(LoggedFieldNames(lines[0]), fields);
  EXPECT_TRUE(Has(lines[0], "\"answerForm\":\"aes\"")) << lines[0];
}

TEST_F(TransferRequestTest, NoTransferServerSendsNothing) {
  // Built by hand because Make would set a server. An empty server list counts as success, and the
  // error record keeps its code of 0.
  auto options = JobOptions("noserver");
  RequestManager manager(options, boost::make_shared<CFileInfoList>(), FileListPlan{});
  TransferErrorInfo error;
  EXPECT_TRUE(manager.GetServerInfo(error));
  EXPECT_EQ(error.code, 0);
}

// One row is one answer from the server and the record it must leave. The confirm and cancel
// columns are compared with flag1 and flag2; the columns for the record matter only where ok is
// false.
struct ScriptedCase {
  const char* name;
  std::string rule;  // one fault rule for getServerInfo; empty: none
  bool ok;
  int code;
  const wchar_t* type;
  const wchar_t* titleId;  // or the custom title itself
  bool confirm, cancel;
  uint64_t requests;  // getServerInfo requests the server saw
};

// A script's code is moved up by 30000, so 42 becomes 30042, and a code that can't be read gives
// 30000 itself. 2147483647 has no room for that in an int and stays as it is. A custom code such
// as 1500 is kept, with its own title. An HTTP status from 300 up becomes the code directly.
TEST_F(TransferRequestTest, ScriptedAnswersGiveTheirRecords) {
  // The last column shows where redirects end: one that leads back to the same address is given up
  // after 3 requests, a chain of different ones after 6, both with code 302. "FALSE" and "True" in
  // the custom row show that the confirm and cancel texts are read without regard to case.
  const ScriptedCase cases[] = {
      {"plain success", "", true, 0, L"", L"", true, false, 1},
      {"code 42", R"({"action":"getServerInfo","code":42})", false, 30042, L"GetServerInfo",
       L"ID_ERRTITLE_SERVER_SCRIPT_ERROR", true, false, 1},
      {"custom 1500", R"({"action":"getServerInfo","customErrorCode":1500,"customMsg":"Quota","customDetail":"full","confirm":"FALSE","cancel":"True"})",
       false, 1500, L"Custom", L"Quota", false, true, 1},
      {"code not a number", R"({"action":"getServerInfo","tags":{"file_code":"4x2"}})", false, 30000,
       L"GetServerInfo", L"ID_ERRTITLE_SERVER_SCRIPT_ERROR", true, false, 1},
      {"no code tag", R"({"action":"getServerInfo","status":200,"body":"hello"})", false, 30000, L"GetServerInfo",
       L"ID_ERRTITLE_SERVER_SCRIPT_ERROR", true, false, 1},
      {"code past the range", R"({"action":"getServerInfo","tags":{"file_code":"2147483647"}})", false,
       2147483647, L"GetServerInfo", L"ID_ERRTITLE_SERVER_SCRIPT_ERROR", true, false, 1},
      {"status 299", R"({"action":"getServerInfo","status":299,"body":"<file_code>0</file_code>"})", true, 0, L"",
       L"", true, false, 1},
      {"status 300", R"({"action":"getServerInfo","status":300,"body":"moved"})", false, 300, L"GetServerInfo",
       L"ID_ERRTITLE_SEND_INFO_FAIL", true, false, 1},
      {"self redirect", R"({"action":"getServerInfo","redirect":"self"})", false, 302, L"GetServerInfo",
       L"ID_ERRTITLE_SEND_INFO_FAIL", true, false, 3},
      {"redirect chain", R"({"action":"getServerInfo","redirect":"chain"})", false, 302, L"GetServerInfo",
       L"ID_ERRTITLE_SEND_INFO_FAIL", true, false, 6},
  };
  ServerUnderTest peer;
  CStringTable table;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rule.empty())
      peer.server->ClearFaults();
    else
      SetFaults(peer, R"({"rules":[)" + c.rule + "]}");
    // The rows share one server, whose counter runs on, so the row's own requests are the
    // difference.
    const uint64_t before = peer.server->CountersOf("getServerInfo").requests;
    // The reference points into the array, so the subtraction gives the row's index and with it a
    // job id of its own.
    auto manager = Make(std::string("scripted-") + std::to_string(&c - cases), peer.server->url());
    TransferErrorInfo error;
    EXPECT_EQ(manager->GetServerInfo(error), c.ok);
    EXPECT_EQ(peer.server->CountersOf("getServerInfo").requests - before, c.requests);
    if (c.ok) continue;
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.type, c.type);
    // A name that begins with "ID_" is looked up in the string table; other text, such as "Quota",
    // is the title itself.
    const std::wstring title = std::wstring(c.titleId).rfind(L"ID_", 0) == 0 ? table.GetText(c.titleId) : c.titleId;
    EXPECT_EQ(error.title, title);
    EXPECT_EQ(error.flag1, c.confirm);
    EXPECT_EQ(error.flag2, c.cancel);
    EXPECT_EQ(error.step, L"getServerInfo");
    EXPECT_FALSE(error.url.empty());
  }
}

TEST_F(TransferRequestTest, TransportFailureIsACurlRecord) {
  // A port nothing listens on: take a free one and close it again.
  ServerUnderTest peer;
  const std::string url = peer.server->url();
  // The address was copied before the stop, so the job has a well-formed URL whose port refuses
  // the connection.
  peer.server->Stop();
  auto manager = Make("transport", url);
  TransferErrorInfo error;
  EXPECT_FALSE(manager->GetServerInfo(error));
  EXPECT_EQ(error.type, L"Curl");
  // Curl's own code is kept as it is, without the 30000 added to script codes; the type "Curl"
  // tells the two ranges apart.
  EXPECT_EQ(error.code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(error.step, L"getServerInfo");
  EXPECT_TRUE(Has(WholeJobLog(*manager), "\tgetServerInfo Failed\r\n"));
}

TEST_F(TransferRequestTest, RedirectToAnotherHostDropsTheCookieAndCustomHeaders) {
  FakeTransferServerOptions otherOptions;
  // A second loopback address makes the target a different host and not just another port of the
  // same one.
  otherOptions.bindAddress = "127.0.0.2";
  ServerUnderTest other(otherOptions);
  ServerUnderTest peer;
  SetFaults(peer, R"({"rules":[{"action":"getServerInfo","redirect":")" + other.server->url() + R"("}]})");

  auto manager = Make("crosshost", peer.server->url());
  auto options = manager->GetOptions();
  options->cookie = kCookie;
  options->AddCustomHeader(L"X-Job-Token", Utf8ToWide(kCustomHeaderValue));
  CTransferRequest request(*manager);
  // The cookie travels as an ordinary form field here, so dropping headers on the redirect is not
  // enough; the field has to be taken out of the body too.
  const TransferRequestPlan plan = PlanFor(L"getServerInfo", *options, {{L"_cookie", Utf8ToWide(options->cookie)}});
  TransferAnswer answer;
  TransferErrorInfo error;
  ASSERT_TRUE(request.Send(plan, answer, error)) << WideToUtf8(error.message);
  // The request still succeeds: the redirect is followed, with the private parts left out.
  EXPECT_EQ(answer.redirects, 1);

  const auto first = peer.LogLines();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(Has(first[0], kCookie)) << "the original server gets the cookie";
  EXPECT_TRUE(Has(first[0], kCustomHeaderValue));
  const auto second = other.LogLines();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(Has(second[0], kCookie)) << second[0];
  // The field is gone as a whole, not sent with an empty value.
  EXPECT_FALSE(Has(second[0], "\"_cookie\"")) << second[0];
  EXPECT_FALSE(Has(second[0], kCustomHeaderValue)) << second[0];
  EXPECT_FALSE(Has(WholeJobLog(*manager), kCookie));
  EXPECT_FALSE(Has(WholeJobLog(*manager), kCustomHeaderValue));
}

TEST_F(TransferRequestTest, HttpsToHttpRedirectIsRefused) {
  FakeTransferServerOptions options;
  options.tls = true;
  ServerUnderTest peer(options);
  SetFaults(peer, R"({"rules":[{"action":"getServerInfo","redirect":"http"}]})");
  // With the check on, the connection would fail on the certificate, and the redirect under test
  // would not be reached.
  SetTlsPeerVerification(false);  // the server's certificate is made at its start
  auto manager = Make("downgrade", peer.server->url());
  TransferErrorInfo error;
  EXPECT_FALSE(manager->GetServerInfo(error));
  // The refused redirect is reported with its own HTTP status, as when there are too many
  // redirects; the reason stands in the job log.
  EXPECT_EQ(error.code, 302);
  EXPECT_EQ(error.type, L"GetServerInfo");
  EXPECT_EQ(peer.server->CountersOf("getServerInfo").requests, 1u) << "the plain port is never asked";
  EXPECT_TRUE(Has(WholeJobLog(*manager), "https to http"));
}

}  // namespace
