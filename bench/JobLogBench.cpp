// One job-log line of a session (the debug line a session writes for every
// slice: its key and offsets) with the debug switch off, beside the same
// line written to the job's basic log. A dropped line must cost a switch
// test and no formatting. The log root is under BENCH_TMP.
#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/PropertyDataBase.h"
#include "common/VeloLog.h"
#include "common/VeloTransferLog.h"
#include "transfer/job/JobLog.h"

namespace {

// A job log whose basic log is on and debug log off.
CJobLog MakeJobLog() {
  const char* tmp = std::getenv("BENCH_TMP");
  const std::filesystem::path root = std::filesystem::path(tmp ? tmp : "/tmp") / "job-log-bench";
  std::filesystem::create_directories(root);
  {
    boost::unique_lock<boost::shared_mutex> lock(CVeloLog::LogRootFolderMutex);
    CVeloLog::LogRootFolder = root.string() + "/";
  }
  CVeloLog::Init();
  auto options = boost::make_shared<CPropertyDataBase>();
  options->transferId = "job-log-bench";
  options->basicLog = true;
  options->debugLog = false;
  return CJobLog(boost::make_shared<CVeloTransferLog>(false, options));
}

const std::string kKey = "3f2a9c1e-5b7d-4e21-9a0c-8d6f4b2e1a07";

void BM_JobLogLineDropped(benchmark::State& state) {
  const CJobLog log = MakeJobLog();
  int64_t start = 0;
  for (auto _ : state) {
    log.Debug([&] {
      return kKey + " StartOffset : " + std::to_string(start) + " EndOffset : " + std::to_string(start + 2097151) +
             " transferBytes : 0 - Upload\r\n";
    });
    start += 2097152;
  }
}
BENCHMARK(BM_JobLogLineDropped);

void BM_JobLogLineWritten(benchmark::State& state) {
  const CJobLog log = MakeJobLog();
  int64_t start = 0;
  for (auto _ : state) {
    log.Basic([&] {
      return kKey + " StartOffset : " + std::to_string(start) + " EndOffset : " + std::to_string(start + 2097151) +
             " transferBytes : 0 - Upload\r\n";
    });
    start += 2097152;
  }
}
BENCHMARK(BM_JobLogLineWritten);

}  // namespace

BENCHMARK_MAIN();
