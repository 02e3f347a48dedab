#pragma once
// CSailsTrayForwarder: the dispatch client as the tray link sees it
// (tray/TrayLinkPeers.h). Every call goes to the process-wide client of the
// moment, so a client made anew after a pause is the one the tray reaches.
#include "tray/TrayLinkPeers.h"

class CSailsTrayForwarder : public CTrayDispatchForwarder {
 public:
  bool HasSession() override;
  void Connect() override;
  CryptoPP::RSA::PublicKey GetPublicKey() override;
  // The client's write: a first try and three more.
  bool Write(const std::string& json) override;
  void RemoveExecuteCommand(const std::string& uuid) override;
  // Drops the commands whose work the tray took over.
  void RemoveFinishedCommands() override;
};
