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

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/server/RawHttpClient.h"
#include "tests/support/AccountProcess.h"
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

using Reply = PageClientReply;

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
    data_ = data;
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

  // An upload as above of the given paths only.
  std::string UploadOf(const std::string& id, const std::vector<std::string>& paths,
                       const std::string& more = std::string()) const {
    std::string files;
    for (const std::string& path : paths)
      files += std::string(files.empty() ? "" : ",") + R"({"filePath":)" + JsonQuote(path) + "}";
    return R"({"action":"upload","transferID":)" + JsonQuote(id) + R"(,"transferServer":)" +
           JsonQuote(server_.server->url()) + R"(,"files":[)" + files + R"(],"sliceSize":131072,)" +
           R"("sessionCount":2,"attachFileSize":-1)" + more + "}";
  }

  // A page action of the unprivileged account over "/webpage".
  Reply AskAsNobody(const std::string& action, const std::string& parameters) {
    return RunPageClient({"http", std::to_string(port_), action, parameters}, kNobodyAccount);
  }

  // The archives of compressed uploads anywhere in the agent's data folder.
  std::vector<fs::path> Archives() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data_, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".zip") found.push_back(it->path());
    return found;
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
  fs::path data_;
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
    const Reply reply =
        RunPageClient({"ws", std::to_string(wsPort_), Upload(id, R"(,"uuid":"up-1"})")}, kNobodyAccount);
    ASSERT_TRUE(reply.answered) << reply.body;
    EXPECT_NE(reply.body.find(R"("success":true)"), std::string::npos) << reply.body;
  } else {
    const Reply reply = RunPageClient({"http", std::to_string(port_), "upload", Upload(id) + "}"}, kNobodyAccount);
    ASSERT_TRUE(reply.answered) << reply.body;
    EXPECT_EQ(reply.body, R"({"value":true})");
  }
  EXPECT_EQ(PolledUploadState(port_, id, kNobodyAccount), "Complete") << ReadFile(root_.path() / "velosvc-1.out");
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
    const Reply reply = RunPageClient({"http", std::to_string(port_), "upload", Upload(id) + "}"}, kNobodyAccount);
    ASSERT_EQ(reply.body, R"({"value":true})");
    ASSERT_TRUE(WaitUntil([&] { return held() > 0; }, 60s)) << ReadFile(root_.path() / "velosvc-1.out");
    velosvc->Kill();
  }
  ASSERT_LT(held(), fs::file_size(readable_)) << "the kill came after the last byte";
  server_.server->ClearFaults();

  const auto velosvc = Listening(2);
  ASSERT_TRUE(velosvc);
  const Reply reply =
      RunPageClient({"http", std::to_string(port_), "upload", Upload(id, R"(,"resume":true})")}, kNobodyAccount);
  ASSERT_EQ(reply.body, R"({"value":true})");
  EXPECT_EQ(PolledUploadState(port_, id, kNobodyAccount), "Complete") << ReadFile(root_.path() / "velosvc-2.out");
  ExpectOnlyTheReadableFiles(id);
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
      {{"--bind", "127.0.0.3:" + std::to_string(port_)}, "the agent's own port"},
      {{"--bind", "127.0.0.4:" + std::to_string(rootClientPort)}, "root's client port"},
      {{"--hand-to-root"}, "a socket held by root"},
  };
  int n = 0;
  for (const Trick& trick : tricks) {
    const auto run = [&](std::vector<std::string> args) {
      std::vector<std::string> all = trick.options;
      all.insert(all.end(), args.begin(), args.end());
      return RunPageClient(all, kNobodyAccount);
    };
    const Reply secret = run({"get", std::to_string(port_), "/preview?id=" + FileRouteId(secret_.string())});
    EXPECT_EQ(secret.body.find("root's own secret"), std::string::npos) << trick.what << ": " << secret.body;
    const Reply readable = run({"get", std::to_string(port_), "/preview?id=" + FileRouteId(readable_.string())});
    EXPECT_TRUE(readable.answered) << trick.what;
    EXPECT_TRUE(readable.body == ReadFile(readable_)) << trick.what << ": " << readable.body.size() << " bytes";
    const std::string id = "trick-" + std::to_string(++n);
    const Reply upload = run({"http", std::to_string(port_), "upload", Upload(id) + "}"});
    ASSERT_EQ(upload.body, R"({"value":true})") << trick.what;
    EXPECT_EQ(PolledUploadState(port_, id, kNobodyAccount), "Complete") << trick.what;
    ExpectOnlyTheReadableFiles(id);
  }
}

}  // namespace

