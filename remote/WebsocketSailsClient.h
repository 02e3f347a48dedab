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
};
