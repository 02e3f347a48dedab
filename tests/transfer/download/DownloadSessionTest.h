#pragma once
// A download job with one session against the fake transfer server and a
// test file writer: a file "f1" of kFileSize random bytes served as
// /files/f.bin, one slice of it with some bytes already written, and the
// records the job's error handling received (it goes on and passes the
// file over).
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "tests/transfer/download/DownloadJobTest.h"
#include "transfer/download/DownloadTransferThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferItem.h"

namespace velo::test {

inline constexpr int64_t kFileSize = 2 * 1048576;

class DownloadSessionTest : public DownloadJobTest {
 protected:
  void TearDown() override {
    if (session) {
      manager->GetTransferItemQueue().Stop(1);
      session->Join();
    }
    DownloadJobTest::TearDown();
  }

  void Start(velo::testkit::FakeTransferServerOptions serverOptions = {}) {
    StartJob("session", std::move(serverOptions));
    content = RandomText(kFileSize, 7);
    std::filesystem::create_directories(peer->root() / "serve");
    WriteFile(peer->root() / "serve" / "f.bin", content);
    options->cookie = "sid=secret-cookie";
    {
      boost::lock_guard<boost::mutex> lock(recordLock);
      records.clear();
    }
    // The job's error handling: go on and give the file up.
    manager->SetErrorStop(true);
    manager->errorReportCallback = [this](TransferErrorInfo& error) {
      boost::lock_guard<boost::mutex> lock(recordLock);
      records.push_back(error);
      error.flag3 = true;
      return true;
    };
  }

  // A file of the job with one slice [start, end] of which `written` bytes
  // are already in the file; url: its only URL (default: the server's
  // /files/f.bin).
  boost::shared_ptr<CDownloadFileInfo> AddFile(int64_t start, int64_t end, int64_t written, std::string url = {}) {
    file = boost::dynamic_pointer_cast<CDownloadFileInfo>(CFileInfoList::CreateDownloadFileInfo(0, nullptr, nullptr));
    file->SetUniqueId("f1");
    file->SetUrl(Utf8ToWide(url.empty() ? peer->server->baseUrl() + "/files/f.bin" : url));
    file->SetFileName(L"f.bin");
    file->SetNewFileName(L"f.bin");
    file->SetDownloadPath(downloads.wstring());
    file->SetFileSize(kFileSize);
    slice = boost::make_shared<CDownloadFileSlice>();
    slice->SetTransferStartOffset(start);
    slice->SetTransferEndOffset(end);
    slice->SetTotalTransferBytes(written);
    file->AddFileSlice(slice);
    fileList->AddFileInfo(file);
    // What an earlier run wrote.
    std::string& image = manager->images["f1"];
    image.assign(content, 0, static_cast<size_t>(start + written));
    return file;
  }

  void RunSession(int64_t start, int64_t end, int pauseMs = 5000) {
    session = boost::make_shared<CDownloadTransferThread>(0, *manager, options, fileList,
                                                          &manager->GetTransferItemQueue());
    session->sliceMissingPauseMs = pauseMs;
    auto item = boost::make_shared<CTransferItem>();
    item->SetUniqueId("f1");
    item->SetStartOffset(start);
    item->SetEndOffset(end);
    manager->IncreaseScheduledSliceCount();
    manager->GetTransferItemQueue().Push(item);
  }

  // The slice is done (or given up) once the session gave its place back.
  bool WaitDone(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    return WaitFor([&] { return manager->GetScheduledSliceCount() == 0; }, limit);
  }

  // The records as "type code message" lines, for failure output.
  std::string RecordText() {
    std::string out;
    for (const auto& r : Records()) out += WideToUtf8(r.type + L" " + std::to_wstring(r.code) + L" " + r.message) + "\n";
    return out;
  }

  std::vector<TransferErrorInfo> Records() {
    boost::lock_guard<boost::mutex> lock(recordLock);
    return records;
  }

  std::string content;
  boost::shared_ptr<CDownloadFileInfo> file;
  boost::shared_ptr<CDownloadFileSlice> slice;
  boost::shared_ptr<CDownloadTransferThread> session;
  boost::mutex recordLock;
  std::vector<TransferErrorInfo> records;  // recordLock
};

}  // namespace velo::test
