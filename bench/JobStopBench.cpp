// Stop latency of a real upload job in each of its waits: the job runs
// against an in-process fake transfer server until it sits in the wait,
// then the job is stopped and the time from Stop until Join returns is
// taken. Each wait is met several times; the program prints one line per
// wait, tab-separated: name, median ms, slowest ms, turns.
//
// usage: job_stop_bench [turns]   (5 unless given)
#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchFolder.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "testkit/transfer/FakeTransferServer.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/upload/UploadManagerThread.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// More files than the listing lets wait in the schedule at once.
constexpr int kHeldFiles = 1100;

// The bench's own folder with its source files.
struct BenchFolder : BenchFolderBase {
  BenchFolder() : BenchFolderBase("job-stop-bench") {
    std::ofstream(path / "one.bin", std::ios::binary) << std::string(4096, 'x');
    fs::create_directories(path / "many");
    for (int i = 0; i < kHeldFiles; ++i) std::ofstream(path / "many" / ("f" + std::to_string(i))) << i;
  }
};

// Polls the condition until it holds; false after the bound.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto end = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One wait of the job: the path the page chose, whether the page's list
// stays open, the server's faults, and when the job sits in the wait.
struct WaitKind {
  const char* name;
  const char* source;  // below the bench folder
  bool listStaysOpen;  // no end marker: the listing waits for more
  const char* faults;  // fault script, may be empty
  std::function<bool(CUploadManagerThread&, velo::testkit::FakeTransferServer&)> inTheWait;
};

const WaitKind kKinds[] = {
    {"file-list pause on an empty queue", "one.bin", true, "",
     [](CUploadManagerThread& job, velo::testkit::FakeTransferServer&) {
       // The one file is sent; the listing now waits for the page.
       return job.GetCompletedFileCount() >= 1;
     }},
    {"file-list hold while too many files are pending", "many", false,
     R"({"rules":[{"action":"attachFile","code":9}]})",
     [](CUploadManagerThread& job, velo::testkit::FakeTransferServer&) {
       // The server keeps every file pending; the listing holds the rest.
       return job.GetFileList()->GetFileInfoCount() > 1000;
     }},
    {"server-busy pause", "one.bin", false, R"({"rules":[{"action":"attachFile","code":9}]})",
     [](CUploadManagerThread&, velo::testkit::FakeTransferServer& server) {
       // The server answered busy; the session pauses before it asks again.
       return server.CountersOf("attachFile").requests >= 1;
     }},
    {"schedule rest while another worker asks getFileInfo", "one.bin", false,
     R"({"rules":[{"action":"getFileInfo","delayMs":60000}]})",
     [](CUploadManagerThread&, velo::testkit::FakeTransferServer& server) {
       // One schedule worker waits on the file's getFileInfo; the other
       // finds the file taken and rests before it looks again. The figure
       // holds the end of that request as well.
       return server.CountersOf("getFileInfo").requests >= 1;
     }},
};

// One turn: the job run into the wait and stopped; the ms from Stop until
// Join returned.
double StopOnce(const BenchFolder& folder, const WaitKind& kind, int turn) {
  velo::testkit::FakeTransferServerOptions serverOptions;
  serverOptions.root = folder.path / ("server-" + std::to_string(turn));
  velo::testkit::FakeTransferServer server(serverOptions);
  server.Start();
  std::string why;
  if (*kind.faults && !server.SetFaults(kind.faults, why)) throw std::runtime_error("fault script: " + why);
  const std::string url = server.url();

  auto options = boost::make_shared<CPropertyDataBase>();
  options->transferId = "job-stop-" + std::to_string(turn);
  options->attachFileSize = -1;
  options->usc = 2;
  options->uss = 1024 * 1024;
  options->resumeInfoPath = Utf8ToWide((folder.path / "resume").string());
  options->SetTransferServers(Utf8ToWide(url));
  auto queue = boost::make_shared<CAdditionFileInfoQueue>();
  auto record = boost::make_shared<CAdditionUploadFileInfo>();
  record->url = Utf8ToWide(url);
  record->path = Utf8ToWide((folder.path / kind.source).string());
  queue->Push(record);
  if (!kind.listStaysOpen) {
    auto end = boost::make_shared<CAdditionUploadFileInfo>();
    end->isEndOfList = true;
    queue->Push(end);
  }
  auto job = boost::make_shared<CUploadManagerThread>(options, boost::make_shared<CFileInfoList>(), queue, nullptr);
  if (!job->Start(false, true)) throw std::runtime_error("the job did not start");
  if (!WaitUntil([&] { return kind.inTheWait(*job, server); }))
    throw std::runtime_error(std::string("the job never reached the wait: ") + kind.name);
  // Each wait lasts up to a second; the stop comes well inside it, past the
  // few steps between the sign above and the wait itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const auto stop = Clock::now();
  job->Stop(false);
  job->Join();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - stop).count();
  job.reset();
  server.Stop();
  std::error_code ec;
  fs::remove_all(serverOptions.root, ec);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  try {
    BenchFolder folder;
    int turn = 0;
    for (const WaitKind& kind : kKinds) {
      std::vector<double> ms;
      for (int i = 0; i < turns; ++i) ms.push_back(StopOnce(folder, kind, turn++));
      std::sort(ms.begin(), ms.end());
      const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
      std::printf("%s\t%.3f\t%.3f\t%d\n", kind.name, median, ms.back(), turns);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "job_stop_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
