// Resumes a stored upload the way a restarted agent does: the activation
// manager is asked to resume the transferId, finds the stored request and
// runs it to its end. Tests pause an upload in their own process and let
// this program, on the same agent root, finish it.
//
//   activate_resume_driver TRANSFER_ID
//
// VELOTRA_ROOT names the agent root (its settings laid down as the install
// step does); VELO_VERIFY_KEY, when set, is the verify key the uploads
// present. It prints "resume <0|1> isRetryTransfer <0|1>" for the request
// the resumed thread ran, then "ended", and exits 0 once the thread has
// been erased, 1 when no thread started or it did not end within its
// bounds, 2 on bad arguments.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "page/upload/ActivateTransferManagerThread.h"
#include "page/upload/ActivateTransferThread.h"
#include "service/VelosvcConfig.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/model/TransferBaseInfo.h"
#include "transfer/model/TransferInfo.h"

namespace {

template <class Predicate>
bool WaitFor(Predicate predicate, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]).empty()) {
    std::cerr << "usage: activate_resume_driver TRANSFER_ID\n";
    return 2;
  }
  const std::string transferId = argv[1];
  const auto config = CVelosvcConfig::GetInstance();
  if (!config->Parse()) {
    std::cerr << "activate_resume_driver: the agent settings cannot be read\n";
    return 2;
  }
  if (const char* key = std::getenv("VELO_VERIFY_KEY")) {
    boost::unique_lock<boost::shared_mutex> lock(config->verifyKeyMutex);
    config->verifyKey = key;
  }
  const auto store = CTransferInfoDBManager::GetInstance();
  store->rootFolder = config->GetLogPath();
  store->Initialize();

  const auto manager = CActivateTransferManagerThread::GetInstance();
  manager->PushUploadResume(boost::make_shared<CTransferBaseInfo>(transferId));
  boost::shared_ptr<CActivateTransferThread> thread;
  const bool started = WaitFor([&] { return bool(thread = manager->FindUploadThread(transferId)); },
                               std::chrono::seconds(30));
  bool ended = false;
  if (started) {
    ended = WaitFor([&] { return !manager->HasUploadThread(transferId); }, std::chrono::seconds(300));
    const auto info = thread->GetTransferInfo();
    std::cout << "resume " << info->resume << " isRetryTransfer " << info->isRetryTransfer << std::endl;
  }
  manager->PushStopAll();
  if (manager->thread.joinable()) manager->thread.join();
  if (ended) std::cout << "ended" << std::endl;
  return started && ended ? 0 : 1;
}
