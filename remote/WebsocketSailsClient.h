#pragma once
// CWebsocketSailsClient: the dispatch-server client, in the minimal form that
// the service's start-up and control need. It honours the service's stopping
// flag and knows its life; the socket.io session, its sync thread and the
// commands are for the remote control to fill in, so Connect makes no
// session yet.
//
// Ownership: the process-wide pointer holds the client from GetInstance for
// the rest of the process.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <string>

class CTrayParkedRequest;

// Set by the service while it stops or pauses: Connect does nothing then.
extern std::atomic<bool> SailsClientStopping;

class CWebsocketSailsClient {
 public:
  // The process-wide client, made on first use.
  static boost::shared_ptr<CWebsocketSailsClient> GetInstance();
  // True once GetInstance has made the client.
  static bool HasInstance();

  // Connects to the dispatch server; returns at once while
  // SailsClientStopping is set.
  void Connect();
  // Stops the sync thread and closes the session.
  void Stop();

  // The tray's notices for the dispatch server. `request` is the tray's
  // waiting "/response" request: when an event is written, the request is
  // kept and answered with the server's acknowledgement, and `reply` is
  // cleared. Without a dispatch session nothing is written.
  // "disconnect": with no uniqueId configured there is nothing to
  // disconnect, so true with `reply` left set; otherwise true only when the
  // event was written.
  bool SendDisconnect(boost::shared_ptr<CTrayParkedRequest> request, bool& reply);
  // "cancelRegister": as SendDisconnect.
  bool SendCancelRegister(boost::shared_ptr<CTrayParkedRequest> request, bool& reply);
  // "newfile" for the schedule: true when the event was written.
  bool SendNewFile(const std::string& scheduleId);
};
