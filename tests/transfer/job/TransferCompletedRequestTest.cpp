// The end-of-job notice against the fake transfer server: when it goes out,
// its fields in order for both forms, the answer forms, and the failure
// records and lines.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/job/JobTestManager.h"
#include "transfer/job/TransferCompletedRequest.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

// 32 and 16 bytes long, exactly what Make() copies into the options. The test of the answer forms
// gives the same pair to the server, so both sides use one key.
const std::string kJobKey(32, '\x31');
const std::string kJobIv(16, '\x52');

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class TransferCompletedRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogRoot("C:\\Logs\\"); }
  void TearDown() override { SetLogRoot("C:\\Logs\\"); }

  // Builds a job with the notice switched on. Each test passes its own `id`, so that every job has
  // a name of its own when its log is read.
  boost::shared_ptr<TestManager> Make(const std::string& id, const std::string& completedUrl) {
    auto options = JobOptions(id);
    // Deliberately not the address the notice goes to. The two URLs differ so that the log checks
    // can tell which of them was written.
    options->SetTransferServers(L"http://127.0.0.1:9/server");
    options->transferName = "MS";
    options->useSendTransferCompleted = true;
    options->transferCompletedUrl = Utf8ToWide(completedUrl);
    // The lengths are fixed at 32 and 16 because the key and IV are copied as raw bytes, with no
    // terminator.
    std::memcpy(options->fileKey, kJobKey.data(), 32);
    std::memcpy(options->fileIv, kJobIv.data(), 16);
    return boost::make_shared<TestManager>(options, boost::make_shared<CFileInfoList>(), FileListPlan{});
  }
  // The assertion leaves only this helper, so a rule the server rejects marks the test as failed
  // while the rest of it still runs.
  static void SetFaults(ServerUnderTest& peer, const std::string& json) {
    std::string why;
    ASSERT_TRUE(peer.server->SetFaults(json, why)) << why;
  }

  ScopedVeloRoot root_;
};

// Each half takes away one condition: first the switch is off with a good URL, then the switch is
// on with an empty URL. Sending nothing counts as success in both, so a caller cannot tell it from
// a delivered notice by the return value.
TEST_F(TransferCompletedRequestTest, SentOnlyWhenSwitchedOnAndNamed) {
  ServerUnderTest peer;
  auto manager = Make("off", peer.server->url());
  manager->GetOptions()->useSendTransferCompleted = false;
  TransferErrorInfo error;
  EXPECT_TRUE(SendTransferCompletedRequest(*manager, TransferCompletedForm::kUpload, L"complete", error));
  manager = Make("nourl", "");
  EXPECT_TRUE(SendTransferCompletedRequest(*manager, TransferCompletedForm::kUpload, L"complete", error));
  EXPECT_TRUE(peer.LogLines().empty());
}

