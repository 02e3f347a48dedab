#include "remote/WebsocketSailsClient.h"

#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"

std::atomic<bool> SailsClientStopping{false};

boost::shared_ptr<CWebsocketSailsClient> CWebsocketSailsClient::GetInstance() {
  bool created = false;
  boost::shared_ptr<CWebsocketSailsClient> instance =
      CVeloSingleton<CWebsocketSailsClient>::Get(&created);
  if (created) WriteComponentLog(L"CWebsocketSailsClient::GetInstance created\r\n");
  return instance;
}

bool CWebsocketSailsClient::HasInstance() {
  return static_cast<bool>(CVeloSingleton<CWebsocketSailsClient>::Current());
}

void CWebsocketSailsClient::Connect() {
  if (SailsClientStopping) return;
  WriteComponentLog(L"CWebsocketSailsClient::Connect\r\n");
}

void CWebsocketSailsClient::Stop() { WriteComponentLog(L"CWebsocketSailsClient::Stop\r\n"); }
