// Many small files to one transfer server: 10,000 files of 4 KiB sent by
// one merged upload (packed into the slices of one stream) beside the same
// files sent by a plain upload job (getFileInfo, one attachFile and
// attachFileCompleted each), both against an in-process fake transfer
// server. Each iteration is one whole job, timed from Start to Join.
#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/BenchFolder.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "testkit/transfer/FakeTransferServer.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/model/MergeUploadFileInfo.h"
#include "transfer/upload/MergeUploadManagerThread.h"
#include "transfer/upload/UploadManagerThread.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr size_t kFileSize = 4096;

// The bench's own folder with its source files.
struct BenchFolder : BenchFolderBase {
  BenchFolder() : BenchFolderBase("merge-upload-bench") {
    const fs::path data = path / "data";
    fs::create_directories(data);
    std::string bytes(kFileSize, '\0');
    for (int i = 0; i < kFiles; ++i) {
      for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((i * 131 + b * 7) & 0xff);
      std::ofstream(data / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << bytes;
    }
  }
};

BenchFolder& Folder() {
  static BenchFolder folder;
  return folder;
}

boost::shared_ptr<CPropertyDataBase> JobOptions(const std::string& url, const std::string& transferId) {
  auto options = boost::make_shared<CPropertyDataBase>();
  options->transferId = transferId;
  options->attachFileSize = -1;  // every plain file goes by attachFile
  options->integritySlice = L"";
  options->isHighSpeed = true;
  options->usc = 4;
  options->uss = 2 * 1024 * 1024;
  options->resumeInfoPath = Utf8ToWide((Folder().path / "resume").string());
  options->SetTransferServers(Utf8ToWide(url));
  return options;
}

// The job's file list as its creator builds it: one record per file,
// complete before the job starts. (A listing thread holds a selection back
// while more than 1000 files wait, polling once a second, which would pace
// both jobs alike.)
boost::shared_ptr<CFileInfoList> FileList(const std::string& url) {
  auto list = boost::make_shared<CFileInfoList>();
  const fs::path data = Folder().path / "data";
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    auto file =
        boost::dynamic_pointer_cast<CUploadFileInfo>(CFileInfoList::CreateUploadFileInfo(0, nullptr, nullptr));
    file->SetUniqueId("u-" + name);
    file->SetUrl(Utf8ToWide(url));
    file->SetFileName(Utf8ToWide(name));
    file->SetFilePath(Utf8ToWide((data / name).string()));
    file->SetFileSize(static_cast<int64_t>(kFileSize));
    if (!list->AddFileInfo(file)) throw std::runtime_error("the file list refused " + name);
  }
  list->SetFileListCompleted(true);
  return list;
}

// Nothing more comes: the list is complete.
boost::shared_ptr<CAdditionFileInfoQueue> EndOfList() {
  auto queue = boost::make_shared<CAdditionFileInfoQueue>();
  auto end = boost::make_shared<CAdditionUploadFileInfo>();
  end->isEndOfList = true;
  queue->Push(end);
  return queue;
}

// Runs the job to its end; empty when it completed, else how it failed.
std::string RunJob(CUploadManagerThread& manager) {
  bool complete = false;
  manager.SetTransferCompleteCallback([&complete] { complete = true; });
  if (!manager.Start(false, true)) return "the job did not start";
  manager.Join();
  if (complete) return {};
  const TransferErrorInfo error = manager.GetErrorInfo();
  return "the job did not complete: " + WideToUtf8(error.type) + " " + std::to_string(error.code) + " " +
         WideToUtf8(error.step) + " " + WideToUtf8(error.message);
}

template <bool Merged>
void SmallFiles(benchmark::State& state) {
  Folder();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    velo::testkit::FakeTransferServerOptions serverOptions;
    serverOptions.root = Folder().path / ("root-" + std::to_string(round));
    auto server = std::make_unique<velo::testkit::FakeTransferServer>(serverOptions);
    server->Start();
    const std::string url = server->url();
    const std::string transferId = (Merged ? "merged-" : "plain-") + std::to_string(round++);
    const auto options = JobOptions(url, transferId);
    boost::shared_ptr<CUploadManagerThread> manager;
    if (Merged) {
      auto stream = boost::make_shared<CMergeUploadFileInfo>();
      stream->SetUniqueId("merge-stream");
      stream->SetUrl(Utf8ToWide(url));
      stream->SetFileName(L"merged.stream");
      stream->SetFilePath(Utf8ToWide((Folder().path / "merged.stream").string()));
      manager = boost::make_shared<CMergeUploadManagerThread>(stream, options, FileList(url), EndOfList(), nullptr);
    } else {
      manager = boost::make_shared<CUploadManagerThread>(options, FileList(url), EndOfList(), nullptr);
    }
    state.ResumeTiming();
    const std::string failure = RunJob(*manager);
    state.PauseTiming();
    manager.reset();
    server->Stop();
    if (!failure.empty() && std::getenv("MERGE_BENCH_NOTES")) {
      std::ifstream log(server->logPath());
      for (std::string line; std::getline(log, line);)
        if (const auto at = line.find("\"notes\":[\""); at != std::string::npos) std::fprintf(stderr, "%.300s\n", line.c_str() + at);
    }
    std::error_code ec;
    fs::remove_all(serverOptions.root, ec);
    state.ResumeTiming();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
  }
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(kFiles) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

BENCHMARK_TEMPLATE(SmallFiles, true)->Name("MergedUpload")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_TEMPLATE(SmallFiles, false)->Name("PlainUpload")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
