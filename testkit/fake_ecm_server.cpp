// The fake ECM server as a program, for trials: prints "port <n>" and
// serves until SIGINT or SIGTERM.
//   fake_ecm_server --store DIR [--port N] [--log FILE] [--faults FILE]
//                   [--integer-ids]
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testkit/ecm/FakeEcmServer.h"

int main(int argc, char** argv) {
  velo::testkit::FakeEcmServerOptions options;
  std::string faultsPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") options.port = static_cast<uint16_t>(std::stoi(value()));
    else if (arg == "--store") options.storeRoot = value();
    else if (arg == "--log") options.logPath = value();
    else if (arg == "--faults") faultsPath = value();
    else if (arg == "--integer-ids") options.integerFolderIds = true;
    else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (options.storeRoot.empty()) {
    std::cerr << "fake_ecm_server: --store DIR is required\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  velo::testkit::FakeEcmServer server(options);
  if (!faultsPath.empty()) {
    std::ifstream in(faultsPath);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!in || !server.SetFaults(text.str(), error)) {
      std::cerr << "fake_ecm_server: bad fault script " << faultsPath << ": " << error << "\n";
      return 2;
    }
  }
  try {
    server.Start();
  } catch (const std::exception& e) {
    std::cerr << "fake_ecm_server: " << e.what() << "\n";
    return 1;
  }
  std::cout << "port " << server.port() << std::endl;
  int signal = 0;
  sigwait(&signals, &signal);
  server.Stop();
  return 0;
}
