/*
 * Passes the tray link's calls on to the process-wide dispatch client or its current session,
 * looked up afresh each time.
 */
#include "remote/SailsTrayForwarder.h"

#include "remote/WebsocketSailsClient.h"
#include "remote/WebsocketSailsClientSession.h"

bool CSailsTrayForwarder::HasSession() {
  return static_cast<bool>(CWebsocketSailsClient::GetInstance()->Session());
}

void CSailsTrayForwarder::Connect() { CWebsocketSailsClient::GetInstance()->Connect(); }

CryptoPP::RSA::PublicKey CSailsTrayForwarder::GetPublicKey() {
  return CWebsocketSailsClient::GetInstance()->GetPublicKey();
}

bool CSailsTrayForwarder::Write(const std::string& json) { return CWebsocketSailsClient::GetInstance()->Write(json); }

void CSailsTrayForwarder::RemoveExecuteCommand(const std::string& uuid) {
  // The local shared pointer keeps the session alive during the call even if the client drops it
  // meanwhile; without a session nothing is done.
  if (const auto session = CWebsocketSailsClient::GetInstance()->Session()) session->RemoveExecuteCommand(uuid);
}

void CSailsTrayForwarder::RemoveFinishedCommands() {
  if (const auto session = CWebsocketSailsClient::GetInstance()->Session()) session->RemoveFinishedCommands();
}
