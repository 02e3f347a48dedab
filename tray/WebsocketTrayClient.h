#pragma once
// CWebsocketTrayClient: the client of the users' tray programs, in the
// minimal form that the service's start-up and control need. It honours the
// service's stopping flag and knows its life; the TLS WebSocket sessions
// with the tray programs are for the tray link to fill in, so Connect never
// finds a tray port yet.
//
// Ownership: the process-wide pointer holds the client from GetInstance
// until the process ends.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <string>

// Set by the service while it stops or pauses: Connect does nothing then.
extern std::atomic<bool> TrayClientStopping;

class CWebsocketTrayClient {
 public:
  // Connect results.
  static constexpr int kNoTrayPort = 1;  // the user's tray program has no known port
  static constexpr int kStopping = 4;    // TrayClientStopping is set

  // The process-wide client, made on first use.
  static boost::shared_ptr<CWebsocketTrayClient> GetInstance();
  // True once GetInstance has made the client.
  static bool HasInstance();

  // Connects to the user's tray program and sends it the verify key.
  int Connect(const std::wstring& userName);
  // Closes every user's session.
  void Stop();
};
