// The fake UPnP Internet gateway as a program, for trials: prints
// "port <n>" and "url <description URL>" and serves until SIGINT or SIGTERM.
//   fake_igd [--bind ADDR] [--port N] [--log FILE] [--external-ip ADDR]
//            [--grant-port N] [--fail ACTION=CODE]...
#include <climits>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "testkit/igd/FakeIgd.h"
#include "testkit/peer/PeerProgram.h"

int main(int argc, char** argv) {
  velo::testkit::FakeIgdOptions options;
  std::vector<std::pair<std::string, int>> failures;
  velo::testkit::PeerArguments args("fake_igd", argc, argv);
  while (args.Next()) {
    if (args.Is("--bind")) options.bindAddress = args.Value();
    else if (args.Is("--port")) options.port = static_cast<uint16_t>(args.Number(65535));
    else if (args.Is("--log")) options.logPath = args.Value();
    else if (args.Is("--external-ip")) options.externalIp = args.Value();
    else if (args.Is("--grant-port")) options.grantedPort = static_cast<uint16_t>(args.Number(65535));
    else if (args.Is("--fail")) {
      const std::string value = args.Value();
      const size_t equals = value.find('=');
      unsigned long code = 0;
      if (equals == std::string::npos || !velo::testkit::ParseWholeNumber(value.substr(equals + 1), INT_MAX, code))
        args.Fail("--fail takes ACTION=CODE, not \"" + value + "\"");
      failures.emplace_back(value.substr(0, equals), static_cast<int>(code));
    } else {
      args.Unknown();
    }
  }
  velo::testkit::FakeIgd igd(options);
  for (const auto& [action, code] : failures) igd.FailAction(action, code);
  return velo::testkit::ServeUntilStopSignal("fake_igd", igd, [&] {
    std::cout << "port " << igd.port() << "\nurl " << igd.DescriptionUrl() << std::endl;
  });
}
