#pragma once
// The independent readers the archives of compressed uploads are checked
// with: Info-ZIP unzip, minizip's miniunzip and Python's zipfile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"

namespace velo::test {

inline int RunQuiet(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str());
}

inline std::string ShellQuote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Each reader tests the archive; unzip and miniunzip also extract it below
// `into` (into/unzip, into/minizip) for byte comparisons.
inline void ExpectZipReadersAccept(const std::filesystem::path& archive, const std::filesystem::path& into) {
  EXPECT_EQ(RunQuiet("unzip -t " + ShellQuote(archive)), 0) << "unzip -t";
  std::filesystem::create_directories(into);
  EXPECT_EQ(RunQuiet("unzip -q " + ShellQuote(archive) + " -d " + ShellQuote(into / "unzip") + " 2>" +
                     ShellQuote(into / "unzip.log")),
            0)
      << "unzip: " << ReadFile(into / "unzip.log");
  std::filesystem::create_directories(into / "minizip");
  EXPECT_EQ(RunQuiet("cd " + ShellQuote(into / "minizip") + " && miniunzip -x -o " + ShellQuote(archive) + " >" +
                     ShellQuote(into / "minizip.log")),
            0)
      << "miniunzip: " << ReadFile(into / "minizip.log");
  EXPECT_EQ(RunQuiet("python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                     "sys.exit(z.testzip() is not None)\" " +
                     ShellQuote(archive)),
            0)
      << "python zipfile";
}

}  // namespace velo::test
