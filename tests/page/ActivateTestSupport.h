#pragma once
// What the activation manager's tests stand on: an agent root of their own
// (settings, data folder, transfer state store, MFT store), the verify key
// that the command uploads present, the fake transfer server, and the
// requests of command uploads and downloads.
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/locks.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/StringConvert.h"
#include "notify/MFTManager.h"
#include "notify/RetryTransferManagerThread.h"
#include "page/upload/ActivateTransferManagerThread.h"
#include "service/VelosvcConfig.h"
#include "store/TransferInfoDBManager.h"
#include "tests/support/SilentPort.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "transfer/model/TransferDownloadInfo.h"
#include "transfer/model/TransferInfo.h"
#include "transfer/model/WebpageDownloadTransferInfo.h"

namespace velo::test {

inline constexpr char kVerifyKey[] = "activate-verify-key";

// The agent's settings and stores below a fresh root; the manager's thread
// runs. The end stops every job thread (stop-all), joins the manager's
// thread and releases the stores, so the next test starts afresh.
class ActivateEnvironment {
 public:
  ActivateEnvironment() {
    data = WriteAgentSettings(root.path());
    config = CVelosvcConfig::GetInstance();
    config->Parse();
    {
      boost::unique_lock<boost::shared_mutex> lock(config->verifyKeyMutex);
      config->verifyKey = kVerifyKey;
    }
    store = CTransferInfoDBManager::GetInstance();
    store->rootFolder = data.string();
    store->Initialize();
    manager = CActivateTransferManagerThread::GetInstance();
  }
  ~ActivateEnvironment() {
    StopManager();
    manager.reset();
    store.reset();
    config.reset();
    CMFTManager::ReleaseInstance();
    CRetryTransferManagerThread::ReleaseInstance();
    CTransferInfoDBManager::ReleaseInstance();
    CVelosvcConfig::ReleaseInstance();
  }
  ActivateEnvironment(const ActivateEnvironment&) = delete;
  ActivateEnvironment& operator=(const ActivateEnvironment&) = delete;

  // Stop-all and the join of the manager's thread, as the service does.
  void StopManager() {
    if (!manager) return;
    manager->PushStopAll();
    if (manager->thread.joinable()) manager->thread.join();
  }

  // Waits until the loop has handled everything queued before this call: a
  // page download start marks its id until the loop has handled it.
  bool Drain(const std::string& marker = "drain-marker") {
    manager->PushWebpageDownload(boost::make_shared<CWebpageDownloadTransferInfo>(marker));
    return WaitUntil([&] { return !manager->HasPageTransferId(marker); }, std::chrono::seconds(30));
  }

  ScopedVeloRoot root;
  std::filesystem::path data;
  boost::shared_ptr<CVelosvcConfig> config;
  boost::shared_ptr<CTransferInfoDBManager> store;
  boost::shared_ptr<CActivateTransferManagerThread> manager;
};

// Every file below the folder whose name ends in nameEnd (the dated log
// files of one kind, e.g. "_VELOTRA_DEBUG.LOG"), joined.
inline std::string ReadLogsUnder(const std::filesystem::path& folder, const std::string& nameEnd) {
  std::string text;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= nameEnd.size() && name.compare(name.size() - nameEnd.size(), nameEnd.size(), nameEnd) == 0)
      text += ReadFile(it->path());
  }
  return text;
}

// The files directly in the folder, joined: the service's own logs beside
// the transfers' log folders.
inline std::string ReadFilesDirectlyIn(const std::filesystem::path& folder) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) text += ReadFile(entry.path());
  return text;
}

// The fake transfer server, asking the agent's verify key.
inline velo::testkit::FakeTransferServerOptions VerifyingServer() {
  velo::testkit::FakeTransferServerOptions options;
  options.upload.verifyKey = kVerifyKey;
  return options;
}

// A command upload of the files (a JSON array text of paths or entries) to
// the server, parsed as the remote command parses it; extra holds further
// members of the request.
inline boost::shared_ptr<CTransferInfo> UploadRequest(const std::string& transferId, const std::string& serverUrl,
                                                      const std::string& filesJson, int64_t sliceSize = 262144,
                                                      const std::string& extra = "") {
  auto info = boost::make_shared<CTransferInfo>(transferId);
  info->requestParams = Utf8ToWide(R"({"transferServer":)" + JsonQuote(serverUrl) + R"(,"files":)" + filesJson +
                                   R"(,"sliceSize":)" + std::to_string(sliceSize) +
                                   R"(,"sessionCount":2,"attachFileSize":-1)" + extra + "}");
  if (!info->ParseRequest()) return {};
  return info;
}

inline std::string FilesOf(const std::filesystem::path& path) { return "[" + JsonQuote(path.string()) + "]"; }

// A command download of one file from a silent port (it takes connections
// and never answers) into the agent root's "downloads" folder: its job runs
// (waiting for the file) until stopped.
inline boost::shared_ptr<CTransferDownloadInfo> DownloadRequest(const std::string& transferId) {
  static SilentPort peer;
  const char* root = std::getenv("VELOTRA_ROOT");
  const std::filesystem::path folder = std::filesystem::path(root ? root : ".") / "downloads";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  auto info = boost::make_shared<CTransferDownloadInfo>(transferId);
  info->requestParams = Utf8ToWide(R"({"rootpath":)" + JsonQuote(folder.string()) +
                                   R"(,"files":[{"fileId":"silent","printFileName":"silent.bin","fileSize":1048576,)" +
                                   R"("downloadUrl":"http://127.0.0.1:)" + std::to_string(peer.port()) +
                                   R"(/files/silent.bin"}]})");
  info->ParseDownloadRequest();
  return info;
}

inline boost::shared_ptr<CWebpageDownloadTransferInfo> PageDownloadRequest(const std::string& transferId) {
  return boost::make_shared<CWebpageDownloadTransferInfo>(transferId);
}

}  // namespace velo::test
