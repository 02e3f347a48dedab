// The fake MFT server as a program, for the kill-and-restart tests and
// trials: prints "port <n>" (and, with --tls, writes the certificate a
// client trusts to --ca) and serves until SIGINT or SIGTERM.
//   fake_mft_server [--port N] [--log FILE] [--delay-min MS] [--delay-max MS]
//                   [--seed N] [--status N] [--body TEXT] [--tls --ca FILE]
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "testkit/transfer/FakeMftServer.h"

int main(int argc, char** argv) {
  velo::testkit::FakeMftServerOptions options;
  std::string caPath;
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
    else if (arg == "--log") options.logPath = value();
    else if (arg == "--delay-min") options.delayMinMs = std::stoi(value());
    else if (arg == "--delay-max") options.delayMaxMs = std::stoi(value());
    else if (arg == "--seed") options.seed = static_cast<unsigned>(std::stoul(value()));
    else if (arg == "--status") options.answer.status = std::stoi(value());
    else if (arg == "--body") options.answer.body = value();
    else if (arg == "--tls") options.tls = true;
    else if (arg == "--ca") caPath = value();
    else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  velo::testkit::FakeMftServer server(options);
  try {
    server.Start();
  } catch (const std::exception& e) {
    std::cerr << "fake_mft_server: " << e.what() << "\n";
    return 1;
  }
  if (options.tls && !caPath.empty()) std::ofstream(caPath) << server.certificatePem();
  std::cout << "port " << server.port() << std::endl;
  int signal = 0;
  sigwait(&signals, &signal);
  server.Stop();
  return 0;
}