TEST_F(TransferCompletedRequestTest, BothFormsCarryStatusAndResultsInOrder) {
  ServerUnderTest peer;
  auto upload = Make("upload-form", peer.server->url());
  // An extra field of the job. It has to come after the fixed fields, as the expected list of
  // names shows.
  upload->GetOptions()->postDataMap = {{L"_extra", L"x"}};
  TransferErrorInfo error;
  ASSERT_TRUE(SendTransferCompletedRequest(*upload, TransferCompletedForm::kUpload, L"pause", error));

  auto download = Make("download-form", peer.server->url());
  // Supplies the text of `_fileInfoList`. The upload job sets no callback and has an empty file
  // list, so its field reads "[]".
  download->SetTransferResultCallback([] { return std::wstring(L"[{\"fileName\":\"a.txt\",\"fileState\":\"cancel\"}]"); });
  ASSERT_TRUE(SendTransferCompletedRequest(*download, TransferCompletedForm::kDownload, L"cancel", error));

  const auto lines = peer.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  const std::vector<std::string> uploadFields = {"_action", "_product", "_transferId", "_transferStatus",
                                                 "_fileInfoList", "_extra"};
  EXPECT_EQ(LoggedFieldNames(lines[0]), uploadFields);
  EXPECT_EQ(LoggedFieldValue(lines[0], "_action"), "uploadCompleted");
  EXPECT_EQ(LoggedFieldValue(lines[0], "_product"), "MS");
  EXPECT_EQ(LoggedFieldValue(lines[0], "_transferStatus"), "pause");
  EXPECT_EQ(LoggedFieldValue(lines[0], "_fileInfoList"), "[]");
  EXPECT_EQ(LoggedFieldValue(lines[1], "_action"), "downloadCompleted");
  EXPECT_EQ(LoggedFieldValue(lines[1], "_transferStatus"), "cancel");
  // The owner's text as it came (the log keeps it JSON-escaped).
  EXPECT_TRUE(Has(lines[1], R"("name":"_fileInfoList","raw":"[{\"fileName\":\"a.txt\",\"fileState\":\"cancel\"}]")"))
      << lines[1];
  // The server must have had no remark about either request; a first entry in `notes` would match
  // this text.
  for (const auto& line : lines) EXPECT_FALSE(Has(line, "\"notes\":[\"")) << line;
  // The line names the transfer server, not the URL requested.
  EXPECT_TRUE(Has(WholeJobLog(*upload), "sendTransferCompleted\thttp://127.0.0.1:9/server\r\n"));
}

TEST_F(TransferCompletedRequestTest, AnswerFormsFollowTheMetaDataSwitches) {
  velo::testkit::FakeTransferServerOptions serverOptions;
  // Without the job's own key and IV the server could not read the encrypted fields, and
  // `_transferStatus` could not be checked in plain text below.
  serverOptions.jobKey = kJobKey;
  serverOptions.jobIv = kJobIv;
  ServerUnderTest peer(serverOptions);
  auto aes = Make("aes-form", peer.server->url());
  // Only the first switch is on, which gives the form that uses the job key and sends no `_public`
  // field.
  aes->GetOptions()->isEncryptMetaData = true;
  TransferErrorInfo error;
  ASSERT_TRUE(SendTransferCompletedRequest(*aes, TransferCompletedForm::kUpload, L"complete", error));
  auto rsa = Make("rsa-form", peer.server->url());
  rsa->GetOptions()->isEncryptMetaData = true;
  // With both switches on the second one decides: the request carries a `_public` field and the
  // answer comes in the "rsa" form.
  rsa->GetOptions()->isEncryptMetaDataV2 = true;
  ASSERT_TRUE(SendTransferCompletedRequest(*rsa, TransferCompletedForm::kUpload, L"complete", error));
  const auto lines = peer.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  // "<absent>" is what the lookup gives for a field that was not sent, which keeps it apart from
  // one sent empty.
  EXPECT_EQ(LoggedFieldValue(lines[0], "_public"), "<absent>");
  EXPECT_TRUE(Has(lines[0], "\"key\":\"job\"")) << lines[0];
  EXPECT_EQ(LoggedFieldValue(lines[0], "_transferStatus"), "complete");
  EXPECT_NE(LoggedFieldValue(lines[1], "_public"), "<absent>");
  EXPECT_TRUE(Has(lines[1], "\"answerForm\":\"rsa\"")) << lines[1];
}

TEST_F(TransferCompletedRequestTest, FailuresFillTheRecordAndAnErrorTagIsNoFailure) {
  ServerUnderTest peer;
  auto manager = Make("failures", peer.server->url());
  const std::string url = peer.server->url();
  TransferErrorInfo error;

  // A 2xx answer is success whatever it says.
  SetFaults(peer, R"({"rules":[{"action":"uploadCompleted","nth":1,"code":5}]})");
  EXPECT_TRUE(SendTransferCompletedRequest(*manager, TransferCompletedForm::kUpload, L"error", error));

  // Again `nth` 1, although this is the second notice to the same server: the test relies on the
  // count starting anew with the new rules.
  SetFaults(peer, R"({"rules":[{"action":"uploadCompleted","nth":1,"status":404,"body":"gone"}]})");
  EXPECT_FALSE(SendTransferCompletedRequest(*manager, TransferCompletedForm::kUpload, L"error", error));
  // For an HTTP failure the status becomes the code and the body of the answer becomes the detail,
  // so 404 and "gone" are both found in the record.
  EXPECT_EQ(error.code, 404);
  EXPECT_EQ(error.type, L"GetServerInfo");
  EXPECT_EQ(error.step, L"transferCompleted");
  EXPECT_EQ(error.detail, L"gone");
  EXPECT_TRUE(Has(WholeJobLog(*manager), "sendTransferCompleted\t" + url + "\t HttpStatusCode : 404Http error\r\n"))
      << WholeJobLog(*manager);

  // Nobody listens any more: a transport failure.
  std::string closedUrl;
  {
    // The inner scope ends the server but keeps its URL, which gives an address that was valid a
    // moment ago and now has no listener.
    ServerUnderTest gone;
    closedUrl = gone.server->url();
  }
  auto refused = Make("refused", closedUrl);
  // A new record, so that nothing left by the 404 above can make these checks pass.
  TransferErrorInfo cut;
  EXPECT_FALSE(SendTransferCompletedRequest(*refused, TransferCompletedForm::kUpload, L"complete", cut));
  EXPECT_EQ(cut.type, L"Curl");
  // Only required not to be 0, as the exact transport error may differ between systems.
  EXPECT_NE(cut.code, 0);
  EXPECT_EQ(cut.step, L"transferCompleted");
  // The upload form puts a tab between the error text and "sendTransferCompleted Failed"; the
  // download form below does not, so the two log lines need separate checks.
  EXPECT_TRUE(Has(WholeJobLog(*refused), "\t" + WideToUtf8(cut.message) + "\tsendTransferCompleted Failed\r\n"))
      << WholeJobLog(*refused);

  // The download form writes the error text and "sendTransferCompleted
  // Failed" together.
  auto refusedDownload = Make("refused-download", closedUrl);
  TransferErrorInfo cutDownload;
  EXPECT_FALSE(
      SendTransferCompletedRequest(*refusedDownload, TransferCompletedForm::kDownload, L"complete", cutDownload));
  EXPECT_EQ(cutDownload.type, L"Curl");
  EXPECT_TRUE(Has(WholeJobLog(*refusedDownload),
                  "\t" + WideToUtf8(cutDownload.message) + "sendTransferCompleted Failed\r\n"))
      << WholeJobLog(*refusedDownload);
}

}  // namespace
