#pragma once
// The common frame of the download pipeline's tests: a fake transfer server
// on its own root, a download folder, and a download job (options, file
// list, addition queue, test manager) whose log reaches its files.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/download/DownloadTestManager.h"

namespace velo::test {

inline bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Every path below the folder, relative.
inline std::set<std::string> Tree(const std::filesystem::path& folder) {
  std::set<std::string> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    out.insert(std::filesystem::relative(entry.path(), folder).string());
  return out;
}

// The fake server's request-log lines of one action.
inline std::vector<std::string> ActionLines(const ServerUnderTest& server, const std::string& action) {
  std::vector<std::string> out;
  for (const auto& line : server.LogLines())
    if (Has(line, "\"action\":\"" + action + "\"")) out.push_back(line);
  return out;
}

class DownloadJobTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogRoot("C:\\Logs\\"); }
  void TearDown() override {
    if (manager) manager->StopSchedule();
    SetLogRoot("C:\\Logs\\");
  }

  void StartJob(const std::string& transferId, velo::testkit::FakeTransferServerOptions serverOptions = {}) {
    peer = std::make_unique<ServerUnderTest>(std::move(serverOptions));
    downloads = work.path() / "downloads";
    std::filesystem::create_directories(downloads);
    additions = boost::make_shared<CAdditionFileInfoQueue>();
    fileList = boost::make_shared<CFileInfoList>();
    fileList->downloadPath = downloads.wstring();
    options = DownloadJobOptions(transferId);
    manager = boost::make_shared<DownloadTestManager>(options, fileList, additions);
  }

  std::vector<std::string> LinesOf(const std::string& action) const { return ActionLines(*peer, action); }

  ScopedVeloRoot root_;
  TempDir work;
  std::filesystem::path downloads;
  std::unique_ptr<ServerUnderTest> peer;
  boost::shared_ptr<CPropertyDataBase> options;
  boost::shared_ptr<CAdditionFileInfoQueue> additions;
  boost::shared_ptr<CFileInfoList> fileList;
  boost::shared_ptr<DownloadTestManager> manager;
};

}  // namespace velo::test
