// One component log line (the DEBUG line every component writes through
// WriteComponentLog) with the debug switch off and on, in a data folder and
// log root under BENCH_TMP. The "on" line appends to a real file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/thread/locks.hpp>

#include "common/VeloLog.h"
#include "service/ComponentLog.h"
#include "service/VelosvcConfig.h"

namespace {

// A data folder whose property.conf sets "logLevel" (2 turns DEBUG on).
void UseDataFolder(const std::string& name, int logLevel) {
  const char* tmp = std::getenv("BENCH_TMP");
  const std::filesystem::path root =
      std::filesystem::path(tmp ? tmp : "/tmp") / ("log-bench-" + name);
  std::filesystem::create_directories(root / "data");
  std::ofstream(root / "data" / "property.conf") << "{\"logLevel\":" << logLevel << "}";
  const std::string dataFolder = (root / "data").string();
  CVelosvcConfig::GetInstance()->UpdateSettings([&](VelosvcSettings& s) { s.velosvc_path = dataFolder; });
  {
    boost::unique_lock<boost::shared_mutex> lock(CVeloLog::LogRootFolderMutex);
    CVeloLog::LogRootFolder = (root / "logs").string() + "/";
  }
  CVeloLog::Init();
}

void BM_ComponentLogLineOff(benchmark::State& state) {
  UseDataFolder("off", 0);
  for (auto _ : state) WriteComponentLog(L"CBench::Line queued 12 of 64\r\n");
}
BENCHMARK(BM_ComponentLogLineOff);

void BM_ComponentLogLineOn(benchmark::State& state) {
  UseDataFolder("on", 2);
  for (auto _ : state) WriteComponentLog(L"CBench::Line queued 12 of 64\r\n");
}
BENCHMARK(BM_ComponentLogLineOn);

}  // namespace

BENCHMARK_MAIN();
