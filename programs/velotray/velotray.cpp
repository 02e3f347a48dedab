// velotray: the stand-in for the per-user tray program. It takes the eight
// arguments the service starts it with, serves a TLS WebSocket on
// 127.0.0.1, writes its port file, reports its port to the service's
// "/response" route and answers requests from the script that
// VELOTRAY_SCRIPT names (see TrayScript.h). The downloads the service hands
// over it runs itself (DownloadRunner.h) unless the script answers them.
// Everything it is given goes to the script's log as JSON lines.
//
// It runs as a desktop user, and what it keeps is that user's: its state
// folder ($XDG_STATE_HOME/velotray, else ~/.local/state/velotray, 0700)
// holds its transfer store, the store's own secret (keys/) and its service
// logs (Logs/VELOTRA/). Nothing of the service's own folders is read or
// written here.
//
// usage: velotray <program folder> <log folder> <http port> <https port>
//                 <user name> <tray icon> <host> <launch id>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/InstallSecret.h"
#include "common/VeloLog.h"
#include "platform/MallocArenas.h"
#include "platform/UserSession.h"
#include "programs/velotray/DownloadRunner.h"
#include "programs/velotray/FormPost.h"
#include "programs/velotray/OwnAccount.h"
#include "programs/velotray/TrayCertificate.h"
#include "programs/velotray/TrayLog.h"
#include "programs/velotray/TrayScript.h"
#include "programs/velotray/TrayServer.h"
#include "tray/TrayInstallLayout.h"

namespace {

constexpr int kReportAttempts = 10;
constexpr int kReportRetryMs = 300;
constexpr int kReportTimeoutMs = 10000;

// The port file: the folder of argument 1 (the service's port folder)
// joined with the user name, or with "trayport" for a tray started without
// one. The service makes it for the tray's user before the start, in a
// folder the user cannot write; it is only truncated and written here, and
// only when it is a regular file of its own name: never through a link,
// never a FIFO waited on.
bool WritePortFile(const std::string& folder, const std::string& user, const std::string& text,
                   std::string* path, std::string* error) {
  const std::string name = user.empty() ? "trayport" : user;
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    *error = "the user name is not a file name";
    return false;
  }
  *path = folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat info {};
  bool written = false;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    *error = "not a regular file";
  else if (::ftruncate(fd, 0) != 0)
    *error = std::strerror(errno);
  else if (!(written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())))
    *error = std::strerror(errno);
  ::close(fd);
  return written;
}

// Points the service log of this process (the job's and the store's lines)
// and the store's secret at the state folder (the secret at a script's
// "secretFolder" instead); without one, nothing is logged (a root below
// /dev/null makes no folder) and no secret is made.
void UseStateFolder(const std::string& folder, const std::string& secretFolder) {
  {
    boost::unique_lock<boost::shared_mutex> lock(CVeloLog::LogRootFolderMutex);
    CVeloLog::LogRootFolder = folder.empty() ? std::string("/dev/null/") : folder + "/" + kTrayLogFolderName + "/";
  }
  CVeloLog::Init();
  SetInstallSecretFolder(folder.empty() ? std::string("/dev/null") : secretFolder.empty() ? folder : secretFolder);
}

// The state folder is made first: the log folder below it, and the store's
// secret, then lie in a folder of this user's alone. A folder that cannot be
// made so is logged, and the process logs nothing and keeps no secret.
std::string MakeStateFolder(const velotray::TrayScript& script, velotray::TrayLog& log) {
  const std::string stateFolder =
      script.stateFolder.empty() ? velotray::DownloadRunner::UserStateFolder() : script.stateFolder;
  std::string why;
  const bool ownState = velotray::DownloadRunner::PrepareStateFolder(stateFolder, &why);
  if (!ownState) {
    log.Line("stateFolder", [&](velotray::TrayLog::Writer& w) {
      w.Key("error");
      w.String(why.c_str());
    });
  }
  UseStateFolder(ownState ? stateFolder : std::string(), script.secretFolder);
  return stateFolder;
}

void LogStart(velotray::TrayLog& log, const std::string& userName, int port, const std::vector<std::string>& args) {
  log.Line("start", [&](velotray::TrayLog::Writer& w) {
    w.Key("user");
    w.String(userName.c_str());
    w.Key("port");
    w.Int(port);
    w.Key("args");
    w.StartArray();
    for (const std::string& arg : args) w.String(arg.c_str(), static_cast<rapidjson::SizeType>(arg.size()));
    w.EndArray();
  });
}

void WriteAndLogPortFile(velotray::TrayLog& log, const std::string& folder, const std::string& user,
                         const std::string& text) {
  std::string path;
  std::string error;
  const bool written = WritePortFile(folder, user, text, &path, &error);
  log.Line("portFile", [&](velotray::TrayLog::Writer& w) {
    w.Key("path");
    w.String(path.c_str());
    w.Key("text");
    w.String(text.c_str());
    if (!written) {
      w.Key("error");
      w.String(error.c_str());
    }
  });
}

