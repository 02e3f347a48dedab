// A page upload survives a crash of the agent: velosvc installed by
// scripts/install.sh on a fresh root runs a page's upload to a fake
// transfer server that reads slowly from the middle of the file on, is
// killed with SIGKILL mid-file and started again on the same root; the page
// asks "getResumeListInfo" (its transfer, the file unchanged), posts
// "upload" with "resume" true and the same transferID and polls to
// "Complete". The server then holds the file byte-identical and received
// again at most one slice per session, whether the page names its site by a
// URL or by its bare host. The same holds for a page upload
// to the document server (ECM): every document arrives whole.
//
// Scaled from the 512 MiB of a manual run to 48 MiB with the slowdown to
// match, so the test stays well under a minute on two cores.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "testkit/transfer/PeerCipher.h"
#include "tests/ecm/EcmTestSupport.h"
#include "tests/server/RawHttpClient.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/RunningVelosvc.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrayProgram.h"
#include "tests/testkit/FakeServerTestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velo::test;

namespace {

constexpr char kOrigin[] = "http://page.test:8000";
constexpr uint64_t kSize = 48ull << 20;
constexpr uint64_t kSliceSize = 1ull << 20;
constexpr int kSessions = 4;

// The body of a "/webpage" reply, empty when none came.
std::string Ask(int port, const std::string& action, const std::string& param) {
  RawHttpClient client(port);
  if (!client.connected()) return {};
  const std::string reply = client.Exchange(PageActionPost(action, param, kOrigin));
  const size_t cut = reply.find("\r\n\r\n");
  return cut == std::string::npos ? std::string() : reply.substr(cut + 4);
}

rapidjson::Document Json(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  if (d.HasParseError()) d.SetNull();
  return d;
}

std::string StateWord(const std::string& body) {
  const rapidjson::Document d = Json(body);
  if (!d.IsObject() || !d.HasMember("transferState") || !d["transferState"].IsString()) return "<" + body + ">";
  return d["transferState"].GetString();
}

// Installs velosvc on the current root listening on `port` for this test's
// page; no tray program: the service sees the files itself.
void InstallForThePage(int port) {
  std::string failure;
  const fs::path data = InstallUnwatchedAgent(port, kOrigin, &failure);
  ASSERT_FALSE(data.empty()) << failure;
  velo::test::RemoveTrayProgram();
}

// What the page asks after the restart: the stored upload of its site, as
// the "param" of the answer (null when there is none).
rapidjson::Document StoredUpload(int port, const std::string& domain, std::string& answerText) {
  answerText = Ask(port, "getResumeListInfo",
                   R"({"action":"getResumeListInfo","uuid":"r-1","domain":)" + JsonQuote(domain) +
                       R"(,"resumeId":"","isUpload":true})");
  const rapidjson::Document answer = Json(answerText);
  if (!answer.IsObject() || !answer.HasMember("param") || !answer["param"].IsString()) return Json("");
  return Json(answer["param"].GetString());
}

// After the restart: the page finds its stored upload of `id` with its files
// unchanged. The stored "param" (null when there is none).
rapidjson::Document FoundStoredUpload(int port, const std::string& domain, const std::string& id) {
  std::string answer;
  rapidjson::Document param = StoredUpload(port, domain, answer);
  if (!param.IsObject()) {
    ADD_FAILURE() << "no stored upload: " << answer;
    return param;
  }
  EXPECT_EQ(std::string(param["transferId"].GetString()), id);
  EXPECT_FALSE(param["isChangeFile"].GetBool()) << answer;
  return param;
}

// velosvc's run n on the current root, once it listens; empty when it does
// not start listening.
std::unique_ptr<RunningVelosvc> Listening(const fs::path& root, int n, int port) {
  const fs::path out = root / ("velosvc-" + std::to_string(n) + ".out");
  auto velosvc = std::make_unique<RunningVelosvc>(out);
  if (velosvc->Started() && WaitUntil([&] { return CanConnect(port); }, 60s)) return velosvc;
  ADD_FAILURE() << "velosvc does not listen: " << ReadFile(out);
  return nullptr;
}

// Polls "uploadState" as the page does until the upload is Complete or the
// bound passed; the last answer.
bool PolledToComplete(int port, const std::string& id, std::string& state) {
  return WaitUntil(
      [&] {
        state = Ask(port, "uploadState", R"({"action":"uploadState","transferID":)" + JsonQuote(id) + "}");
        return StateWord(state) == "Complete";
      },
      120s);
}

// The page names its site by a URL of its origin or by its bare host; the
// stored upload is found under either.
class PageCrashResumeDomain : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(PageCrashResume, PageCrashResumeDomain,
                         ::testing::Values(std::string(kOrigin) + "/app/upload.html", std::string("page.test")),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return std::string(info.param.find("://") != std::string::npos ? "Url" : "BareHost");
                         });