namespace {

// "/preview" of a path, as the unprivileged account.
Reply PreviewAsNobody(int port, const std::string& path) {
  return RunPageClient({"get", std::to_string(port), "/preview?id=" + FileRouteId(path)}, kNobodyAccount);
}

// A FIFO the other account could open, as it could make one of its own.
fs::path MakeFifo(const fs::path& path) {
  EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0);
  fs::permissions(path, fs::perms(0666));
  return path;
}

}  // namespace

// What a page names must be a file of the account's: the kernel's links
// through which a thread of the agent reaches the agent's own open files
// (its logs among them) and folders, files of /proc, devices that never end
// and FIFOs that never answer are answered by "/preview" as a file that
// cannot be read, and an upload leaves them out and sends the rest.
TEST_F(AccountFilesTest, KernelLinksDevicesAndFifosAreNeitherServedNorSent) {
  const fs::path fifo = MakeFifo(files_ / "fifo");
  const auto velosvc = Listening(1);
  ASSERT_TRUE(velosvc);
  std::vector<std::string> refused = {"/dev/urandom", "/dev/zero", fifo.string(), "/proc/self/environ",
                                      "/proc/self/root" + readable_.string()};
  for (int fd = 0; fd < 64; ++fd) refused.push_back("/proc/self/fd/" + std::to_string(fd));
  // Each is answered as a file that cannot be read: the failure reply,
  // without a byte of content.
  for (const std::string& path : refused) {
    const Reply reply = PreviewAsNobody(port_, path);
    EXPECT_TRUE(reply.answered) << path;
    EXPECT_EQ(reply.body.size(), 0u) << path << ": " << reply.body.substr(0, 200);
  }
  // The readable file itself is served: the refusals are the paths'.
  EXPECT_TRUE(PreviewAsNobody(port_, readable_.string()).body == ReadFile(readable_));

  std::vector<std::string> listed = {readable_.string()};
  for (const std::string& path : refused)
    if (path.rfind("/proc/self/root", 0) != 0) listed.push_back(path);
  const std::string id = "kernel-links";
  ASSERT_EQ(AskAsNobody("upload", UploadOf(id, listed)).body, R"({"value":true})");
  EXPECT_EQ(PolledUploadState(port_, id, kNobodyAccount), "Complete") << ReadFile(root_.path() / "velosvc-1.out");
  EXPECT_EQ(Received(server_, id), (std::set<std::string>{"readable.bin"}));
}

// The file questions of a page look where opening goes: "existPath" and
// "openFolder" of the kernel's links to the agent's own descriptors and
// folders (its stores and logs among them) answer as for a path that does
// not exist, so their kind and presence stay the agent's; the account's own
// file is still found.
TEST_F(AccountFilesTest, FileQuestionsThroughKernelLinksAnswerAsForAMissingPath) {
  const auto velosvc = Listening(1);
  ASSERT_TRUE(velosvc);
  const auto ask = [&](const std::string& action, const std::string& path) {
    const char* key = action == "openFolder" ? "folderPath" : "path";
    return AskAsNobody(action, R"({"action":")" + action + R"(",")" + key + R"(":)" + JsonQuote(path) + "}");
  };
  const std::string missing = (files_ / "missing").string();
  std::vector<std::string> links = {"/proc/self/cwd", "/proc/self/root" + readable_.string()};
  for (int fd = 0; fd < 64; ++fd) links.push_back("/proc/self/fd/" + std::to_string(fd));
  for (const std::string action : {"existPath", "openFolder"}) {
    const Reply none = ask(action, missing);
    ASSERT_TRUE(none.answered) << action;
    EXPECT_EQ(none.body, "false") << action;
    for (const std::string& path : links) {
      const Reply reply = ask(action, path);
      EXPECT_EQ(reply.answered, none.answered) << action << " " << path;
      EXPECT_EQ(reply.body, none.body) << action << " " << path;
    }
  }
  EXPECT_EQ(ask("existPath", readable_.string()).body, "true");
}

