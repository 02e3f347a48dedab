#pragma once
// The agent as scripts/install.sh lays it down on the current VELOTRA_ROOT
// (a ScopedVeloRoot), for the tests that run the real velosvc as a page
// meets it: listening on one free port chosen by the test, with the test's
// page origin listed, and without its watchdog.
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"

namespace velo::test {

// Installs the agent and writes its server.conf: plain HTTP on `port` only
// (no TLS, WebSocket or fallback ports on a shared machine) and `origin` in
// "allowed_origins". velomgr is uninstalled again: it would outlive the
// test, and it would start a killed service again by itself. Returns the
// data folder (install.sh put the velotray program in the program folder,
// TrayProgramPath); empty with the reason in *failure when the install did
// not go through.
inline std::filesystem::path InstallUnwatchedAgent(int port, const std::string& origin, std::string* failure) {
  const auto install = RunProcess("/bin/bash", {std::string(VELO_SOURCE_DIR) + "/scripts/install.sh", BinDir().string()});
  const std::string marker = "configuration and data folder: ";
  const size_t at = install.output.find(marker);
  if (install.exitCode != 0 || at == std::string::npos) {
    *failure = install.output;
    return {};
  }
  const std::string line = install.output.substr(at + marker.size(), install.output.find('\n', at) - at - marker.size());
  const std::filesystem::path data = line.substr(0, line.rfind(" ("));
  if (!std::filesystem::is_directory(data)) {
    *failure = "no data folder " + data.string() + " in " + install.output;
    return {};
  }
  const auto unwatched = RunProcess(BinDir() / "velomgr", {"-uninstall"});
  if (unwatched.exitCode != 0) {
    *failure = unwatched.output;
    return {};
  }
  WriteFile(data / "server.conf", R"({"listening_ports":")" + std::to_string(port) +
                                      R"(","ssl_port":"0","websocket_server_port":0,"fallback_ports":false,)"
                                      R"("allowed_origins":[")" + origin + "\"]}");
  return data;
}

}  // namespace velo::test
