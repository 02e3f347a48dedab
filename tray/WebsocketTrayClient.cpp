#include "tray/WebsocketTrayClient.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "service/ComponentLog.h"

std::atomic<bool> TrayClientStopping{false};

namespace {

boost::mutex instanceMutex;
boost::shared_ptr<CWebsocketTrayClient> instance;  // guarded by instanceMutex

}  // namespace

boost::shared_ptr<CWebsocketTrayClient> CWebsocketTrayClient::GetInstance() {
  boost::lock_guard<boost::mutex> lock(instanceMutex);
  if (!instance) {
    instance.reset(new CWebsocketTrayClient);
    WriteComponentLog(L"CWebsocketTrayClient::GetInstance created\r\n");
  }
  return instance;
}

bool CWebsocketTrayClient::HasInstance() {
  boost::lock_guard<boost::mutex> lock(instanceMutex);
  return static_cast<bool>(instance);
}

int CWebsocketTrayClient::Connect(const std::wstring& userName) {
  if (TrayClientStopping) return kStopping;
  // No session is made yet, whatever port the tray manager knows.
  const int result = kNoTrayPort;
  WriteComponentLog(
      (boost::wformat(L"CWebsocketTrayClient::Connect %ls %d\r\n") % userName % result).str());
  return result;
}

void CWebsocketTrayClient::Stop() { WriteComponentLog(L"CWebsocketTrayClient::Stop\r\n"); }
