// The agent reads the files a page or a local program names with the rights
// of the account that asked, never its own: velosvc, installed on a fresh
// root and running as root, takes uploads from page_client running as the
// unprivileged user 65534 (it drops to that user before it connects). Of a
// list naming a file that account may read, a root-only file (0600), a
// folder holding one of each and links from readable places to the
// root-only file, the transfer server receives exactly the readable files,
// byte for byte, and never hears a name of the others; the same over
// "/webpage", over the WebSocket server and for an upload that goes on
// after velosvc was killed and started again. No tray program runs, so
// what the account cannot read has nowhere else to go.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/CryptoHelper.h"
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
constexpr char kNobody[] = "65534:65534";

struct Reply {
  bool answered = false;
  std::string body;
};

// One page action of page_client, as `account` ("uid:gid") or, without
// one, as this test's own user.
Reply Client(const std::vector<std::string>& args, const std::string& account = std::string()) {
  std::vector<std::string> all;
  if (!account.empty()) all = {"--as", account};
  all.insert(all.end(), args.begin(), args.end());
  const ProcessResult result = RunProcess(BinDir() / "page_client", all);
  return {result.exitCode == 0, result.output};
}

std::string StateWord(const std::string& body) {
  const std::string key = R"("transferState":")";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "<" + body + ">";
  return body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());
}

// The files the server holds of the transfer, by their path below it.
std::set<std::string> Received(const ServerUnderTest& server, const std::string& transferId) {
  std::set<std::string> names;
  const fs::path files = server.root() / transferId / "files";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(files, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) names.insert(fs::relative(it->path(), files).string());
  return names;
}

class AccountFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent must run as root to act for another account";
    // Traversable by the other account; what it may read is each file's
    // own mode. The agent's data folder keeps its own modes.
    fs::permissions(root_.path(), fs::perms(0755));
    files_ = root_.path() / "files";
    fs::create_directories(files_ / "folder");
    readable_ = files_ / "readable.bin";
    secret_ = files_ / "secret.bin";
    WriteFile(readable_, RandomText(300 * 1024, 11));
    WriteFile(files_ / "folder" / "ok.txt", RandomText(70 * 1024, 12));
    WriteFile(secret_, "root's own secret");
    WriteFile(files_ / "folder" / "hidden.txt", "root's hidden file");
    fs::create_symlink(secret_, files_ / "link-to-secret.bin");
    fs::create_symlink("../secret.bin", files_ / "folder" / "inner-link-to-secret.bin");
    for (const fs::path& folder : {files_, files_ / "folder"}) fs::permissions(folder, fs::perms(0755));
    for (const fs::path& file : {readable_, files_ / "folder" / "ok.txt"}) fs::permissions(file, fs::perms(0644));
    for (const fs::path& file : {secret_, files_ / "folder" / "hidden.txt"}) fs::permissions(file, fs::perms(0600));

    port_ = static_cast<int>(FreePort());
    wsPort_ = static_cast<int>(FreePort());
    std::string failure;
    const fs::path data = InstallUnwatchedAgent(port_, kOrigin, &failure);
    ASSERT_FALSE(data.empty()) << failure;
    // No tray program: nothing is handed on.
    velo::test::RemoveTrayProgram();
    WriteFile(data / "server.conf", R"({"listening_ports":")" + std::to_string(port_) +
                                        R"(","ssl_port":"0","websocket_server_port":)" + std::to_string(wsPort_) +
                                        R"(,"fallback_ports":false,"allowed_origins":[")" + kOrigin + "\"]}");
  }

  // velosvc's run n, once both page servers listen.
  std::unique_ptr<RunningVelosvc> Listening(int n) {
    const fs::path out = root_.path() / ("velosvc-" + std::to_string(n) + ".out");
    auto velosvc = std::make_unique<RunningVelosvc>(out);
    if (velosvc->Started() && WaitUntil([&] { return CanConnect(port_) && CanConnect(wsPort_); }, 60s))
      return velosvc;
    ADD_FAILURE() << "velosvc does not listen: " << ReadFile(out);
    return nullptr;
  }

  // The upload's parameters (without the closing brace): every kind of
  // entry the account meets.
  std::string Upload(const std::string& id, const std::string& more = std::string()) const {
    std::string files;
    for (const fs::path& path : {readable_, secret_, files_ / "folder", files_ / "link-to-secret.bin"})
      files += std::string(files.empty() ? "" : ",") + R"({"filePath":)" + JsonQuote(path.string()) + "}";
    return R"({"action":"upload","transferID":)" + JsonQuote(id) + R"(,"transferServer":)" +
           JsonQuote(server_.server->url()) + R"(,"files":[)" + files + R"(],"sliceSize":131072,)" +
           R"("sessionCount":2,"attachFileSize":-1)" + more;
  }

  // Polls the upload's state until it is final; the last state word. Asked
  // as the account that started it: a job is its account's alone.
  std::string PolledToEnd(const std::string& id) {
    std::string word;
    WaitUntil(
        [&] {
          const Reply reply = Client({"http", std::to_string(port_), "uploadState",
                                      R"({"action":"uploadState","transferID":)" + JsonQuote(id) + "}"},
                                     kNobody);
          word = StateWord(reply.body);
          return word == "Complete" || word == "Error" || word == "Cancel";
        },
        60s);
    return word;
  }

  // The server holds the readable files byte for byte, and no request of
  // the transfer ever named one of the others.
  void ExpectOnlyTheReadableFiles(const std::string& id) {
    EXPECT_EQ(Received(server_, id), (std::set<std::string>{"ok.txt", "readable.bin"}));
    EXPECT_TRUE(ReadFile(server_.server->FilePath(id, "", "readable.bin")) == ReadFile(readable_));
    EXPECT_TRUE(ReadFile(server_.server->FilePath(id, "", "ok.txt")) == ReadFile(files_ / "folder" / "ok.txt"));
    for (const std::string& line : server_.LogLines())
      for (const char* name : {"secret.bin", "hidden.txt", "link-to-secret"})
        EXPECT_EQ(line.find(name), std::string::npos) << name << " in " << line;
  }

  void UploadAsNobody(const std::string& id, bool websocket);

  ScopedVeloRoot root_;
  ServerUnderTest server_;
  fs::path files_, readable_, secret_;
  int port_ = 0;
  int wsPort_ = 0;
};

