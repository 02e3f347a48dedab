#include "notify/MFTManager.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>

#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"
#include "service/VelosvcConfig.h"

namespace {

const char kFolder[] = "mftInfo";

}  // namespace

boost::shared_ptr<CMFTManager> CMFTManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CMFTManager> instance = CVeloSingleton<CMFTManager>::Get(&created);
  if (created) WriteComponentLog(L"CMFTManager::GetInstance created\r\n");
  return instance;
}

void CMFTManager::ReleaseInstance() {
  const boost::shared_ptr<CMFTManager> released = CVeloSingleton<CMFTManager>::Release();
  if (!released) return;
  released->stopFlag = true;
  WriteComponentLog(L"CMFTManager::ReleaseInstance\r\n");
}

CMFTManager::CMFTManager() {
  const std::string root = CVelosvcConfig::GetInstance()->GetLogPath();
  boost::lock_guard<boost::mutex> lock(storeMutex);
  if (messageFile.Open(root, kFolder, "mftInfo"))
    messageFile.Execute(
        "CREATE TABLE IF NOT EXISTS mft_main_table (idx INTEGER NULL PRIMARY KEY AUTOINCREMENT, "
        "transferId TEXT, action INTEGER, contents TEXT)");
  if (propertyFile.Open(root, kFolder, "propertyDataInfo"))
    propertyFile.Execute(
        "CREATE TABLE IF NOT EXISTS mft_propertyData_table (transferId TEXT PRIMARY KEY)");
}

int CMFTManager::RetryAllMftTransfer() {
  int64_t count;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    count = messageFile.QueryInt64("SELECT COUNT(*) FROM mft_main_table");
  }
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CMFTManager::RetryAllMftTransfer %d\r\n") % count).str();
  });
  return static_cast<int>(count);
}
