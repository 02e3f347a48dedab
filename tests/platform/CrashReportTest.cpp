// A crash dump of a program that carries no debug information still names
// the functions and lines of its crash: crash_probe is built as the
// installed programs are (debug information apart, found by build id), and
// scripts/crash-report.sh reads its dump with the build's debug folder.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using velo::test::BinDir;
using velo::test::ProcessResult;
using velo::test::RunProcess;

// The line of the probe's source that holds the marker.
int LineOf(const std::string& marker) {
  std::ifstream source(fs::path(VELO_SOURCE_DIR) / "tests" / "platform" / "probe" / "CrashProbe.cpp");
  std::string line;
  for (int number = 1; std::getline(source, line); ++number)
    if (line.find(marker) != std::string::npos) return number;
  return -1;
}

// Whether a frame line of the report names both the function and the
// place.
bool HasFrame(const std::string& report, const std::string& function, const std::string& place) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("#", 0) == 0 && line.find(function) != std::string::npos && line.find(place) != std::string::npos)
      return true;
  return false;
}

TEST(CrashReport, AStrippedProgramsDumpNamesItsFunctionsAndLinesFromTheDebugFile) {
  const fs::path probe = BinDir() / "crash_probe";
  // The program itself holds no debug information and no symbol table, and
  // names its debug file.
  const ProcessResult sections = RunProcess("/usr/bin/readelf", {"-SW", probe.string()});
  ASSERT_EQ(sections.exitCode, 0) << sections.output;
  EXPECT_EQ(sections.output.find(".debug_info"), std::string::npos) << sections.output;
  EXPECT_EQ(sections.output.find(".symtab"), std::string::npos) << sections.output;
  EXPECT_NE(sections.output.find(".gnu_debuglink"), std::string::npos) << sections.output;

  velo::test::TempDir dumps;
  const ProcessResult crashed = RunProcess(probe, {dumps.path().string()});
  ASSERT_EQ(crashed.exitCode, -SIGSEGV) << crashed.output;
  fs::path dump;
  for (const auto& entry : fs::directory_iterator(dumps.path()))
    if (entry.path().extension() == ".dmp") dump = entry.path();
  ASSERT_FALSE(dump.empty()) << "no dump";

  const ProcessResult report = RunProcess(fs::path(VELO_SOURCE_DIR) / "scripts" / "crash-report.sh",
                                          {dump.string(), (BinDir() / "debug").string()});
  ASSERT_EQ(report.exitCode, 0) << report.output;
  EXPECT_NE(report.output.find("Signal: 11 (SIGSEGV)"), std::string::npos) << report.output;
  // The frame that faulted names the faulting line; its callers the lines
  // of their calls (an optimising build may name a clone of the function).
  const std::string fault = "/tests/platform/probe/CrashProbe.cpp:" + std::to_string(LineOf("// the fault"));
  const std::string call = "/tests/platform/probe/CrashProbe.cpp:" + std::to_string(LineOf("ProbeFault(target);"));
  const std::string start = "/tests/platform/probe/CrashProbe.cpp:" + std::to_string(LineOf("ProbeCaller(reinterpret"));
  EXPECT_TRUE(HasFrame(report.output, "(anonymous namespace)::ProbeFault(int volatile*)", fault)) << report.output;
  EXPECT_TRUE(HasFrame(report.output, "(anonymous namespace)::ProbeCaller(int volatile*)", call)) << report.output;
  EXPECT_TRUE(HasFrame(report.output, "main at ", start)) << report.output;
}

}  // namespace