TEST_P(PageCrashResumeDomain, AKilledAgentResumesThePagesUploadWithoutResendingMoreThanASlicePerSession) {
  ScopedVeloRoot root;
  // Free ports on a shared machine, this test's page listed.
  const int port = static_cast<int>(FreePort());
  ASSERT_NO_FATAL_FAILURE(InstallForThePage(port));

  ServerUnderTest server;
  const fs::path source = root.path() / "big.bin";
  WriteFile(source, RandomText(kSize, 61));
  // From the middle on the server reads slowly, so the kill lands mid-file.
  std::string rules;
  for (uint64_t offset = kSize / 2; offset < kSize; offset += kSliceSize)
    rules += std::string(rules.empty() ? "" : ",") + R"({"action":"attachFile","offset":)" + std::to_string(offset) +
             R"(,"rateBytesPerSecond":65536})";
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[)" + rules + "]}", why)) << why;

  const std::string domain = GetParam();
  // The page names each file with its size, as the file dialog gave it.
  const std::string upload = R"({"action":"upload","transferID":"crash-1","transferServer":)" +
                             JsonQuote(server.server->url()) + R"(,"files":[{"filePath":)" +
                             JsonQuote(source.string()) + R"(,"fileSize":)" + std::to_string(kSize) +
                             R"(,"rowID":"r1"}],"boxId":"box-1","sliceSize":)" +
                             std::to_string(kSliceSize) + R"(,"sessionCount":)" + std::to_string(kSessions) +
                             R"(,"attachFileSize":-1,"domain":)" + JsonQuote(domain);
  const auto held = [&] {
    const auto report = server.server->FileReportOf("crash-1", "", "big.bin");
    return report ? report->heldBytes : 0;
  };
  {
    const auto velosvc = Listening(root.path(), 1, port);
    ASSERT_TRUE(velosvc);
    ASSERT_EQ(Ask(port, "upload", upload + "}"), R"({"value":true})");
    ASSERT_TRUE(WaitUntil([&] { return held() >= kSize / 2; }, 60s)) << ReadFile(root.path() / "velosvc-1.out");
    velosvc->Kill();
  }
  ASSERT_LT(held(), kSize) << "the kill came after the last byte";
  server.server->ClearFaults();

  const auto velosvc = Listening(root.path(), 2, port);
  ASSERT_TRUE(velosvc);
  const rapidjson::Document param = FoundStoredUpload(port, domain, "crash-1");
  ASSERT_TRUE(param.IsObject());
  const rapidjson::Document files = Json(param["files"].GetString());
  ASSERT_TRUE(files.IsArray() && files.Size() == 1) << param["files"].GetString();
  EXPECT_EQ(std::string(files[0]["filePath"].GetString()), source.string());
  EXPECT_FALSE(files[0]["isRemove"].GetBool());

  ASSERT_EQ(Ask(port, "upload", upload + R"(,"resume":true})"), R"({"value":true})");
  std::string state;
  ASSERT_TRUE(PolledToComplete(port, "crash-1", state)) << state << ReadFile(root.path() / "velosvc-2.out");
  EXPECT_EQ(velo::testkit::Sha256Hex(ReadFile(server.server->FilePath("crash-1", "", "big.bin"))),
            velo::testkit::Sha256Hex(ReadFile(source)));
  const auto report = server.server->FileReportOf("crash-1", "", "big.bin");
  ASSERT_TRUE(report);
  EXPECT_LE(report->counters.bytesReceivedTwice, kSessions * kSliceSize);
}

