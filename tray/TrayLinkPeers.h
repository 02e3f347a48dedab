#pragma once
// What the tray link hands upward. The tray sessions route the tray's answers
// to page sessions, parked page HTTP connections, the download thread that
// asked a resume question and the dispatch-server session; those live in
// subsystems above this one, so they reach the tray link through the small
// interfaces below, and the subsystems register their implementations at
// start-up. Until one is registered its answers are dropped (and logged by
// the session).
#include <string>

#include <boost/shared_ptr.hpp>
#include <cryptopp/rsa.h>

#include "tray/TrayParkedRequest.h"

// A page's session on the local WebSocket server, waiting for a tray answer.
// The tray session holds it (shared) while the answer is pending. A parked
// page HTTP request is a CTrayParkedRequest (tray/TrayParkedRequest.h).
class CTrayPageSession {
 public:
  virtual ~CTrayPageSession() = default;
  // Sends the text to the page as one text message.
  virtual void Reply(const std::string& text) = 0;
  // The page went away (its session ended): nothing more reaches it.
  virtual bool Gone() const { return false; }
};

// The page-driven downloads' resume question receiver.
class CTrayResumeReceiver {
 public:
  virtual ~CTrayResumeReceiver() = default;
  // Hands the answer to the download thread of that transfer; false when no
  // such thread waits.
  virtual bool SetResumeDialogResult(const std::string& transferId, const std::wstring& answer) = 0;
};

// The dispatch-server client, for file-search and folder-monitor results
// that the tray sends on to the dispatch server.
class CTrayDispatchForwarder {
 public:
  virtual ~CTrayDispatchForwarder() = default;
  // True while the dispatch client has a session.
  virtual bool HasSession() = 0;
  // Asks the dispatch client to connect (it may still have no session after).
  virtual void Connect() = 0;
  // The dispatch session's current public key; an empty key without session.
  virtual CryptoPP::RSA::PublicKey GetPublicKey() = 0;
  // Sends one JSON text to the dispatch server in its event frame.
  virtual bool Write(const std::string& json) = 0;
  // Drops the remote command of that uuid.
  virtual void RemoveExecuteCommand(const std::string& uuid) = 0;
  // Drops every remote command whose thread has finished.
  virtual void RemoveFinishedCommands() = 0;
};

// Registration (at start-up, by the subsystems above; an empty pointer
// unregisters). Safe from any thread.
void SetTrayResumeReceiver(boost::shared_ptr<CTrayResumeReceiver> receiver);
void SetTrayDispatchForwarder(boost::shared_ptr<CTrayDispatchForwarder> forwarder);
boost::shared_ptr<CTrayResumeReceiver> GetTrayResumeReceiver();
boost::shared_ptr<CTrayDispatchForwarder> GetTrayDispatchForwarder();
