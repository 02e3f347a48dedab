#pragma once
// What the store tests share: a temporary root with its own VELOTRA_ROOT and
// service log, the sqlite3 command line on a store file, and the error log.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <utility>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/locks.hpp>
#include <gtest/gtest.h>

#include "common/VeloLog.h"
#include "store/TransferInfoDBManager.h"
#include "tests/common/LogTestSupport.h"
#include "tests/support/TestSupport.h"

namespace velo::test {

// The sqlite3 command line's answer to one statement on a file, without the
// last line break. The test fails when the program does not run cleanly.
inline std::string Sqlite3(const std::filesystem::path& file, const std::string& sql) {
  const ProcessResult result = RunProcess("/usr/bin/sqlite3", {file.string(), sql});
  EXPECT_EQ(result.exitCode, 0) << sql << "\n" << result.output;
  std::string out = result.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Runs one test of this program in a child process with the given
// environment variables set for it (and unset again afterwards).
inline ProcessResult RunTestInChild(const std::string& testName,
                                    const std::vector<std::pair<std::string, std::string>>& environment) {
  for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
  const ProcessResult result =
      RunProcess(std::filesystem::read_symlink("/proc/self/exe"), {"--gtest_filter=" + testName});
  for (const auto& [name, value] : environment) ::unsetenv(name.c_str());
  return result;
}

inline int ColumnCount(const std::filesystem::path& file, const std::string& table) {
  return std::stoi(Sqlite3(file, "SELECT count(*) FROM pragma_table_info('" + table + "')"));
}

inline unsigned Mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every entry below a folder, relative to it, sorted; empty when it is gone.
inline std::vector<std::string> ListTree(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    names.push_back(std::filesystem::relative(entry.path(), folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      boost::shared_lock<boost::shared_mutex> lock(CVeloLog::LogRootFolderMutex);
      previousLogRoot_ = CVeloLog::LogRootFolder;
    }
    SetLogRoot((veloRoot_.path() / "logs").string() + "/");
    root_ = veloRoot_.path() / "data";
  }
  void TearDown() override { SetLogRoot(previousLogRoot_); }

  // A store on the test's root, not the process-wide one.
  boost::shared_ptr<CTransferInfoDBManager> NewStore() const {
    boost::shared_ptr<CTransferInfoDBManager> store(new CTransferInfoDBManager);
    store->rootFolder = root_.string();
    return store;
  }
  std::filesystem::path StoreFile(const std::string& name) const { return root_ / "transferInfo" / name; }

  // Everything the service's error log holds so far.
  std::string ErrorLog() const {
    const auto folder = veloRoot_.path() / "logs" / "VELOTRA";
    std::string text;
    for (const auto& name : ListTree(folder))
      if (name.find("_ERROR.LOG") != std::string::npos && name.find("TRANSFER") == std::string::npos)
        text += ReadFile(folder / name);
    return text;
  }

  ScopedVeloRoot veloRoot_;
  std::filesystem::path root_;
  std::string previousLogRoot_;
};

}  // namespace velo::test
