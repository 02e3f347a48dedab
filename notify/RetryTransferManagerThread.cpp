#include "notify/RetryTransferManagerThread.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"
#include "transfer/model/TransferBaseInfo.h"

boost::shared_ptr<CRetryTransferManagerThread> CRetryTransferManagerThread::GetInstance() {
  bool created = false;
  boost::shared_ptr<CRetryTransferManagerThread> instance =
      CVeloSingleton<CRetryTransferManagerThread>::Get(&created);
  if (created) WriteComponentLog(L"CRetryTransferManagerThread::GetInstance created\r\n");
  return instance;
}

void CRetryTransferManagerThread::ReleaseInstance() {
  const boost::shared_ptr<CRetryTransferManagerThread> released =
      CVeloSingleton<CRetryTransferManagerThread>::Release();
  if (released) WriteComponentLog(L"CRetryTransferManagerThread::ReleaseInstance\r\n");
}

void CRetryTransferManagerThread::LoadTransfer() {
  WriteComponentLog(L"CRetryTransferManagerThread::LoadTransfer\r\n");
}

void CRetryTransferManagerThread::AddRetryTransfer(const boost::shared_ptr<CTransferBaseInfo>& info) {
  if (!info) return;
  const std::string transferId = info->GetTransferId();
  {
    boost::lock_guard<boost::mutex> lock(queueMutex);
    queued[transferId] = info;
  }
  WriteComponentLogWith([&] {
    return L"CRetryTransferManagerThread::AddRetryTransfer " + Utf8ToWide(transferId) + L"\r\n";
  });
}

boost::shared_ptr<CTransferBaseInfo> CRetryTransferManagerThread::FindRetryTransfer(const std::wstring& transferId) {
  boost::lock_guard<boost::mutex> lock(queueMutex);
  const auto found = queued.find(WideToUtf8(transferId));
  return found == queued.end() ? boost::shared_ptr<CTransferBaseInfo>() : found->second;
}

void CRetryTransferManagerThread::RemoveRetryTransfer(const std::wstring& transferId) {
  boost::shared_ptr<CTransferBaseInfo> removed;  // released outside the lock
  {
    boost::lock_guard<boost::mutex> lock(queueMutex);
    const auto found = queued.find(WideToUtf8(transferId));
    if (found == queued.end()) return;
    removed = found->second;
    queued.erase(found);
  }
  WriteComponentLogWith([&] {
    return L"CRetryTransferManagerThread::RemoveRetryTransfer " + transferId + L"\r\n";
  });
}