// What the service handed this process at its start (platform
// CreateProcessAsUser): the bytes of the descriptor its variable names,
// read to their end; the descriptor is closed and the variable dropped.
std::string TakeHandedBytes() {
  const char* named = std::getenv(velo::platform::kHandedFdVariable);
  if (named == nullptr) return {};
  const int fd = std::atoi(named);
  ::unsetenv(velo::platform::kHandedFdVariable);
  if (fd != velo::platform::kHandedFd) return {};
  std::string bytes;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || bytes.size() + static_cast<size_t>(got) > 4096) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  std::fill(buffer, buffer + sizeof buffer, '\0');
  return bytes;
}

unsigned short PortNumber(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return text.empty() || *end != '\0' || value <= 0 || value > 65535 ? 0
                                                                       : static_cast<unsigned short>(value);
}

// Posts the port report, again a little later while the service's server
// cannot be reached.
void ReportPort(boost::asio::io_context& io, velotray::TrayLog& log, unsigned short httpPort,
                velotray::FormFields fields, int attempt) {
  velotray::PostForm(
      io, httpPort, "/response", fields, kReportTimeoutMs,
      [&io, &log, httpPort, fields, attempt](int status, const std::string& error) {
        log.Line("post", [&](velotray::TrayLog::Writer& w) {
          w.Key("path");
          w.String("/response");
          w.Key("status");
          w.Int(status);
          if (!error.empty()) {
            w.Key("error");
            w.String(error.c_str());
          }
        });
        if (status != 0 || attempt + 1 >= kReportAttempts) return;
        auto timer = std::make_shared<boost::asio::steady_timer>(io);
        timer->expires_after(std::chrono::milliseconds(kReportRetryMs));
        timer->async_wait([timer, &io, &log, httpPort, fields, attempt](boost::system::error_code) {
          ReportPort(io, log, httpPort, fields, attempt + 1);
        });
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: velotray <program folder> <log folder> <http port> <https port> "
                 "<user name> <tray icon> <host> <launch id>\n");
    return 2;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Read first: the descriptor is nothing else's.
  std::string handed = TakeHandedBytes();
  const std::string& programFolder = args[0];
  const std::string& inputUserName = args[4];
  const unsigned short httpPort = PortNumber(args[2]);

  velotray::TrayScript script;
  if (const char* scriptPath = std::getenv("VELOTRAY_SCRIPT"); scriptPath != nullptr && *scriptPath) {
    std::string error;
    if (!velotray::LoadTrayScript(scriptPath, &script, &error)) {
      std::fprintf(stderr, "velotray: %s\n", error.c_str());
      return 2;
    }
  }
  velo::platform::LimitMallocArenas();
  ::signal(SIGPIPE, SIG_IGN);
  if (script.ignoreSigterm) ::signal(SIGTERM, SIG_IGN);

  velotray::TrayLog log(script.log);
  const std::string stateFolder = MakeStateFolder(script, log);
  boost::asio::io_context io;
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
  std::string error;
  if (!velotray::UseNewSelfSignedCertificate(tls, &error)) {
    std::fprintf(stderr, "velotray: no certificate: %s\n", error.c_str());
    return 1;
  }
  velotray::TrayContext context{io, tls, script, log, httpPort, {}, {}, {}};
  context.terminate = [&io, &log] {
    log.Line("terminate");
    io.stop();
  };
  velotray::DownloadRunner runner(io, log, httpPort, stateFolder);
  runner.TakeHandedSecret(std::move(handed));
  context.run = [&runner](const std::string& action, const rapidjson::Document& request) {
    return runner.Answer(action, request);
  };
  // A terminate or SIGTERM ends the process through the same door: the
  // runner's jobs stop as pauses and are joined, so the next start resumes.
  boost::asio::signal_set signals(io);
  if (!script.ignoreSigterm) {
    signals.add(SIGTERM);
    signals.add(SIGINT);
    signals.async_wait([&io, &log](const boost::system::error_code& ec, int) {
      if (ec) return;
      log.Line("signal");
      io.stop();
    });
  }
  velotray::TrayServer server(context);
  if (!server.Listen(&error)) {
    std::fprintf(stderr, "velotray: %s\n", error.c_str());
    return 1;
  }
  const std::string port = std::to_string(server.Port());
  const std::string userName = velotray::OwnAccountName();
  LogStart(log, userName, server.Port(), args);
  server.Accept();

  if (script.portFile)
    WriteAndLogPortFile(log, programFolder, inputUserName, script.hasPortFileText ? script.portFileText : port);
  if (script.report && httpPort != 0) {
    ReportPort(io, log, httpPort,
               {{"_action", "port"},
                {"_inputUserName", inputUserName},
                {"_userName", userName},
                {"_port", script.reportPort.empty() ? port : script.reportPort}},
               0);
  }
  // The transfer state store opens once the loop runs, after the listener
  // and the port report are under way: opening it makes and syncs several
  // SQLite files, which a page's first hand-over would otherwise wait for.
  // A store that does not open here is tried again (and its failure
  // logged) at the first hand-over.
  boost::asio::post(io, [&runner] {
    std::string ignored;
    runner.OpenStore(&ignored);
  });
  io.run();
  runner.Shutdown();
  return 0;
}