// The same route for a page upload to the document server ("karmoECM"):
// 40 files in two folders go to a fake ECM server that answers each
// document late, velosvc is killed with SIGKILL once some documents are
// stored and started again; the page finds its stored upload and resumes
// it to Complete. Every document on the server is then its source byte for
// byte.
TEST(PageCrashResume, AKilledAgentResumesThePagesDocumentServerUploadAndEveryDocumentArrivesWhole) {
  ScopedVeloRoot root;
  const int port = static_cast<int>(FreePort());
  ASSERT_NO_FATAL_FAILURE(InstallForThePage(port));

  // The job's transfer server hears no document; the ECM server takes them.
  ServerUnderTest server;
  const auto ecm = StartEcmServer(root.path() / "ecm");
  ASSERT_FALSE(ecm->RegisterFolder("/docs").empty());
  std::string why;
  ASSERT_TRUE(ecm->SetFaults(R"({"rules":[{"action":"upload","delayMs":400}]})", why)) << why;

  constexpr int kFiles = 40;
  const fs::path source = root.path() / "src";
  std::vector<std::string> names;
  std::string entries;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = std::string(i < kFiles / 2 ? "one/" : "two/") + "doc" + std::to_string(i) + ".bin";
    const std::string bytes = RandomText(64 * 1024 + 4096 * i, 100 + i);
    fs::create_directories((source / name).parent_path());
    WriteFile(source / name, bytes);
    names.push_back(name);
    entries += std::string(entries.empty() ? "" : ",") + R"({"filePath":)" + JsonQuote((source / name).string()) +
               R"(,"fileSize":)" + std::to_string(bytes.size()) + R"(,"rowID":"r)" + std::to_string(i) +
               R"(","basePath":)" + JsonQuote(source.string()) + R"(,"uploadUrl":)" + JsonQuote(ecm->UploadUrl()) +
               "}";
  }
  const std::string domain = std::string(kOrigin) + "/app/upload.html";
  const std::string upload = R"({"action":"upload","transferID":"ecm-crash-1","transferServer":)" +
                             JsonQuote(server.server->url()) + R"(,"files":[)" + entries +
                             R"(],"boxId":"box-1","sliceSize":1048576,"sessionCount":2,"attachFileSize":-1,)"
                             R"("rootpath":"/docs/","karmoECM":true,"karmoECMUpload":{"user":"dave","regfolUrl":)" +
                             JsonQuote(ecm->RegfolUrl()) + R"(,"authSettingUrl":)" + JsonQuote(ecm->AuthSettingUrl()) +
                             R"(},"domain":)" + JsonQuote(domain);
  const auto stored = [&] {
    size_t n = 0;
    for (const auto& request : ecm->Requests("upload")) n += request.status == 200 ? 1 : 0;
    return n;
  };
  {
    const auto velosvc = Listening(root.path(), 1, port);
    ASSERT_TRUE(velosvc);
    ASSERT_EQ(Ask(port, "upload", upload + "}"), R"({"value":true})");
    ASSERT_TRUE(WaitUntil([&] { return stored() >= 8; }, 60s)) << ReadFile(root.path() / "velosvc-1.out");
    velosvc->Kill();
  }
  ASSERT_LT(stored(), static_cast<size_t>(kFiles)) << "the kill came after the last document";
  ecm->ClearFaults();

  const auto velosvc = Listening(root.path(), 2, port);
  ASSERT_TRUE(velosvc);
  ASSERT_TRUE(FoundStoredUpload(port, domain, "ecm-crash-1").IsObject());

  ASSERT_EQ(Ask(port, "upload", upload + R"(,"resume":true})"), R"({"value":true})");
  std::string state;
  ASSERT_TRUE(PolledToComplete(port, "ecm-crash-1", state)) << state << ReadFile(root.path() / "velosvc-2.out");
  for (const auto& name : names) {
    const fs::path document = root.path() / "ecm" / "store" / "docs" / name;
    ASSERT_TRUE(fs::exists(document)) << name;
    EXPECT_TRUE(ReadFile(document) == ReadFile(source / name)) << name;
  }
  ecm->Stop();
}

}  // namespace
