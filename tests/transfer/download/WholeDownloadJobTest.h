#pragma once
// Whole download jobs against the fake transfer server, run as a page
// thread runs them: files added through the addition queue, the real
// manager with its schedule, sessions, file writer and decrypt workers, and
// an error callback that passes failed files over or has them fetched again.
// The server serves /enc/ content under kKey and kIv.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "tests/common/LogTestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/download/DownloadJobTest.h"
#include "transfer/download/DownloadManagerThread.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/DecryptFileInfo.h"
#include "transfer/model/FileInfoList.h"

namespace velo::test {

inline const std::string kKey = "0123456789abcdef0123456789ABCDEF";  // 32 bytes
inline const std::string kIv = "fedcba9876543210";                    // 16 bytes

inline uint64_t CipherSize(uint64_t plain) { return (plain / 16 + 1) * 16; }

inline velo::testkit::FakeTransferServerOptions EncryptingServer() {
  velo::testkit::FakeTransferServerOptions options;
  options.download.serveKey = kKey;
  options.download.serveIv = kIv;
  return options;
}

class WholeDownloadJobTest : public ::testing::Test {
 protected:
  WholeDownloadJobTest() : peer(EncryptingServer()) {}

  void SetUp() override {
    SetLogRoot("C:\\Logs\\");
    downloads = dir.path() / "downloads";
    std::filesystem::create_directories(downloads);
    std::filesystem::create_directories(peer.root() / "serve");
    options->transferId = "whole-job";
    options->basicLog = true;
    options->isHighSpeed = true;
    options->dss = 1000000;  // whole cipher blocks
    options->dsc = 3;
    options->retryTransferDelay = 1;
  }
  void TearDown() override { SetLogRoot("C:\\Logs\\"); }

  std::string Url(const std::string& path) const { return peer.server->baseUrl() + path; }

  std::string Serve(const std::string& relative, size_t size, unsigned seed) {
    const std::string content = RandomText(size, seed);
    WriteFile(peer.root() / "serve" / relative, content);
    return content;
  }

  // A plain file at the URL path.
  void AddPlain(const std::string& path, uint64_t size, const std::string& name) {
    auto record = boost::make_shared<CAdditionDownloadFileInfo>();
    record->url = Utf8ToWide(Url(path));
    record->path = downloads.wstring();
    record->printFileName = Utf8ToWide(name);
    record->fileSize = static_cast<int64_t>(size);
    queue->Push(record);
  }

  // An encrypted file at the URL path, announced with its cipher size.
  void AddEncrypted(const std::string& path, uint64_t cipherSize, const std::string& name,
                    const std::string& key = kKey) {
    auto record = boost::make_shared<CAdditionDownloadFileInfo>();
    record->url = Utf8ToWide(Url(path));
    record->path = downloads.wstring();
    record->printFileName = Utf8ToWide(name);
    record->fileSize = static_cast<int64_t>(cipherSize);
    record->fileType = 1;
    std::copy(key.begin(), key.end(), record->fileKey.begin());
    std::copy(kIv.begin(), kIv.end(), record->fileIv.begin());
    queue->Push(record);
  }

  // A virtual record: the files the listing at the URL path names.
  void AddListing(const std::string& path) {
    auto record = boost::make_shared<CAdditionDownloadFileInfo>();
    record->url = Utf8ToWide(Url(path));
    record->path = downloads.wstring();
    record->printFileName = L"listing";
    record->isVirtual = true;
    queue->Push(record);
  }

  // The owner's answer to every failure of the job made last: it does not
  // go on (the failure becomes the job's error).
  void StopOnError() {
    manager->SetErrorReportCallback([this](TransferErrorInfo& error) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(error);
      }
      manager->SetErrorStop(false);
      return true;
    });
  }

  // A fresh job over a fresh file list; failed files are passed over when
  // passFailed, else fetched again.
  void Job(bool passFailed) {
    fileList = boost::make_shared<CFileInfoList>();
    fileList->downloadPath = downloads.wstring();
    manager = boost::make_shared<CDownloadManagerThread>(options, fileList, queue, nullptr);
    manager->SetTransferCompleteCallback([this] { Add("complete"); });
    manager->SetTransferErrorCallback([this] { Add("error"); });
    manager->SetTransferCancelCallback([this] { Add("cancel"); });
    manager->transferEndCallback = [this] { Add("end"); };
    manager->SetErrorStop(true);
    manager->SetErrorReportCallback([this, passFailed](TransferErrorInfo& error) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(error);
      }
      error.flag3 = passFailed;
      return true;
    });
  }

  void RunJob() {
    ASSERT_TRUE(manager->Start(false, true));
    manager->Join();
  }

  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  bool Saw(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  std::vector<TransferErrorInfo> Errors() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }

  std::string JobLog() const { return WholeJobLog(*manager); }

  std::vector<std::string> LinesOf(const std::string& action) const { return ActionLines(peer, action); }

  boost::shared_ptr<CDecryptFileInfo> OnlyFile() const {
    return boost::dynamic_pointer_cast<CDecryptFileInfo>(fileList->GetFileInfoAt(0));
  }

  bool NoPartialFiles() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(downloads))
      if (entry.path().extension() == ".vtx0") return false;
    return true;
  }

  // A final file that holds nothing of the plain text (the schedule leaves
  // an empty placeholder at the final name while the file is fetched).
  bool NoFinalContent(const std::string& name) const {
    const std::filesystem::path path = downloads / name;
    return !std::filesystem::exists(path) || std::filesystem::file_size(path) == 0;
  }

  ScopedVeloRoot root_;
  TempDir dir;
  ServerUnderTest peer;
  std::filesystem::path downloads;
  boost::shared_ptr<CPropertyDataBase> options = boost::make_shared<CPropertyDataBase>();
  boost::shared_ptr<CFileInfoList> fileList;
  boost::shared_ptr<CAdditionFileInfoQueue> queue = boost::make_shared<CAdditionFileInfoQueue>();
  boost::shared_ptr<CDownloadManagerThread> manager;
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<TransferErrorInfo> errors;
};


}  // namespace velo::test
