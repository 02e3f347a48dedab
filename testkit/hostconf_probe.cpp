// hostconf_probe: runs the configuration of $VELOTRA_ROOT as the service
// would, and prints what host.conf gave:
//   hostconf_probe show        parse and print
//   hostconf_probe save <id>   parse, register <id> (host.conf is written), print
// Output: "host=[...] uniqueId=[...] useSsl=N mac=[adapter MAC text now]".
#include <cstdio>
#include <cstring>
#include <string>

#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "service/VelosvcConfig.h"

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "save") == 0 && argc < 3)) {
    std::fprintf(stderr, "usage: hostconf_probe show | save <id>\n");
    return 2;
  }
  auto config = CVelosvcConfig::GetInstance();
  if (!config->Parse()) std::printf("parse failed\n");
  if (std::strcmp(argv[1], "save") == 0) config->SetUniqueId(argv[2]);
  const auto settings = config->Settings();
  std::printf("host=[%s] uniqueId=[%s] useSsl=%d mac=[%s]\n", settings->host.c_str(),
              settings->uniqueId.c_str(), settings->useSsl ? 1 : 0, WideToUtf8(GetMacAddress()).c_str());
  CVelosvcConfig::ReleaseInstance();
  return 0;
}
