#pragma once
// What the tests of command download jobs driven directly share: the
// agent's settings and store below a fresh root with a recording activation
// manager in place of the real one, and a job whose worker waits at the door
// of Entry and whose date folder reads a fixed clock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "page/download/ActivateDownloadTransferThread.h"
#include "page/download/DownloadActivation.h"
#include "tests/page/ActivateTestSupport.h"

namespace velo::test {

// Records what the job threads ask of the activation manager, in place of
// the manager, for jobs driven directly by a test.
class RecordingActivation : public CDownloadActivation {
 public:
  void PushDownloadCancel(const boost::shared_ptr<CTransferBaseInfo>&, bool, bool) override { ++cancels; }
  void PushEraseTransferThread(const boost::shared_ptr<CTransferBaseInfo>&) override { ++erases; }
  std::string GetDownloadTransferIds(const std::string&) override { return std::string(); }
  std::atomic<int> cancels{0};
  std::atomic<int> erases{0};
};

// The agent's settings and store below a fresh root with the recording
// activation registered; the one registered before comes back at the end.
class DirectEnvironment {
 public:
  DirectEnvironment() : previous(GetDownloadActivation()) {
    data = WriteAgentSettings(root.path());
    config = CVelosvcConfig::GetInstance();
    config->Parse();
    store = CTransferInfoDBManager::GetInstance();
    store->rootFolder = data.string();
    store->Initialize();
    SetDownloadActivation(activation);
  }
  ~DirectEnvironment() {
    SetDownloadActivation(previous);
    store.reset();
    config.reset();
    CMFTManager::ReleaseInstance();
    CTransferInfoDBManager::ReleaseInstance();
    CVelosvcConfig::ReleaseInstance();
  }
  ScopedVeloRoot root;
  std::filesystem::path data;
  boost::shared_ptr<CVelosvcConfig> config;
  boost::shared_ptr<CTransferInfoDBManager> store;
  boost::shared_ptr<RecordingActivation> activation = boost::make_shared<RecordingActivation>();
  boost::shared_ptr<CDownloadActivation> previous;
};

// A job whose worker waits at the door of Entry until the test opens it,
// and whose date folder reads a fixed clock.
class TestDownloadThread : public CActivateDownloadTransferThread {
 public:
  using CActivateDownloadTransferThread::CActivateDownloadTransferThread;
  ~TestDownloadThread() override {
    Open();
    EndRun();
  }
  void SetClock(std::time_t fixed) {
    clock = [fixed] { return fixed; };
  }
  void HoldEntry() { held = true; }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(doorMutex);
      held = false;
    }
    door.notify_all();
  }
  void Entry() override {
    {
      std::unique_lock<std::mutex> lock(doorMutex);
      door.wait_for(lock, std::chrono::seconds(30), [this] { return !held; });
    }
    CActivateDownloadTransferThread::Entry();
  }

 private:
  std::mutex doorMutex;
  std::condition_variable door;
  bool held = false;
};

}  // namespace velo::test
