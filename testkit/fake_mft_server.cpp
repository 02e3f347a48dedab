// The fake MFT server as a program, for the kill-and-restart tests and
// trials: prints "port <n>" (and, with --tls, writes the certificate a
// client trusts to --ca) and serves until SIGINT or SIGTERM.
//   fake_mft_server [--port N] [--log FILE] [--delay-min MS] [--delay-max MS]
//                   [--seed N] [--status N] [--body TEXT] [--tls --ca FILE]
#include <climits>
#include <fstream>
#include <iostream>
#include <string>

#include "testkit/peer/PeerProgram.h"
#include "testkit/transfer/FakeMftServer.h"

int main(int argc, char** argv) {
  velo::testkit::FakeMftServerOptions options;
  std::string caPath;
  velo::testkit::PeerArguments args("fake_mft_server", argc, argv);
  while (args.Next()) {
    if (args.Is("--port")) options.port = static_cast<uint16_t>(args.Number(65535));
    else if (args.Is("--log")) options.logPath = args.Value();
    else if (args.Is("--delay-min")) options.delayMinMs = static_cast<int>(args.Number(INT_MAX));
    else if (args.Is("--delay-max")) options.delayMaxMs = static_cast<int>(args.Number(INT_MAX));
    else if (args.Is("--seed")) options.seed = static_cast<unsigned>(args.Number(UINT_MAX));
    else if (args.Is("--status")) options.answer.status = static_cast<int>(args.Number(INT_MAX));
    else if (args.Is("--body")) options.answer.body = args.Value();
    else if (args.Is("--tls")) options.tls = true;
    else if (args.Is("--ca")) caPath = args.Value();
    else args.Unknown();
  }
  velo::testkit::FakeMftServer server(options);
  return velo::testkit::ServeUntilStopSignal("fake_mft_server", server, [&] {
    if (options.tls && !caPath.empty()) std::ofstream(caPath) << server.certificatePem();
    std::cout << "port " << server.port() << std::endl;
  });
}
