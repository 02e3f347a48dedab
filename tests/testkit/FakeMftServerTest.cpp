// The fake MFT server, checked with the curl command line: the form fields
// it reads, the scripted answers, the request log written before each answer
// and TLS with its own certificate as the CA.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <rapidjson/document.h>

#include "testkit/transfer/FakeMftServer.h"
#include "tests/testkit/FakeServerTestSupport.h"

namespace velo::test {
namespace {

using velo::testkit::FakeMftServer;
using velo::testkit::FakeMftServerOptions;
using velo::testkit::MftAnswer;
using namespace std::chrono_literals;

// A file that can't be opened gives no lines, which the callers catch by asserting the count. A
// newline at the end of the file adds no empty line.
std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(FakeMftServerTest, ReadsTheFormAndLogsEachRequestBeforeAnswering) {
  TempDir dir;
  FakeMftServerOptions options;
  options.logPath = dir / "mft.jsonl";
  FakeMftServer server(options);
  server.Start();
  // The text holds an escaped quote and a two-byte UTF-8 letter, so a slip in quoting or encoding,
  // in the form or in the log, changes it.
  const std::string json = "{\"TransferId\":\"t\\\"1\",\"Name\":\"\xC3\xA9\"}";
  // Field sends values literally. The semicolon in "a;b" would otherwise be taken by curl as the
  // start of a part option.
  const HttpReply reply = PostForm(server.Url(), CurlForm()
                                                     .Field("_action", "TransferStatus")
                                                     .Field("_jsonData", json)
                                                     .Field("_fileList", "a;b")
                                                     .Field("_virtualFileList", "v"));
  ASSERT_EQ(reply.exitCode, 0);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"success\":true}");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].multipart);
  EXPECT_EQ(requests[0].Field("_action"), "TransferStatus");
  EXPECT_EQ(requests[0].Field("_jsonData"), json);
  EXPECT_EQ((std::vector<std::string>{"_action", "_jsonData", "_fileList", "_virtualFileList"}),
            requests[0].fieldOrder);
  // Read without waiting: the log line is written before the answer goes out, so it must be there
  // once curl has returned.
  const auto lines = ReadLines(options.logPath);
  ASSERT_EQ(lines.size(), 1u);
  rapidjson::Document line;
  ASSERT_FALSE(line.Parse(lines[0].c_str()).HasParseError());
  // The form value is itself JSON, stored as a string inside the log's JSON. Parsing the line once
  // must give back the exact text that was sent.
  EXPECT_EQ(std::string(line["jsonData"].GetString()), json);
  EXPECT_EQ(std::string(line["action"].GetString()), "TransferStatus");
  EXPECT_EQ(std::string(line["fileList"].GetString()), "a;b");
  EXPECT_EQ(line["status"].GetInt(), 200);
}

TEST(FakeMftServerTest, ScriptedAnswersComeOnceEachBeforeTheDefault) {
  TempDir dir;
  FakeMftServerOptions options;
  options.logPath = dir / "mft.jsonl";
  FakeMftServer server(options);
  server.Start();
  // Each entry holds the status, the body, a delay in milliseconds and whether to close the
  // connection without answering.
  server.QueueAnswers({{500, "oops", 0, false},
                       {200, "{\"success\":false}", 0, false},
                       {204, "", 0, false},
                       {200, "{\"success\":true}", 300, false},
                       {200, "", 0, true}});
  struct Case {
    int exitCode;
    int status;
    std::string body;
  };
  // Six requests for five queued answers: the last one finds the queue empty and gets the default
  // success.
  const std::vector<Case> cases = {{0, 500, "oops"},
                                   {0, 200, "{\"success\":false}"},
                                   {0, 204, ""},
                                   {0, 200, "{\"success\":true}"},
                                   {52, 0, ""},  // curl: empty reply
                                   {0, 200, "{\"success\":true}"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Taken before curl starts, so the measured time includes running the process. Only a lower
    // bound can therefore be checked.
    const auto started = std::chrono::steady_clock::now();
    const HttpReply reply = PostForm(server.Url(), CurlForm().Field("_action", "A").Field("_jsonData", "{}"));
    EXPECT_EQ(reply.exitCode, cases[i].exitCode);
    // Without an HTTP answer there is no status or body to compare.
    if (cases[i].exitCode == 0) {
      EXPECT_EQ(reply.status, cases[i].status);
      EXPECT_EQ(reply.body, cases[i].body);
    }
    // Index 3 is the answer queued with a delay of 300.
    if (i == 3) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    }
  }
  // The closed connection's request is logged too, with status 0.
  const auto lines = ReadLines(options.logPath);
  // Asserted first because lines[4], the request whose connection was closed, is read next.
  ASSERT_EQ(lines.size(), cases.size());
  EXPECT_NE(lines[4].find("\"status\":0"), std::string::npos);
}

TEST(FakeMftServerTest, ServesTlsWithItsCertificateAsTheCa) {
  TempDir dir;
  FakeMftServerOptions options;
  options.tls = true;
  FakeMftServer server(options);
  server.Start();
  ASSERT_EQ(server.Url().rfind("https://127.0.0.1:", 0), 0u);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl opens it.
  std::ofstream(dir / "ca.pem") << server.certificatePem();
  const HttpReply trusted = PostForm(server.Url(), CurlForm().Field("_action", "A").Field("_jsonData", "{}"),
                                     {"--cacert", (dir / "ca.pem").string()});
  EXPECT_EQ(trusted.exitCode, 0);
  EXPECT_EQ(trusted.status, 200);
  // Without the CA the client refuses the peer.
  const HttpReply untrusted = PostForm(server.Url(), CurlForm().Field("_action", "A").Field("_jsonData", "{}"));
  EXPECT_NE(untrusted.exitCode, 0);
  // The refused client gives up during the handshake and sends no form, so only the first request
  // is counted.
  EXPECT_EQ(server.RequestCount(), 1u);
}

}  // namespace
}  // namespace velo::test