// One upload by the unprivileged account, over "/webpage" or the WebSocket
// server, polled to its end.
void AccountFilesTest::UploadAsNobody(const std::string& id, bool websocket) {
  const auto velosvc = Listening(1);
  ASSERT_TRUE(velosvc);
  if (websocket) {
    const Reply reply = Client({"ws", std::to_string(wsPort_), Upload(id, R"(,"uuid":"up-1"})")}, kNobody);
    ASSERT_TRUE(reply.answered) << reply.body;
    EXPECT_NE(reply.body.find(R"("success":true)"), std::string::npos) << reply.body;
  } else {
    const Reply reply = Client({"http", std::to_string(port_), "upload", Upload(id) + "}"}, kNobody);
    ASSERT_TRUE(reply.answered) << reply.body;
    EXPECT_EQ(reply.body, R"({"value":true})");
  }
  EXPECT_EQ(PolledToEnd(id), "Complete") << ReadFile(root_.path() / "velosvc-1.out");
  ExpectOnlyTheReadableFiles(id);
}

TEST_F(AccountFilesTest, APageUploadSendsOnlyWhatItsAccountMayRead) { UploadAsNobody("as-nobody-http", false); }

TEST_F(AccountFilesTest, AWebSocketUploadSendsOnlyWhatItsAccountMayRead) { UploadAsNobody("as-nobody-ws", true); }

