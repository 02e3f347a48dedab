#include "notify/MFTManager.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"
#include "service/VelosvcConfig.h"
#include "transfer/job/MFTTransferInfo.h"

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
  store.OpenMFTInfoDB(root);
  store.OpenPropertyDataDB(root);
}

int CMFTManager::RetryAllMftTransfer() {
  int count = 0;
  for (const std::string& transferId : store.SelectPropertyTransferIds())
    count += store.CountMFTInfo(transferId, std::string());
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CMFTManager::RetryAllMftTransfer %d\r\n") % count).str();
  });
  return count;
}

bool CMFTManager::AddMFTInfo(int action, const std::wstring& contents, const std::string& transferId) {
  if (contents.empty()) return true;
  auto message = boost::make_shared<CMFTTransferInfo>();
  message->action = action;
  message->transferId = transferId;
  message->jsonText = contents;
  return store.InsertMFTInfo(message);
}

bool CMFTManager::InsertMFTInfo(const boost::shared_ptr<CMFTTransferInfo>& message) {
  return store.InsertMFTInfo(message);
}

bool CMFTManager::SavePropertyData(const boost::shared_ptr<CPropertyDataBase>& options,
                                   const std::string& transferId, int /*flag*/) {
  return store.ReplacePropertyData(false, transferId, options);
}

bool CMFTManager::SavePropertyData(bool transferError, const std::string& transferId,
                                   const boost::shared_ptr<CPropertyDataBase>& options) {
  return store.ReplacePropertyData(transferError, transferId, options);
}

void CMFTManager::SetEnableSend(const std::string& transferId, bool enable) {
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CMFTManager::SetEnableSend %s %d\r\n") % Utf8ToWide(transferId) % enable).str();
  });
}

bool CMFTManager::ExistTransferThread(const std::string& /*transferId*/) { return false; }

int CMFTManager::GetMFTInfoCount(const std::string& transferId, const std::string& idxList) {
  return store.CountMFTInfo(transferId, idxList);
}

std::vector<std::pair<int, std::wstring>> CMFTManager::SelectMFTInfo(const std::string& transferId) {
  std::vector<std::pair<int, std::wstring>> messages;
  for (const auto& info : store.SelectMFTInfo(-1, transferId, std::string()))
    messages.emplace_back(info->action, info->contents);
  return messages;
}
