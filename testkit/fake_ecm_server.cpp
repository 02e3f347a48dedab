// The fake ECM server as a program, for trials: prints "port <n>" and
// serves until SIGINT or SIGTERM.
//   fake_ecm_server --store DIR [--port N] [--log FILE] [--faults FILE]
//                   [--integer-ids]
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testkit/ecm/FakeEcmServer.h"
#include "testkit/peer/PeerProgram.h"

int main(int argc, char** argv) {
  velo::testkit::FakeEcmServerOptions options;
  std::string faultsPath;
  velo::testkit::PeerArguments args("fake_ecm_server", argc, argv);
  while (args.Next()) {
    if (args.Is("--port")) options.port = static_cast<uint16_t>(args.Number(65535));
    else if (args.Is("--store")) options.storeRoot = args.Value();
    else if (args.Is("--log")) options.logPath = args.Value();
    else if (args.Is("--faults")) faultsPath = args.Value();
    else if (args.Is("--integer-ids")) options.integerFolderIds = true;
    else args.Unknown();
  }
  if (options.storeRoot.empty()) args.Fail("--store DIR is required");
  velo::testkit::FakeEcmServer server(options);
  if (!faultsPath.empty()) {
    std::ifstream in(faultsPath);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!in || !server.SetFaults(text.str(), error)) args.Fail("bad fault script " + faultsPath + ": " + error);
  }
  return velo::testkit::ServeUntilStopSignal("fake_ecm_server", server,
                                             [&] { std::cout << "port " << server.port() << std::endl; });
}
