// The fake transfer server as a program, for trials by hand and for tests
// that run it as a separate process:
//
//   fake_transfer_server --root DIR [--bind 127.0.0.1] [--port N] [--tls]
//       [--job-key HEX64 --job-iv HEX32] [--verify-key TEXT]
//       [--faults FILE] [--no-upload-ids]
//
// It prints where it listens ("listening <url>", and "plain <url>" beside a
// TLS port), where it logs, and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testkit/transfer/FakeTransferServer.h"

namespace {

int Usage(const std::string& why) {
  std::cerr << "fake_transfer_server: " << why << "\n"
            << "usage: fake_transfer_server --root DIR [--bind ADDR] [--port N] [--tls]\n"
            << "       [--job-key HEX64 --job-iv HEX32] [--verify-key TEXT] [--faults FILE] [--no-upload-ids]\n";
  return 2;
}

bool FromHex(const std::string& hex, size_t size, std::string& out) {
  if (hex.size() != size * 2) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const std::string pair = hex.substr(i, 2);
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    out += static_cast<char>(std::stoi(pair, nullptr, 16));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  velo::testkit::FakeTransferServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--root" && value(text)) {
      options.root = text;
    } else if (arg == "--bind" && value(text)) {
      options.bindAddress = text;
    } else if (arg == "--port" && value(text)) {
      try {
        const unsigned long port = std::stoul(text);
        if (port > 65535) return Usage("bad port " + text);
        options.port = static_cast<uint16_t>(port);
      } catch (const std::exception&) {
        return Usage("bad port " + text);
      }
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--job-key" && value(text)) {
      if (!FromHex(text, 32, options.jobKey)) return Usage("--job-key takes 64 hex digits");
    } else if (arg == "--job-iv" && value(text)) {
      if (!FromHex(text, 16, options.jobIv)) return Usage("--job-iv takes 32 hex digits");
    } else if (arg == "--verify-key" && value(text)) {
      options.upload.verifyKey = text;
    } else if (arg == "--faults" && value(text)) {
      std::ifstream in(text, std::ios::binary);
      if (!in) return Usage("cannot read " + text);
      std::stringstream script;
      script << in.rdbuf();
      options.faultScript = script.str();
    } else if (arg == "--no-upload-ids") {
      options.upload.issueUploadIds = false;
    } else {
      return Usage("unknown or incomplete option " + arg);
    }
  }
  if (options.root.empty()) return Usage("--root is required");
  if (options.jobKey.empty() != options.jobIv.empty()) return Usage("--job-key and --job-iv go together");

  // The signals are taken by sigwait below, not by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    velo::testkit::FakeTransferServer server(options);
    server.Start();
    std::cout << "listening " << server.baseUrl() << "/" << std::endl;
    if (options.tls)
      std::cout << "plain http://" << options.bindAddress << ":" << server.plainPort() << "/" << std::endl
                << "certificate " << server.certificatePath().string() << std::endl;
    std::cout << "log " << server.logPath().string() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    server.Stop();
  } catch (const std::exception& e) {
    std::cerr << "fake_transfer_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
