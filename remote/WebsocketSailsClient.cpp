#include "remote/WebsocketSailsClient.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "service/ComponentLog.h"

std::atomic<bool> SailsClientStopping{false};

namespace {

boost::mutex instanceMutex;
boost::shared_ptr<CWebsocketSailsClient> instance;  // guarded by instanceMutex

}  // namespace

boost::shared_ptr<CWebsocketSailsClient> CWebsocketSailsClient::GetInstance() {
  boost::lock_guard<boost::mutex> lock(instanceMutex);
  if (!instance) {
    instance.reset(new CWebsocketSailsClient);
    WriteComponentLog(L"CWebsocketSailsClient::GetInstance created\r\n");
  }
  return instance;
}

bool CWebsocketSailsClient::HasInstance() {
  boost::lock_guard<boost::mutex> lock(instanceMutex);
  return static_cast<bool>(instance);
}

void CWebsocketSailsClient::Connect() {
  if (SailsClientStopping) return;
  WriteComponentLog(L"CWebsocketSailsClient::Connect\r\n");
}

void CWebsocketSailsClient::Stop() { WriteComponentLog(L"CWebsocketSailsClient::Stop\r\n"); }
