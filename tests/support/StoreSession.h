#pragma once
// The agent's settings and transfer state store opened in the test's own
// process, for as long as the object lives: what a test reads or lays down
// in the stores while velosvc is not running on them.
#include <boost/shared_ptr.hpp>
#include <filesystem>

#include "service/VelosvcConfig.h"
#include "store/TransferInfoDBManager.h"

namespace velo::test {

struct StoreSession {
  explicit StoreSession(const std::filesystem::path& data) {
    config = CVelosvcConfig::GetInstance();
    config->Parse();
    store = CTransferInfoDBManager::GetInstance();
    store->rootFolder = data.string();
    store->Initialize();
  }
  ~StoreSession() {
    store.reset();
    config.reset();
    CTransferInfoDBManager::ReleaseInstance();
    CVelosvcConfig::ReleaseInstance();
  }
  StoreSession(const StoreSession&) = delete;
  StoreSession& operator=(const StoreSession&) = delete;
  boost::shared_ptr<CVelosvcConfig> config;
  boost::shared_ptr<CTransferInfoDBManager> store;
};

}  // namespace velo::test