// The upload goes on after a crash of the agent from a new request of the
// same account, whose owner is looked up anew: the readable files arrive
// whole, and the root-only ones are no more sent than before.
TEST_F(AccountFilesTest, AnUploadResumedAfterARestartReadsWithTheSameRights) {
  const std::string id = "as-nobody-resumed";
  // From the second slice on the server reads slowly, so the kill lands
  // mid-file.
  std::string why;
  ASSERT_TRUE(server_.server->SetFaults(
      R"({"rules":[{"action":"attachFile","fileName":"readable.bin","nth":[2,3,4],"rateBytesPerSecond":32768}]})", why))
      << why;
  const auto held = [&] {
    const auto report = server_.server->FileReportOf(id, "", "readable.bin");
    return report ? report->heldBytes : 0;
  };
  {
    const auto velosvc = Listening(1);
    ASSERT_TRUE(velosvc);
    const Reply reply = Client({"http", std::to_string(port_), "upload", Upload(id) + "}"}, kNobody);
    ASSERT_EQ(reply.body, R"({"value":true})");
    ASSERT_TRUE(WaitUntil([&] { return held() > 0; }, 60s)) << ReadFile(root_.path() / "velosvc-1.out");
    velosvc->Kill();
  }
  ASSERT_LT(held(), fs::file_size(readable_)) << "the kill came after the last byte";
  server_.server->ClearFaults();

  const auto velosvc = Listening(2);
  ASSERT_TRUE(velosvc);
  const Reply reply =
      Client({"http", std::to_string(port_), "upload", Upload(id, R"(,"resume":true})")}, kNobody);
  ASSERT_EQ(reply.body, R"({"value":true})");
  EXPECT_EQ(PolledToEnd(id), "Complete") << ReadFile(root_.path() / "velosvc-2.out");
  ExpectOnlyTheReadableFiles(id);
}


// "id" of the file routes: the Base64 of the path, escaped for a query.
std::string FileId(const std::string& path) {
  std::string id;
  for (const char c : Base64Encode(path)) {
    if (c == '+')
      id += "%2B";
    else if (c == '/')
      id += "%2F";
    else if (c == '=')
      id += "%3D";
    else
      id += c;
  }
  return id;
}

// What another account tries so that the agent takes it for someone else:
// its socket bound to 127.0.0.3 and a port number of the agent's own
// listener, or of root's open connection to the agent (the rows of those
// sockets carry the same two port numbers), or a socket it made and handed
// to a root process. Each request is still the account's own: "/preview" of
// the root-only file serves nothing of it and an upload sends only what the
// account may read; the readable file is served, so the trick's connection
// itself works.
TEST_F(AccountFilesTest, NoTrickWithPortsOrHeldSocketsPassesForAnotherAccount) {
  const auto velosvc = Listening(1);
  ASSERT_TRUE(velosvc);
  // Root's own connection to the agent, kept open while the others try.
  RawHttpClient rootClient(port_);
  ASSERT_NE(rootClient.Exchange("GET /deviceId HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").find("HTTP/1.1 200"),
            std::string::npos);
  const int rootClientPort = rootClient.LocalPort();
  ASSERT_GT(rootClientPort, 0);
  struct Trick {
    std::vector<std::string> options;
    const char* what;
  } tricks[] = {
      {{"--as", kNobody, "--bind", "127.0.0.3:" + std::to_string(port_)}, "the agent's own port"},
      {{"--as", kNobody, "--bind", "127.0.0.4:" + std::to_string(rootClientPort)}, "root's client port"},
      {{"--as", kNobody, "--hand-to-root"}, "a socket held by root"},
  };
  int n = 0;
  for (const Trick& trick : tricks) {
    const auto run = [&](std::vector<std::string> args) {
      std::vector<std::string> all = trick.options;
      all.insert(all.end(), args.begin(), args.end());
      return Client(all);
    };
    const Reply secret = run({"get", std::to_string(port_), "/preview?id=" + FileId(secret_.string())});
    EXPECT_EQ(secret.body.find("root's own secret"), std::string::npos) << trick.what << ": " << secret.body;
    const Reply readable = run({"get", std::to_string(port_), "/preview?id=" + FileId(readable_.string())});
    EXPECT_TRUE(readable.answered) << trick.what;
    EXPECT_TRUE(readable.body == ReadFile(readable_)) << trick.what << ": " << readable.body.size() << " bytes";
    const std::string id = "trick-" + std::to_string(++n);
    const Reply upload = run({"http", std::to_string(port_), "upload", Upload(id) + "}"});
    ASSERT_EQ(upload.body, R"({"value":true})") << trick.what;
    EXPECT_EQ(PolledToEnd(id), "Complete") << trick.what;
    ExpectOnlyTheReadableFiles(id);
  }
}

}  // namespace
