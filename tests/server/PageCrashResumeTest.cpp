// A page upload survives a crash of the agent: velosvc installed by
// scripts/install.sh on a fresh root runs a page's upload to a fake
// transfer server that reads slowly from the middle of the file on, is
// killed with SIGKILL mid-file and started again on the same root; the page
// asks "getResumeListInfo" (its transfer, the file unchanged), posts
// "upload" with "resume" true and the same transferID and polls to
// "Complete". The server then holds the file byte-identical and received
// again at most one slice per session.
//
// Scaled from the 512 MiB of a manual run to 48 MiB with the slowdown to
// match, so the test stays well under a minute on two cores.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <rapidjson/document.h>

#include "testkit/transfer/PeerCipher.h"
#include "tests/server/RawHttpClient.h"
#include "tests/support/RunningVelosvc.h"
#include "tests/support/TestSupport.h"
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

TEST(PageCrashResume, AKilledAgentResumesThePagesUploadWithoutResendingMoreThanASlicePerSession) {
  ScopedVeloRoot root;
  const auto install = RunProcess("/bin/bash", {std::string(VELO_SOURCE_DIR) + "/scripts/install.sh", BinDir().string()});
  ASSERT_EQ(install.exitCode, 0) << install.output;
  const std::string marker = "configuration and data folder: ";
  const size_t at = install.output.find(marker);
  ASSERT_NE(at, std::string::npos) << install.output;
  const std::string line = install.output.substr(at + marker.size(), install.output.find('\n', at) - at - marker.size());
  const fs::path data = line.substr(0, line.rfind(" ("));
  ASSERT_TRUE(fs::is_directory(data)) << data;
  // Without its watchdog: velomgr would outlive the test, and it would start
  // the killed service again by itself.
  const auto unwatched = RunProcess(BinDir() / "velomgr", {"-uninstall"});
  ASSERT_EQ(unwatched.exitCode, 0) << unwatched.output;
  // Free ports on a shared machine, this test's page listed; no tray
  // program: the service sees the file itself.
  const int port = static_cast<int>(FreePort());
  WriteFile(data / "server.conf", R"({"listening_ports":")" + std::to_string(port) +
                                      R"(","ssl_port":"0","websocket_server_port":0,"fallback_ports":false,)"
                                      R"("allowed_origins":[")" + kOrigin + "\"]}");
  fs::remove(data / "velotray");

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

  const std::string domain = std::string(kOrigin) + "/app/upload.html";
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
    RunningVelosvc velosvc(root.path() / "velosvc-1.out");
    ASSERT_TRUE(velosvc.Started());
    ASSERT_TRUE(WaitUntil([&] { return CanConnect(port); }, 60s)) << ReadFile(root.path() / "velosvc-1.out");
    ASSERT_EQ(Ask(port, "upload", upload + "}"), R"({"value":true})");
    ASSERT_TRUE(WaitUntil([&] { return held() >= kSize / 2; }, 60s)) << ReadFile(root.path() / "velosvc-1.out");
    velosvc.Kill();
  }
  ASSERT_LT(held(), kSize) << "the kill came after the last byte";
  server.server->ClearFaults();

  RunningVelosvc velosvc(root.path() / "velosvc-2.out");
  ASSERT_TRUE(velosvc.Started());
  ASSERT_TRUE(WaitUntil([&] { return CanConnect(port); }, 60s)) << ReadFile(root.path() / "velosvc-2.out");
  const std::string resume = Ask(port, "getResumeListInfo",
                                 R"({"action":"getResumeListInfo","uuid":"r-1","domain":)" + JsonQuote(domain) +
                                     R"(,"resumeId":"","isUpload":true})");
  const rapidjson::Document answer = Json(resume);
  ASSERT_TRUE(answer.IsObject() && answer.HasMember("param") && answer["param"].IsString()) << resume;
  const rapidjson::Document param = Json(answer["param"].GetString());
  ASSERT_TRUE(param.IsObject()) << resume;
  EXPECT_EQ(std::string(param["transferId"].GetString()), "crash-1");
  EXPECT_FALSE(param["isChangeFile"].GetBool()) << resume;
  const rapidjson::Document files = Json(param["files"].GetString());
  ASSERT_TRUE(files.IsArray() && files.Size() == 1) << resume;
  EXPECT_EQ(std::string(files[0]["filePath"].GetString()), source.string());
  EXPECT_FALSE(files[0]["isRemove"].GetBool());

  ASSERT_EQ(Ask(port, "upload", upload + R"(,"resume":true})"), R"({"value":true})");
  std::string state;
  ASSERT_TRUE(WaitUntil(
      [&] {
        state = Ask(port, "uploadState", R"({"action":"uploadState","transferID":"crash-1"})");
        return StateWord(state) == "Complete";
      },
      120s))
      << state << ReadFile(root.path() / "velosvc-2.out");
  EXPECT_EQ(velo::testkit::Sha256Hex(ReadFile(server.server->FilePath("crash-1", "", "big.bin"))),
            velo::testkit::Sha256Hex(ReadFile(source)));
  const auto report = server.server->FileReportOf("crash-1", "", "big.bin");
  ASSERT_TRUE(report);
  EXPECT_LE(report->counters.bytesReceivedTwice, kSessions * kSliceSize);
}

}  // namespace
