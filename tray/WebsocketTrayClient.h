#pragma once
// CWebsocketTrayClient: the service's links to the users' tray programs. For
// every user name it keeps at most one live session (a TLS WebSocket to the
// tray's port on 127.0.0.1, CWebsocketTrayClientSession), the port that
// session was opened to, and the session thread that runs the session's I/O
// context. Connect makes the link on demand and hands the tray the current
// verify key; the send operations (WebsocketTrayClientSend.cpp) write
// requests on the session or make one-shot exchanges on fresh connections.
//
// Before any connection the port's listener must be the user's tray program
// (CVelotrayManager::IsTrayListener): another program on a stale port would
// otherwise receive the user's requests and the verify key.
//
// Ownership: the process-wide client (CVeloSingleton) lives for the rest of
// the process. Each session thread holds its own I/O context and session,
// so RemoveSession and Stop can drop their entries while the thread still
// winds down; a finishing thread removes only its own entries.
// Concurrency and lock order: connectMutex (Connect, one call at a time for
// all users) before sessionMutex (sessions, contexts), threadMutex (threads)
// and stateMutex; portMutex guards ports and is taken alone. Sessions are
// closed and session threads joined outside every lock but connectMutex.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "tray/TrayLinkPeers.h"

class CWebsocketTrayClientSession;

// Set by the service while it stops or pauses, cleared when it continues:
// Connect does nothing while it is set.
extern std::atomic<bool> TrayClientStopping;

// The User-Agent texts of the one-shot exchanges.
inline constexpr char kTrayExchangeUserAgent[] = "Boost.Beast/356 velolink";
inline constexpr char kTrayFetchUserAgent[] = "Boost.Beast/356 websocket-client-coro";
// Connect's wait for a new session to open: five polls 500 ms apart.
inline constexpr int kTrayConnectWaitMs = 2500;

class CWebsocketTrayClient {
 public:
  // The process-wide client, made on first use.
  static boost::shared_ptr<CWebsocketTrayClient> GetInstance();
  // True once GetInstance has made the client.
  static bool HasInstance();

  CWebsocketTrayClient() = default;
  // Joins the session threads still held: none may outlive the members it
  // uses (a Connect after the last Stop leaves one behind).
  ~CWebsocketTrayClient();
  CWebsocketTrayClient(const CWebsocketTrayClient&) = delete;
  CWebsocketTrayClient& operator=(const CWebsocketTrayClient&) = delete;

  // Makes sure the user has an open session to the tray's current port
  // (launching the tray through the tray manager when needed) and sends a
  // new session's tray the verify key. Does nothing while
  // TrayClientStopping is set.
  void Connect(const std::wstring& userName);
  // Closes every session and ends every session thread; the recorded ports
  // stay.
  void Stop();
  boost::shared_ptr<CWebsocketTrayClientSession> GetSession(const std::wstring& userName);
  bool IsOpen(const std::wstring& userName);
  // The port Connect last opened a session to; 0 when none.
  int GetPort(const std::wstring& userName);
  // Closes and forgets the user's session.
  void RemoveSession(const std::wstring& userName);

  // --- Sends (WebsocketTrayClientSend.cpp). ---
  // On the user's session, connecting first when it is missing or not open.
  // The uuid is recorded before the write (an earlier waiter under it is
  // answered as failed); true when the write succeeded. A failed write
  // takes the entry back without answering it and gives false: the caller
  // answers its page.
  bool SendSessionRequest(const std::wstring& userName, const std::wstring& uuid,
                          const std::string& action, boost::shared_ptr<CTrayPageSession> session,
                          const std::string& request);
  bool SendHttpRequest(const std::wstring& userName, const std::wstring& uuid, const std::string& action,
                       boost::shared_ptr<CTrayParkedRequest> connection, const std::string& request);
  // Recorded without requester: the session handles the answer by action.
  bool SendServiceRequest(const std::wstring& userName, const std::wstring& uuid,
                          const std::wstring& action, const std::wstring& request);
  // Written, nothing recorded.
  bool SendNotice(const std::wstring& userName, const std::string& request);
  // One-shot exchanges on a fresh connection: the tray's one answer message,
  // whole. Connect, each handshake, the write and each piece of the answer
  // must come within the configuration's "trayExchangeTimeoutMs"; once the
  // answer is read a failing close does not matter. A message over 16 MiB
  // fails.
  bool SendAndWait(const std::wstring& userName, const std::string& request, std::string& answer);
  bool SendWideAndWait(const std::wstring& userName, const std::wstring& request, std::string& answer);
  // The answer is assigned in every case (empty after a failed exchange).
  bool SendWideAndWaitWide(const std::wstring& userName, const std::wstring& request,
                           std::wstring& answer);
  // The same for a message of any size, into the caller's buffer.
  bool FetchBinary(const std::wstring& userName, const std::string& request,
                   boost::beast::flat_buffer& buffer);
  // A one-shot exchange that never connects: to the port of the user's last
  // session, else to `port`. For the tray manager's release, which must not
  // make a new tray manager or launch anything.
  // Each step is bounded by `bound` instead of the configured bound.
  bool SendAndWaitKnownPort(const std::wstring& userName, int port, const std::string& request,
                            std::string& answer, std::chrono::milliseconds bound);
  // Pending entries of the user's session; nothing (false) without session.
  bool ExistPendingHttpRequest(const std::wstring& userName, const std::wstring& uuid);
  void AddPendingHttpRequest(const std::wstring& userName, const std::wstring& uuid,
                             const std::string& action, boost::shared_ptr<CTrayParkedRequest> connection);
  void RemovePendingRequest(const std::wstring& userName, const std::wstring& uuid);
  // Answers the entry under the uuid with the payload, as an answer the tray
  // wrote on the session would be; false when nothing waits there.
  bool ReplyPending(const std::wstring& userName, const std::wstring& uuid, const std::string& payload);

 private:
  // Body of a user's session thread: runs one session on a fresh I/O
  // context until it has no more work. `finished` is set when it returns.
  void RunSession(const std::wstring& userName, int port, boost::shared_ptr<std::atomic<bool>> finished);
  // Ends and joins the user's previous session thread, if any.
  void JoinSessionThread(const std::wstring& userName);
  // The same for every user's.
  void JoinSessionThreads();
  // The session to write on, after Connect when it was missing or not open.
  boost::shared_ptr<CWebsocketTrayClientSession> ReachSession(const std::wstring& userName);
  // One exchange on a fresh connection to the port (the listener checked
  // first). With `binary` the message has no size limit and goes there,
  // else into *answer.
  // `bound` limits each step; zero: the configured "trayExchangeTimeoutMs".
  bool Exchange(const std::wstring& userName, int port, const std::string& request, std::string* answer,
                boost::beast::flat_buffer* binary,
                std::chrono::milliseconds bound = std::chrono::milliseconds::zero());
  void NotifyState();

  boost::mutex connectMutex;

  boost::shared_mutex sessionMutex;
  std::map<std::wstring, boost::shared_ptr<CWebsocketTrayClientSession>> sessions;  // sessionMutex
  std::map<std::wstring, boost::shared_ptr<boost::asio::io_context>> contexts;      // sessionMutex

  boost::shared_mutex portMutex;
  std::map<std::wstring, int> ports;  // guarded by portMutex; entries are never removed

  boost::mutex threadMutex;
  std::map<std::wstring, std::unique_ptr<boost::thread>> threads;  // guarded by threadMutex

  // Wakes Connect's wait when a session opens or ends.
  boost::mutex stateMutex;
  boost::condition_variable stateChanged;
};
