#pragma once
// Fixtures shared by the test programs.
#include <filesystem>
#include <string>
#include <vector>

namespace velo::test {

// A fresh temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points VELOTRA_ROOT at a fresh temporary folder for the object's lifetime
// and restores the previous value afterwards.
class ScopedVeloRoot {
 public:
  ScopedVeloRoot();
  ~ScopedVeloRoot();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Folder holding the built programs (velosvc, velomgr, fake peers).
std::filesystem::path BinDir();

struct ProcessResult {
  int exitCode = -1;   // exit status, or -signal when killed by a signal
  std::string output;  // stdout and stderr together
};

// Runs a program with arguments (no shell) and waits for it.
ProcessResult RunProcess(const std::filesystem::path& program,
                         const std::vector<std::string>& args);

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);

}  // namespace velo::test
