#pragma once
// A bench program's own folder below BENCH_TMP (else the system's temporary
// folder), named for the program and its process: its source files, a fake
// server's root and the agent's logs (the agent's root is its "agent"
// folder), all removed when the program ends.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

struct BenchFolderBase {
  explicit BenchFolderBase(const std::string& program) {
    const char* parent = std::getenv("BENCH_TMP");
    path = std::filesystem::path(parent ? parent : std::filesystem::temp_directory_path().string()) /
           (program + "." + std::to_string(::getpid()));
    std::filesystem::create_directories(path / "agent");
    ::setenv("VELOTRA_ROOT", (path / "agent").c_str(), 1);
  }
  ~BenchFolderBase() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  BenchFolderBase(const BenchFolderBase&) = delete;
  BenchFolderBase& operator=(const BenchFolderBase&) = delete;

  std::filesystem::path path;
};
