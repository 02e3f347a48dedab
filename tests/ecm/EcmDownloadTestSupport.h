#pragma once
// What the ECM download tests share: a fake ECM server whose store holds
// the documents, a download folder, and an ECM download job (options, file
// list, addition queue, manager) whose page records name folders of that
// store.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "ecm/KarmoECMDownloadManagerThread.h"
#include "tests/ecm/EcmTestSupport.h"
#include "tests/transfer/job/JobTestManager.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"

namespace velo::test {

// Bytes that differ from file to file and from offset to offset.
inline std::string DocumentBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (auto& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

class EcmDownloadTest : public ::testing::Test {
 protected:
  static constexpr char kUser[] = "alice";

  void SetUp() override {
    SetLogRoot("C:\\Logs\\");
    server = StartEcmServer(dir.path() / "server");
    downloads = dir.path() / "downloads";
    std::filesystem::create_directories(downloads);
    options->transferId = "ecm-download";
    options->basicLog = true;
    options->httpLog = true;
    options->debugLog = true;
    options->isHighSpeed = true;
    options->dss = 100000;
    options->dsc = 3;
    options->retryTransferDelay = 1;
    fileList->downloadPath = downloads.wstring();
    // The tests read the job's records after it ends; a finished record the
    // schedule walks past again would otherwise leave the list, depending
    // on timing.
    fileList->removeFinishedFiles = false;
  }
  void TearDown() override {
    manager.reset();
    SetLogRoot("C:\\Logs\\");
  }

  // A document of the store at a slash path ("/root/a/x.txt"); its bytes.
  std::string Store(const std::string& path, size_t size, unsigned seed) {
    std::string bytes = DocumentBytes(size, seed);
    std::filesystem::create_directories(StorePath(path).parent_path());
    WriteFile(StorePath(path), bytes);
    return bytes;
  }
  void StoreFolder(const std::string& path) { std::filesystem::create_directories(StorePath(path)); }
  std::filesystem::path StorePath(const std::string& path) const { return dir.path() / "server" / "store" / path.substr(1); }

  // The page's record of a chosen store folder, placed below subFolder of
  // the download folder; basePath is left out of the server's paths.
  boost::shared_ptr<CAdditionKarmoECMDownloadFileInfo> Chosen(const std::string& storePath,
                                                              const std::wstring& subFolder,
                                                              const std::wstring& basePath) {
    auto item = boost::make_shared<CAdditionKarmoECMDownloadFileInfo>();
    item->url = Utf8ToWide(server->FolderListUrl());
    item->path = downloads.wstring();
    item->baseFolder = basePath;
    item->rootFolderName = subFolder;
    item->rowId = server->RegisterFolder(storePath);
    item->printFileName = Utf8ToWide(storePath.substr(storePath.rfind('/') + 1));
    item->ecmText = Utf8ToWide(server->FileListUrl());
    item->ecmUser = Utf8ToWide(kUser);
    return item;
  }

  CKarmoECMDownloadManagerThread& Manager() {
    if (!manager) {
      manager = boost::make_shared<CKarmoECMDownloadManagerThread>(options, fileList, queue, nullptr);
      manager->SetTransferCompleteCallback([this] { Event("complete"); });
      manager->SetTransferErrorCallback([this] { Event("error"); });
      manager->SetTransferCancelCallback([this] { Event("cancel"); });
      manager->SetErrorStop(true);
      manager->SetErrorReportCallback([this](TransferErrorInfo& error) {
        Event("file error " + WideToUtf8(error.message));
        return false;
      });
    }
    return *manager;
  }
  // Runs the whole job over what is queued.
  void RunJob() {
    ASSERT_TRUE(Manager().Start(false, true));
    manager->Join();
  }

  void Event(const std::string& event) {
    std::lock_guard<std::mutex> lock(eventLock);
    events.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(eventLock);
    return events;
  }

  // The job's records by their target below the download folder.
  std::map<std::string, boost::shared_ptr<CDownloadFileInfo>> Records() const {
    std::map<std::string, boost::shared_ptr<CDownloadFileInfo>> out;
    for (const auto& file : fileList->GetFileInfoRange(0, static_cast<int>(fileList->GetListCount()))) {
      auto record = boost::dynamic_pointer_cast<CDownloadFileInfo>(file);
      out[std::filesystem::relative(WideToUtf8(record->GetFilePath()), downloads).string()] = record;
    }
    return out;
  }
  // The pages asked of a folder's file list, in order.
  std::vector<std::string> PagesAsked(const std::string& folderId) const {
    std::vector<std::string> pages;
    for (const auto& request : server->Requests("fileList"))
      if (request.Field("folder") == folderId) pages.push_back(request.Field("pgno"));
    return pages;
  }
  std::string JobLog() const { return WholeJobLog(*manager); }

  ScopedVeloRoot root_;
  TempDir dir;
  std::unique_ptr<velo::testkit::FakeEcmServer> server;
  std::filesystem::path downloads;
  boost::shared_ptr<CPropertyDataBase> options = boost::make_shared<CPropertyDataBase>();
  boost::shared_ptr<CFileInfoList> fileList = boost::make_shared<CFileInfoList>();
  boost::shared_ptr<CAdditionFileInfoQueue> queue = boost::make_shared<CAdditionFileInfoQueue>();
  boost::shared_ptr<CKarmoECMDownloadManagerThread> manager;
  std::mutex eventLock;
  std::vector<std::string> events;  // eventLock
};

}  // namespace velo::test
