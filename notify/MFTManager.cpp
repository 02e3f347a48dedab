#include "notify/MFTManager.h"

#include <boost/format.hpp>
#include <cstdlib>
#include <boost/thread/locks.hpp>

#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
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
  if (propertyFile.Open(root, kFolder, "propertyDataInfo")) {
    propertyFile.Execute(
        "CREATE TABLE IF NOT EXISTS mft_propertyData_table (transferId TEXT PRIMARY KEY)");
    // Files made before the settings were kept lack the column; adding it
    // again fails harmlessly.
    propertyFile.Execute("ALTER TABLE mft_propertyData_table ADD COLUMN propertyData TEXT");
  }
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

bool CMFTManager::AddMFTInfo(int action, const std::wstring& contents, const std::string& transferId) {
  if (contents.empty()) return true;
  boost::lock_guard<boost::mutex> lock(storeMutex);
  return messageFile.Execute("INSERT INTO mft_main_table (transferId, action, contents) VALUES (?, ?, ?)",
                             {transferId, SqlValue::Integer(action), WideToUtf8(contents)});
}

bool CMFTManager::SavePropertyData(const boost::shared_ptr<CPropertyDataBase>& options,
                                   const std::string& transferId, int /*flag*/) {
  if (!options) return false;
  WJsonDocument settings;
  options->ToLogJson(settings, false);
  const std::string text = WideToUtf8(WJsonToText(settings));
  boost::lock_guard<boost::mutex> lock(storeMutex);
  return propertyFile.Execute("REPLACE INTO mft_propertyData_table (transferId, propertyData) VALUES (?, ?)",
                              {transferId, text});
}

void CMFTManager::SetEnableSend(const std::string& transferId, bool enable) {
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CMFTManager::SetEnableSend %s %d\r\n") % Utf8ToWide(transferId) % enable).str();
  });
}

bool CMFTManager::ExistTransferThread(const std::string& /*transferId*/) { return false; }

int CMFTManager::GetMFTInfoCount(const std::string& transferId) {
  boost::lock_guard<boost::mutex> lock(storeMutex);
  return static_cast<int>(
      messageFile.QueryInt64("SELECT COUNT(*) FROM mft_main_table WHERE transferId = ?", {transferId}));
}

std::vector<std::pair<int, std::wstring>> CMFTManager::SelectMFTInfo(const std::string& transferId) {
  std::vector<std::pair<int, std::wstring>> messages;
  SqlRows rows;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    if (!messageFile.Query("SELECT action, contents FROM mft_main_table WHERE transferId = ? ORDER BY idx",
                           {transferId}, rows))
      return messages;
  }
  for (const auto& row : rows.rows)
    messages.emplace_back(std::atoi(row[0].value_or("0").c_str()), Utf8ToWide(row[1].value_or("")));
  return messages;
}
