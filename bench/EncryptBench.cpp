// A 64 MiB file encrypted as 64 chained slices of 1 MiB beside the same file
// as one slice, through one source file object as an upload job does. The
// chained run should cost about what the single one does: the slices differ
// only in their output files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "common/VeloLogFile.h"

namespace {

constexpr int64_t kFileSize = 64ll * 1024 * 1024;

std::filesystem::path Folder() {
  const char* tmp = std::getenv("BENCH_TMP");
  const std::filesystem::path folder = std::filesystem::path(tmp ? tmp : "/tmp") / "encrypt-bench";
  std::filesystem::create_directories(folder);
  return folder;
}

const std::filesystem::path& Source() {
  static const std::filesystem::path path = [] {
    const std::filesystem::path file = Folder() / "source.bin";
    std::vector<char> bytes(static_cast<size_t>(kFileSize));
    std::mt19937_64 random(7);
    for (auto& b : bytes) b = static_cast<char>(random());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }();
  return path;
}

void EncryptInSlices(benchmark::State& state) {
  const int slices = static_cast<int>(state.range(0));
  const int64_t sliceSize = kFileSize / slices;
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i + 1);
  CVeloLogFile source(Utf8ToWide(Source().string()), _O_BINARY | _O_RDONLY);
  std::vector<std::wstring> outputs;
  for (int i = 0; i < slices; ++i)
    outputs.push_back(Utf8ToWide((Folder() / ("slice-" + std::to_string(i))).string()));
  for (auto _ : state) {
    std::array<uint8_t, 16> chain{};
    for (int i = 0; i < slices; ++i) {
      EncryptSliceRange range;
      range.encryptFilePath = outputs[i];
      range.startOffset = i * sliceSize;
      range.endOffset = (i + 1) * sliceSize - 1;
      range.beginning = chain;
      range.last = i == slices - 1;
      EncryptSliceResult result;
      if (!source.EncryptSlice(key, range, result)) state.SkipWithError("encryption failed");
      chain = result.last;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(EncryptInSlices)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
