/*
 * Builds and takes down the scene the tray tests run in, and reads back what the trays did. One
 * HTTP server serves a whole suite, while the folders, script, environment variable and tray
 * manager are set up anew for each test. Trays report through a record file of JSON lines, which
 * the queries parse afresh at each call, so waiting for a tray means polling that file. The link
 * fixture adds a stopped websocket client and a shorter or longer exchange bound, both set after
 * the base scene stands and undone before it falls.
 */
#include "tests/tray/TrayFixture.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <rapidjson/document.h>
#include <sstream>
#include <thread>

#include "common/VeloLog.h"
#include "platform/ProcessControl.h"
#include "platform/UserSession.h"
#include "server/MongooseServer.h"
#include "service/VelosvcConfig.h"
#include "tray/VelotrayManager.h"
#include "tests/support/TrayProgram.h"
#include "tray/WebsocketTrayClient.h"

namespace velo::test {

namespace fs = std::filesystem;
namespace vp = velo::platform;

int TrayFixture::httpPort_ = 0;
// Read when StartServer writes the configuration, so a change takes effect only at the next start.
std::string TrayFixture::pageOrigin_ = kTrayFixturePageOrigin;
int TrayFixture::sslPort_ = 0;

// The effective account counts, not the login name. An account without a passwd entry gives an
// empty string.
std::string CurrentUser() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "";
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  return WaitUntil(done, std::chrono::milliseconds(timeoutMs));
}

namespace {

// The folder is made at first use and lives until the process ends. The server starts before any
// test object exists, so its configuration cannot lie below a test's own root.
fs::path ServerConfPath() {
  static TempDir serverDir;
  return serverDir.path() / "server.conf";
}

}  // namespace

// The server listens on ports the system chooses, read back once it runs,
// at every start: a port taken from the system and let go again, before the
// first start or across a restart, is free for any other socket of a busy
// machine meanwhile, and the server then could not bind it.
void TrayFixture::StartServer() {
  // The list form, plain and TLS port in one text; the start-up tests use
  // the separate "ssl_port" form.
  WriteFile(ServerConfPath(), "{\"listening_ports\":\"0,0s\",\"num_threads\":\"8\",\"fallback_ports\":false,"
                              "\"allowed_origins\":[\"" + pageOrigin_ + "\"]}");
  const auto server = CMongooseServer::GetInstance();
  ASSERT_TRUE(server->Start(ServerConfPath().string()));
  // The ports were asked for as "0,0s", so the numbers are known only once the server runs. A
  // failed start has already returned above, leaving the earlier values.
  httpPort_ = std::stoi(server->listeningPort);
  sslPort_ = std::stoi(server->tlsPort);
}

void TrayFixture::SetUpTestSuite() { StartServer(); }

// The old instance must be gone before StartServer asks for one. Arguments built by TrayArgs
// before this call still name the old ports.
void TrayFixture::RestartServer() {
  CMongooseServer::ReleaseInstance();
  StartServer();
}

void TrayFixture::TearDownTestSuite() { CMongooseServer::ReleaseInstance(); }

void TrayFixture::SetUp() {
  // Resolved to its canonical form, so that later path comparisons and the tray's arguments do not
  // depend on symbolic links in the temporary folder's path.
  data_ = fs::canonical(root_.path()) / "data";
  fs::create_directories(data_);
  InstallTrayProgram();
  script_ = data_ / "script.json";
  log_ = data_ / "tray.jsonl";
  user_ = CurrentUser();
  if (const char* previous = std::getenv("VELOTRAY_SCRIPT")) {
    previousScript_ = previous;
    hadScript_ = true;
  }
  ::setenv("VELOTRAY_SCRIPT", script_.c_str(), 1);
  // Needs script_ and log_ set above, as the script names the record's path.
  WriteScript("");

  // An instance left by an earlier test would bring its known trays and ports along.
  CVelotrayManager::ReleaseInstance();
  const auto config = CVelosvcConfig::GetInstance();
  config->UpdateSettings([&](VelosvcSettings& s) {
    s.velosvc_path = data_.string();
    s.userName = std::wstring(user_.begin(), user_.end());
    s.host.clear();
    s.showTrayIcon = true;
  });
  // Set again for every test, so a test may change the wait without restoring it.
  config->trayStartWaitMs = kTrayFixtureStartWaitMs;
}

void TrayFixture::TearDown() {
  // The manager goes before the trays are killed, so that it cannot start one again in their
  // place.
  CVelotrayManager::ReleaseInstance();
  for (const TrayLogLine& start : Events("start")) {
    ::kill(start.pid, SIGKILL);
    // Waiting for the end keeps a dying tray from writing below the root while that is being
    // removed.
    vp::WaitProcessEnd(start.pid, 2000);
  }
  // The flag tells a variable that was set but empty from one that was not set at all.
  if (hadScript_)
    ::setenv("VELOTRAY_SCRIPT", previousScript_.c_str(), 1);
  else
    ::unsetenv("VELOTRAY_SCRIPT");
}

// The comma is added only when members follow: an empty argument gives an object of just "log" and
// "stateFolder". The record is left as it is, so its lines add up over the rewrites within a test.
void TrayFixture::WriteScript(const std::string& members) {
  WriteFile(script_, "{\"log\":\"" + log_.string() + "\",\"stateFolder\":\"" + TrayStateFolder().string() + "\"" +
                         (members.empty() ? "" : ",") + members + "}");
}

