// The fake ECM server itself, driven by the curl command line: folders kept
// as a tree, documents streamed to disk under their folder, paths that would
// leave the store refused, scripted redirects and the JSON-line log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/ecm/EcmTestSupport.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

class FakeEcmServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server = StartEcmServer(dir.path()); }

  // curl's answer (body, with -i the head first) to a form post.
  std::string Post(const std::string& url, const std::vector<std::string>& form, bool head = false) {
    std::vector<std::string> args = {"-s", "-S"};
    if (head) args.push_back("-i");
    for (const auto& field : form) {
      args.push_back("-F");
      args.push_back(field);
    }
    args.push_back(url);
    const ProcessResult result = RunProcess("/usr/bin/curl", args);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
  }

  TempDir dir;
  std::unique_ptr<velo::testkit::FakeEcmServer> server;
};

TEST_F(FakeEcmServerTest, FoldersAreATreeAndDocumentsAreStoredUnderThem) {
  const std::string made = Post(server->RegfolUrl(), {"user=alice", "userId=alice", "path=/docs/a/b", "url=x"});
  EXPECT_EQ(made, R"({"status":"SUCCESS","data":{"folderId":"F1"}})");
  EXPECT_TRUE(fs::is_directory(dir.path() / "store" / "docs" / "a" / "b"));
  // An existing folder answers with its ID as well.
  EXPECT_EQ(Post(server->RegfolUrl(), {"user=alice", "userId=alice", "path=/docs/a/b/"}), made);

  const fs::path source = dir.path() / "source.bin";
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>('a' + i % 26);
  WriteFile(source, bytes);
  const std::string stored = Post(server->UploadUrl(), {"user=alice", "path=/docs/a/b", "isMulti=false",
                                                        "file=@" + source.string() + ";filename=report.txt"});
  EXPECT_EQ(stored, R"({"status":"SUCCESS","data":{"document":[{"docId":"D1"}]}})");
  EXPECT_EQ(ReadFile(dir.path() / "store" / "docs" / "a" / "b" / "report.txt"), bytes);
  const auto uploads = server->Requests("upload");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].files.size(), 1u);
  EXPECT_EQ(uploads[0].files[0], (std::pair<std::string, uint64_t>("report.txt", bytes.size())));
  EXPECT_EQ(uploads[0].Field("isMulti"), "false");
}

TEST_F(FakeEcmServerTest, RefusesWhatWouldLeaveTheStoreOrHasNoFolder) {
  const fs::path source = dir.path() / "doc.txt";
  WriteFile(source, "text");
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> form;
    const char* message;
  } cases[] = {
      {"a folder above the store", server->RegfolUrl(), {"user=u", "userId=u", "path=/../outside"}, "bad path"},
      {"a relative folder", server->RegfolUrl(), {"user=u", "userId=u", "path=docs"}, "bad path"},
      {"no user", server->RegfolUrl(), {"path=/docs"}, "user is missing"},
      {"a missing folder", server->UploadUrl(), {"user=u", "path=/nowhere", "file=@" + source.string()},
       "path does not exist"},
      {"a document above the store", server->UploadUrl(),
       {"user=u", "path=/../", "file=@" + source.string() + ";filename=x"}, "bad path"},
      {"no file part", server->UploadUrl(), {"user=u", "path=/"}, "no file part"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Post(c.url, c.form), std::string(R"({"status":"FAIL","message":")") + c.message + "\"}") << c.name;
  EXPECT_FALSE(fs::exists(dir.path() / "outside"));
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "store"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "store.incoming")) << "refused parts are not kept";
}

TEST_F(FakeEcmServerTest, ScriptedRedirectsAndTheRequestLog) {
  std::string error;
  ASSERT_TRUE(server->SetFaults(R"({"rules":[{"action":"regfol","redirect":"chain","times":2}]})", error)) << error;
  const std::string first = Post(server->RegfolUrl(), {"user=u", "userId=u", "path=/a"}, true);
  EXPECT_NE(first.find("302"), std::string::npos) << first;
  EXPECT_NE(first.find("Location: " + server->RegfolUrl() + "?hop=1"), std::string::npos) << first;
  const std::string second = Post(server->RegfolUrl() + "?hop=1", {"user=u", "userId=u", "path=/a"}, true);
  EXPECT_NE(second.find("Location: " + server->RegfolUrl() + "?hop=2"), std::string::npos) << second;
  EXPECT_EQ(Post(server->RegfolUrl() + "?hop=2", {"user=u", "userId=u", "path=/a"}),
            R"({"status":"SUCCESS","data":{"folderId":"F1"}})");
  EXPECT_TRUE(server->FolderId("/a") == "F1");

  const std::string log = ReadFile(dir.path() / "requests.log");
  EXPECT_EQ(Count(log, "\n"), 3u) << log;
  EXPECT_EQ(Count(log, R"("action":"regfol")"), 3u) << log;
  EXPECT_NE(log.find(R"("status":302)"), std::string::npos) << log;
}

TEST(FakeEcmServerProgram, RefusesToStartWithoutAStoreOrWithABadScript) {
  TempDir dir;
  const fs::path program = BinDir() / "fake_ecm_server";
  EXPECT_EQ(RunProcess(program, {}).exitCode, 2);
  WriteFile(dir.path() / "faults.json", "not json");
  const ProcessResult bad =
      RunProcess(program, {"--store", (dir.path() / "store").string(), "--faults", (dir.path() / "faults.json").string()});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.output.find("bad fault script"), std::string::npos) << bad.output;
}

TEST(FakeEcmServerProgram, ServesItsStoreAndEndsOnSigterm) {
  TempDir dir;
  const std::string port = std::to_string(FreePort());
  const std::string url = "http://127.0.0.1:" + port + "/ecm/regfol";
  // The program in the background; curl tries for at most ten seconds
  // until it answers; then SIGTERM, and the program's exit status.
  const std::string script = "\"$0\" --store \"$1\" --port " + port + " >/dev/null & pid=$!; i=0; " +
                             "until curl -s -S -F user=u -F userId=u -F path=/made " + url +
                             " 2>/dev/null; do i=$((i+1)); [ $i -lt 100 ] || break; sleep 0.1; done; " +
                             "echo; kill -TERM $pid; wait $pid; echo \"exit=$?\"";
  const ProcessResult result = RunProcess(
      "/bin/sh", {"-c", script, (BinDir() / "fake_ecm_server").string(), (dir.path() / "store").string()});
  EXPECT_NE(result.output.find(R"({"status":"SUCCESS","data":{"folderId":"F1"}})"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("exit=0"), std::string::npos) << result.output;
  EXPECT_TRUE(fs::is_directory(dir.path() / "store" / "made"));
}

}  // namespace