// A compressed upload packs regular files and folders only: one that lists
// a device or a FIFO is refused as a list that cannot be read. Nothing is
// packed from it, no archive stays behind, nothing reaches the server, and
// the agent still stops at once (a job waiting on the FIFO would hold the
// stop for good).
TEST_F(AccountFilesTest, ACompressedUploadOfADeviceOrAFifoIsRefused) {
  const fs::path fifo = MakeFifo(files_ / "fifo");
  const auto velosvc = Listening(1);
  ASSERT_TRUE(velosvc);
  const std::vector<std::pair<std::string, std::string>> jobs = {{"packed-urandom", "/dev/urandom"},
                                                                 {"packed-fifo", fifo.string()}};
  for (const auto& [id, path] : jobs) {
    ASSERT_EQ(AskAsNobody("upload", UploadOf(id, {readable_.string(), path}, R"(,"isCompress":true)")).body,
              R"({"value":true})");
  }
  // Both lists were taken up, then refused: their archives are gone.
  for (const auto& [id, path] : jobs) {
    EXPECT_TRUE(WaitUntil(
        [&, id = id] {
          return AskAsNobody("uploadState", R"({"action":"uploadState","transferID":)" + JsonQuote(id) + "}")
                     .body.find(R"("resourceID":"makeTransferList")") != std::string::npos;
        },
        60s))
        << id;
  }
  EXPECT_TRUE(WaitUntil([&] { return Archives().empty(); }, 20s)) << ::testing::PrintToString(Archives());
  const auto ended = velosvc->Stop(20s);
  EXPECT_TRUE(ended.has_value()) << "velosvc did not end on SIGTERM";
  EXPECT_TRUE(Archives().empty()) << ::testing::PrintToString(Archives());
  for (const auto& [id, path] : jobs) EXPECT_TRUE(Received(server_, id).empty()) << id;
}

// The packing of a file far larger than can be packed in the test's time
// ends at a cancel of the page, and at a stop of the agent (SIGTERM), each
// within a moment, and the partial archive is removed. (The file is sparse:
// it takes no room, and its zeros pack small.)
TEST_F(AccountFilesTest, ACancelOrAStopEndsThePackingOfALargeFileAndLeavesNoArchive) {
  const fs::path big = files_ / "big.bin";
  std::ofstream(big).close();
  fs::resize_file(big, std::uintmax_t{256} << 30);
  fs::permissions(big, fs::perms(0644));
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "SIGTERM");
    const auto velosvc = Listening(cancel ? 1 : 2);
    ASSERT_TRUE(velosvc);
    const std::string id = cancel ? "packing-cancelled" : "packing-stopped";
    ASSERT_EQ(AskAsNobody("upload", UploadOf(id, {big.string()}, R"(,"isCompress":true)")).body,
              R"({"value":true})");
    // Packing: the archive is there and growing.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const auto archives = Archives();
          std::error_code ec;
          return archives.size() == 1 && fs::file_size(archives.front(), ec) > 0;
        },
        60s));
    const auto asked = std::chrono::steady_clock::now();
    if (cancel) {
      const Reply cancelled =
          AskAsNobody("uploadCancel", R"({"action":"uploadCancel","transferID":)" + JsonQuote(id) + "}");
      EXPECT_NE(cancelled.body.find(R"("value":true)"), std::string::npos) << cancelled.body;
      EXPECT_TRUE(WaitUntil([&] { return Archives().empty(); }, 10s)) << ::testing::PrintToString(Archives());
    } else {
      EXPECT_TRUE(velosvc->Stop(10s).has_value()) << "velosvc did not end on SIGTERM";
      EXPECT_TRUE(Archives().empty()) << ::testing::PrintToString(Archives());
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    RecordProperty(cancel ? "cancelMs" : "stopMs", static_cast<int>(took.count()));
    EXPECT_TRUE(Received(server_, id).empty());
  }
}

// What velosvc writes for itself (logs, stores, state) while it serves an
// account's upload is not for other accounts: no file or folder it made
// may be read or written by them.
TEST_F(AccountFilesTest, TheFilesTheAgentMakesAreNotForOtherAccounts) {
  std::set<fs::path> before;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root_.path(), ec), end; !ec && it != end; it.increment(ec))
    before.insert(it->path());
  {
    const auto velosvc = Listening(1);
    ASSERT_TRUE(velosvc);
    const std::string id = "made-files";
    ASSERT_EQ(AskAsNobody("upload", UploadOf(id, {readable_.string(), (files_ / "folder").string()})).body,
              R"({"value":true})");
    EXPECT_EQ(PolledUploadState(port_, id, kNobodyAccount), "Complete");
    EXPECT_TRUE(velosvc->Stop(30s).has_value());
  }
  // Made public on purpose, with their own modes: the local server's
  // certificate (its key stays private) and the firewall's rule list.
  const std::set<std::string> publicFiles = {"localserver.crt", "policy.json"};
  int made = 0, logs = 0;
  for (fs::recursive_directory_iterator it(root_.path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (before.count(it->path()) != 0 || it->path().filename() == "velosvc-1.out" ||
        publicFiles.count(it->path().filename().string()) != 0)
      continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    ++made;
    if (S_ISREG(info.st_mode) && it->path().string().find("/Logs/") != std::string::npos) ++logs;
    EXPECT_EQ(info.st_mode & (S_IROTH | S_IWOTH), 0u) << it->path() << " mode " << std::oct << (info.st_mode & 07777);
  }
  EXPECT_GT(made, 0) << "velosvc made no file";
  EXPECT_GT(logs, 0) << "velosvc wrote no log";
}