fs::path TrayFixture::TrayStateFolder() const { return root_.path() / "state" / "velotray"; }

std::vector<TrayLogLine> TrayFixture::Log() const {
  std::vector<TrayLogLine> lines;
  std::error_code ec;
  // Before the first tray writes, there is no record, which counts as an empty one.
  if (!fs::exists(log_, ec)) return lines;
  std::istringstream in(ReadFile(log_));
  for (std::string text; std::getline(in, text);) {
    rapidjson::Document d;
    d.Parse(text.c_str());
    // A tray may be in the middle of writing its last line. Such a fragment does not parse and is
    // skipped, and the next poll reads it whole.
    if (d.HasParseError() || !d.IsObject()) continue;
    TrayLogLine line;
    const auto str = [&d](const char* name) {
      return d.HasMember(name) && d[name].IsString()
                 ? std::string(d[name].GetString(), d[name].GetStringLength())
                 : std::string();
    };
    const auto num = [&d](const char* name) {
      return d.HasMember(name) && d[name].IsInt() ? d[name].GetInt() : 0;
    };
    line.event = str("event");
    line.pid = num("pid");
    line.user = str("user");
    line.port = num("port");
    line.connection = num("connection");
    line.text = str("text");
    line.path = str("path");
    line.status = num("status");
    line.resumed = d.HasMember("resumed") && d["resumed"].IsBool() && d["resumed"].GetBool();
    // The elements must be strings, as GetString does not convert other JSON types.
    if (d.HasMember("args") && d["args"].IsArray())
      for (const auto& arg : d["args"].GetArray()) line.args.emplace_back(arg.GetString());
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<TrayLogLine> TrayFixture::Events(const std::string& event) const {
  std::vector<TrayLogLine> found;
  for (TrayLogLine& line : Log())
    if (line.event == event) found.push_back(std::move(line));
  return found;
}

std::vector<std::string> TrayFixture::RequestTexts() const {
  std::vector<std::string> texts;
  for (TrayLogLine& line : Events("request")) texts.push_back(std::move(line.text));
  return texts;
}

// The whole record is searched, so a request received before the call satisfies it at once. To
// wait for a new one, use a text not sent earlier in the test.
bool TrayFixture::WaitRequest(const std::string& text, int timeoutMs) const {
  return WaitFor(
      [&] {
        for (const std::string& received : RequestTexts())
          if (received == text) return true;
        return false;
      },
      timeoutMs);
}

// The count is a total since the test began. To wait for one more event, take the present number
// first and pass it plus one.
bool TrayFixture::WaitEvents(const std::string& event, size_t count, int timeoutMs) const {
  return WaitFor([&] { return Events(event).size() >= count; }, timeoutMs);
}

// Returns once the process is started, which says nothing about its port report; a test that needs
// the port waits for that itself.
pid_t TrayFixture::StartTray(const std::vector<std::string>& args) {
  pid_t pid = 0;
  return vp::CreateProcessAsUser(user_, TrayProgramPath().string(), args, 5000, &pid,
                                 CVelotrayManager::TrayEnvironmentNames()) == vp::ERROR_SUCCESS
             ? pid
             : 0;
}

std::vector<std::string> TrayFixture::TrayArgs(const std::string& user) const {
  return {TrayPortFolder().string(), (TrayStateFolder() / "Logs").string() + "/", std::to_string(httpPort_),
          std::to_string(sslPort_), user, "true", "false", "11111111-2222-3333-4444-555555555555"};
}

// The base comes first because it fills user_, from which wuser_ is made. The exchange bound is
// saved before it is overwritten, for TearDown to put back.
void TrayLinkFixture::SetUp() {
  TrayFixture::SetUp();
  TrayClientStopping = false;
  CWebsocketTrayClient::GetInstance()->Stop();
  const auto config = CVelosvcConfig::GetInstance();
  previousExchangeMs_ = config->trayExchangeTimeoutMs;
  config->trayExchangeTimeoutMs = exchangeMs_;
  wuser_ = std::wstring(user_.begin(), user_.end());
}

// The client stops while the trays still run; the base then kills them.
void TrayLinkFixture::TearDown() {
  CWebsocketTrayClient::GetInstance()->Stop();
  TrayClientStopping = false;
  CVelosvcConfig::GetInstance()->trayExchangeTimeoutMs = previousExchangeMs_;
  TrayFixture::TearDown();
}

std::string TrayLinkFixture::ServiceLogs() const {
  // The log goes where the configuration last put its root: a suite that
  // lays down its own agent settings (a root of its own) logs there, not
  // below this fixture's root, and a failure's message would show nothing.
  std::vector<fs::path> folders = {root_.path() / "Logs" / "VELOTRA"};
  const fs::path current = CVeloLog::LogFolderA();
  std::error_code ec;
  // Two spellings of one folder are read once. If the comparison fails, as with a missing folder,
  // the current one is added too, and the iterator below yields nothing for a folder it cannot
  // open.
  if (!fs::equivalent(current, folders.front(), ec)) folders.push_back(current);
  std::string all;
  for (const fs::path& folder : folders)
    for (const auto& entry : fs::directory_iterator(folder, ec))
      all += ReadFile(entry.path());
  return all;
}

}  // namespace velo::test
