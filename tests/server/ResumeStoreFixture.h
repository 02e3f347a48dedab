#pragma once
// The scene of the resume list tests: the tray fixture with no tray link
// session of an earlier test and the real transfer state store opened on
// the data folder, where a test lays down the lists a site's page reads.
#include <boost/shared_ptr.hpp>
#include <string>

#include "store/TransferInfoDBManager.h"
#include "tests/tray/TrayFixture.h"
#include "tray/WebsocketTrayClient.h"

namespace velo::test {

class ResumeStoreFixture : public TrayFixture {
 protected:
  void SetUp() override {
    TrayFixture::SetUp();
    TrayClientStopping = false;
    CWebsocketTrayClient::GetInstance()->Stop();
    CTransferInfoDBManager::ReleaseInstance();
    store_ = CTransferInfoDBManager::GetInstance();
    store_->rootFolder = data_.string();
    ASSERT_TRUE(store_->Initialize());
    wuser_ = std::wstring(user_.begin(), user_.end());
  }
  void TearDown() override {
    CWebsocketTrayClient::GetInstance()->Stop();
    store_.reset();
    CTransferInfoDBManager::ReleaseInstance();
    TrayFixture::TearDown();
  }

  boost::shared_ptr<CTransferInfoDBManager> store_;
  std::wstring wuser_;
};

}  // namespace velo::test
