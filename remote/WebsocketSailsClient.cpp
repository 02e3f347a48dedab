#include "remote/WebsocketSailsClient.h"

#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"
#include "service/VelosvcConfig.h"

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

namespace {

// No dispatch session exists yet, so no event is written: the caller keeps
// its request and answers it itself.
bool WriteEvent(const wchar_t* event) {
  WriteComponentLog(std::wstring(L"CWebsocketSailsClient ") + event + L": no dispatch session\r\n");
  return false;
}

bool Registered() { return !CVelosvcConfig::GetInstance()->Settings()->uniqueId.empty(); }

}  // namespace

bool CWebsocketSailsClient::SendDisconnect(boost::shared_ptr<CTrayParkedRequest>, bool&) {
  if (!Registered()) return true;
  return WriteEvent(L"disconnect");
}

bool CWebsocketSailsClient::SendCancelRegister(boost::shared_ptr<CTrayParkedRequest>, bool&) {
  if (!Registered()) return true;
  return WriteEvent(L"cancelRegister");
}

bool CWebsocketSailsClient::SendNewFile(const std::string&) { return WriteEvent(L"newfile"); }
