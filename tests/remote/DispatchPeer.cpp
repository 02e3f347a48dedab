/*
 * Runs a Node.js app as a child process for the tests and gives them an HTTP client, a log reader
 * and helpers for the process-wide dispatch client. Start spawns the app and learns its port from
 * a file the app writes; Url and Control then use that port. Log reads the app's JSON lines piece
 * by piece, and Lines and Events filter what it returns. The process id is non-zero only while
 * there is a child left to reap, and Stop relies on that. The scene helpers at the end reset,
 * connect and clear the client singleton and its settings.
 */
#include "tests/remote/DispatchPeer.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "remote/WebsocketSailsClient.h"
#include "remote/WebsocketSailsClientSession.h"
#include "service/VelosvcConfig.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;

namespace velo::test {

namespace {

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// True at most once per child: waitpid reaps it, and a later call gets -1 and answers false. A
// caller that saw true must therefore set its pid to 0.
bool Exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

fs::path DispatchPeer::AppDir() { return VELO_DISPATCH_APP_DIR; }

// Looks at node first, then at two package folders, and names the first thing missing. Another
// package that is absent shows up only in the output that a failed Start returns.
std::string DispatchPeer::Unavailable() {
  if (FindProgram("node").empty()) return "node is not installed: run scripts/setup.sh";
  if (!fs::exists(AppDir() / "node_modules" / "sails") || !fs::exists(AppDir() / "node_modules" / "sails-hook-sockets"))
    return "the dispatch app's packages are not installed (" + (AppDir() / "node_modules").string() +
           "): run scripts/setup.sh";
  return {};
}

DispatchPeer::DispatchPeer(fs::path folder, DispatchPeerOptions options)
    : folder_(std::move(folder)), options_(std::move(options)) {
  fs::create_directories(folder_);
}

DispatchPeer::~DispatchPeer() { Stop(); }

std::string DispatchPeer::Start(bool samePort) {
  // With a given port another try would ask for the same one again, so only a port the app picks
  // itself is tried anew, up to five times in all.
  const bool givenPort = samePort && port_ != 0;
  for (int tries = 1;; ++tries) {
    std::string why = StartOnce(samePort);
    // The app picks a free port and then listens on it; another program can
    // take it in between, and the app then ends at its start.
    if (why.empty() || givenPort || tries == 5 || why.find("EADDRINUSE") == std::string::npos) return why;
  }
}

std::string DispatchPeer::StartOnce(bool samePort) {
  if (std::string why = Unavailable(); !why.empty()) return why;
  // The old child must be gone before pid_ is overwritten below, or nothing could end and reap it
  // any more.
  Stop();
  const fs::path portFile = folder_ / "port";
  // The wait below takes the file's existence as the sign of listening; one left by an earlier run
  // would end it at once with the old port.
  fs::remove(portFile);
  std::vector<std::string> args = {FindProgram("node"),
                                   (AppDir() / "app.js").string(),
                                   "--port-file",
                                   portFile.string(),
                                   "--log",
                                   (folder_ / "dispatch.jsonl").string(),
                                   "--ping-interval",
                                   std::to_string(options_.pingIntervalMs),
                                   "--ping-timeout",
                                   std::to_string(options_.pingTimeoutMs)};
  if (samePort && port_ != 0) {
    args.push_back("--port");
    args.push_back(std::to_string(port_));
  }
  if (!options_.tlsKey.empty()) {
    args.insert(args.end(), {"--tls-key", options_.tlsKey.string(), "--tls-cert", options_.tlsCert.string()});
  }
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change or go away before the
  // spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string output = (folder_ / "node.out").string();
  // Descriptor 1 is opened before it is duplicated to 2, so both streams share one file. It is
  // appended to, so the output of earlier starts stays in it.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The app keeps none of the test program's descriptors: holding the local
  // server's listening sockets, it would keep their ports taken after the
  // server closed them, and a server started again there would fail.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // posix_spawn searches no PATH, hence the full path from FindProgram, and it returns the error
  // number instead of setting errno.
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = 0;
    return "node could not be started: " + std::string(std::strerror(spawned));
  }
  bool exited = false;
  const bool listening = WaitUntil(
      [&] {
        // Asked before the port file, so an app that wrote its port and then ended still counts as
        // failed.
        if (Exited(pid_)) {
          exited = true;
          return true;
        }
        return fs::exists(portFile);
      },
      std::chrono::seconds(60));
  if (exited || !listening) {
    // The child is already reaped here; with pid_ at 0 the Stop below sends no signal to a number
    // the system may have given to another process. After a timeout pid_ stays, and Stop ends the
    // app.
    if (exited) pid_ = 0;
    const std::string why = (exited ? "the dispatch app ended at its start: " : "the dispatch app did not listen: ") +
                            ReadFile(output);
    Stop();
    return why;
  }
  // The file must hold the number as soon as it exists, since std::stoi throws on text without
  // one. port_ outlives Stop, which lets Start(true) ask for it again.
  port_ = std::stoi(ReadFile(portFile));
  return {};
}

// Does nothing without a child, so the destructor and StartOnce can call it at any time. Either
// way out of the wait has reaped the child before pid_ becomes 0.
void DispatchPeer::Stop() {
  if (pid_ == 0) return;
  ::kill(pid_, SIGTERM);
  if (!WaitUntil([&] { return Exited(pid_); }, std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = 0;
}

std::string DispatchPeer::Url() const {
  return std::string(options_.tlsKey.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

// Returns a copy of the list, but the documents are shared with later calls. Neither the offset
// nor the list is reset by a new start, so counts run on across restarts and the file must only
// grow.
std::vector<std::shared_ptr<rapidjson::Document>> DispatchPeer::Log() const {
  std::lock_guard<std::mutex> lock(logMutex_);
  // Only what was appended since the last read is parsed: the tests poll
  // the log every few milliseconds, and parsing all of it each time took a
  // core from the agent under test.
  std::ifstream in(folder_ / "dispatch.jsonl", std::ios::binary);
  if (in) {
    in.seekg(static_cast<std::streamoff>(logRead_));
    std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A line being written when read is incomplete: it is taken up once its
    // end is there.
    const size_t end = more.rfind('\n');
    if (end != std::string::npos) {
      // With "{}\n{}\n{" read, the last line end is at 5: the offset moves by 6, two lines are
      // parsed, and the single "{" is read again next time.
      logRead_ += end + 1;
      std::istringstream lines(more.substr(0, end + 1));
      for (std::string line; std::getline(lines, line);) {
        auto document = std::make_shared<rapidjson::Document>();
        document->Parse(line.c_str());
        // A line that is no JSON object is dropped for good, as the offset has already passed it.
        // Lines can thus call HasMember on each entry.
        if (!document->HasParseError() && document->IsObject()) log_.push_back(document);
      }
    }
  }
  return log_;
}

std::vector<std::shared_ptr<rapidjson::Document>> DispatchPeer::Lines(const std::string& type) const {
  std::vector<std::shared_ptr<rapidjson::Document>> lines;
  for (const auto& line : Log())
    if (line->HasMember("type") && (*line)["type"].IsString() && type == (*line)["type"].GetString())
      lines.push_back(line);
  return lines;
}

std::vector<std::shared_ptr<rapidjson::Document>> DispatchPeer::Events(const std::string& event) const {
  std::vector<std::shared_ptr<rapidjson::Document>> lines;
  // Each line of type "event" must have an "event" member: rapidjson's operator[] asserts on a
  // missing one.
  for (const auto& line : Lines("event"))
    if ((*line)["event"].IsString() && event == (*line)["event"].GetString()) lines.push_back(line);
  return lines;
}

std::string MemberText(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject() || !object.HasMember(name) || !object[name].IsString()) return "<none>";
  return object[name].GetString();
}

std::string MacChannel() { return WideToUtf8(GetMacAddressByIp(GetLocalIpAddress())); }

// Any exception, such as a refused connection or a broken answer, becomes 0, and `answer` is then
// left as it was.
int HttpPost(int port, const std::string& path, const std::string& contentType, const std::string& body,
             std::string* answer) {
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    http::request<http::string_body> request(http::verb::post, path, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::content_type, contentType);
    request.keep_alive(false);
    request.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    if (answer != nullptr) *answer = response.body();
    beast::error_code ignored;
    // The answer is complete by now; the overload with an error code keeps a failed shutdown from
    // throwing and turning the result into 0.
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    return response.result_int();
  } catch (const std::exception&) {
    return 0;
  }
}

int DispatchPeer::Control(const std::string& path, const std::string& json, std::string* body) const {
  return HttpPost(port_, path, "application/json", json, body);
}

// Leaves the host setting alone; ClearDispatchClientScene is what empties it.
void ResetDispatchClientScene() {
  SailsClientStopping = false;
  CWebsocketSailsClient::ReleaseInstance();
  const auto config = CVelosvcConfig::GetInstance();
  config->UpdateSettings([](VelosvcSettings& s) {
    s.developerMode = true;  // host.conf stays readable JSON
    s.uniqueId.clear();
  });
  config->SetDeviceId("");
  config->SetCommandUrl(L"");
}

// Connects once and then only polls; `ms` limits the polling, not the time ConnectAndRegister
// itself takes.
bool LinkDispatchClient(int ms) {
  const auto client = CWebsocketSailsClient::GetInstance();
  client->ConnectAndRegister();
  return WaitUntil(
      [&] {
        // Fetched anew in each round, since there may be no session yet or a different one than
        // before.
        const auto session = client->Session();
        return session && session->IsRegistered();
      },
      std::chrono::milliseconds(ms));
}

// developerMode is not put back: it stays on after ResetDispatchClientScene.
void ClearDispatchClientScene() {
  CWebsocketSailsClient::ReleaseInstance();
  CVelosvcConfig::GetInstance()->UpdateSettings([](VelosvcSettings& s) {
    s.host.clear();
    s.uniqueId.clear();
  });
}

}  // namespace velo::test
