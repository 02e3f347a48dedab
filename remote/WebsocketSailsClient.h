#pragma once
// CWebsocketSailsClient: the process-wide owner of the link to the dispatch
// server. It takes the server URL from host.conf, runs each session
// (remote/WebsocketSailsClientSession.h) on a session thread, keeps the link
// registered from its sync thread (one "websocket_sync" per ping interval;
// six unanswered ones close the link, and the next rounds reconnect and
// register with a fresh key pair), builds the agent's events and shows the
// tray's pop-ups about the link.
//
// Ownership: the process-wide pointer holds the client from GetInstance
// until ReleaseInstance (the service's stop and pause), which stops it;
// Stop is final for an instance, so a continue makes a new one that
// registers again. Threads are joined by Stop and the destructor.
// Concurrency: every member function is safe from any thread. Lock order
// where two are held: syncWaitMutex_, then connectMutex_, then
// syncThreadMutex_; sessionMutex_ is held only to copy or swap the session
// pointer. The session thread's handlers call back only the small setters
// (ping interval, sync count, wake, pop-up), which take none of the first
// three.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cryptopp/rsa.h>

class CTrayParkedRequest;
class CWebsocketSailsClientSession;

// Set by the service while it stops or pauses: Connect does nothing then.
extern std::atomic<bool> SailsClientStopping;

// The tray pop-ups about the link.
enum eTaskBarFrameType {
  kTaskBarFrameNumber = 1,        // the pairing code
  kTaskBarFrameRegistered = 3,    // paired and registered
  kTaskBarFrameDisconnected = 5,  // the link to the server was lost
};

class CWebsocketSailsClient : public boost::enable_shared_from_this<CWebsocketSailsClient> {
 public:
  // The process-wide client, made on first use.
  static boost::shared_ptr<CWebsocketSailsClient> GetInstance();
  // True once GetInstance has made the client (and it was not released).
  static bool HasInstance();
  // Drops the process-wide client and stops it.
  static void ReleaseInstance();

  CWebsocketSailsClient();
  ~CWebsocketSailsClient();
  CWebsocketSailsClient(const CWebsocketSailsClient&) = delete;
  CWebsocketSailsClient& operator=(const CWebsocketSailsClient&) = delete;

  // Makes a new session when there is none, or the last one is closed, or
  // connected but its registration went unanswered; true when a new session
  // reported "40" within five polls of 500 ms, or when the session
  // connected after those polls and was never registered (the caller
  // registers it). Starts the sync thread once it made a session. False at
  // once while SailsClientStopping is set, after Stop, or without a server
  // URL.
  bool Connect();
  // Connect and, when it made a new session, SendConnect, as one round of
  // the sync thread: the sync thread's own round waits meanwhile, so it
  // cannot take the new session for one that failed to register and renew
  // it while the key pair is still being made. True when registered anew.
  bool ConnectAndRegister();
  // Stops the sync thread, the pop-up worker and the session (close 1000).
  void Stop();

  // The session's writes, connecting first when there is no session.
  bool Write(const std::string& json);
  // A registration: on success the key is the session's current key and
  // the last registration's key (also one made on an earlier session) its
  // previous one.
  bool WriteWithNewKey(const std::string& json, const CryptoPP::RSA::PrivateKey& key);
  bool WriteAwaitingAck(const std::string& json, const std::string& uuid,
                        boost::shared_ptr<CTrayParkedRequest> request);
  // The server's public key; empty without a session.
  CryptoPP::RSA::PublicKey GetPublicKey();

  // The registration event with a fresh key pair.
  bool SendConnect();
  // "disconnect" for the paired id; without one there is nothing to
  // disconnect: true, nothing sent, `reply` left set. When the event went
  // out, `reply` is cleared and the server's acknowledgement answers the
  // request; otherwise false and the caller answers it.
  bool SendDisconnect(boost::shared_ptr<CTrayParkedRequest> request, bool& reply);
  // "cancelRegister" on the MAC address's channel; as SendDisconnect.
  bool SendCancelRegister(boost::shared_ptr<CTrayParkedRequest> request, bool& reply);
  // "newfile" for the schedule: true when the event went out.
  bool SendNewFile(const std::string& scheduleId);
  // Drops a request that ended by its own bound from the pending replies.
  void ForgetPendingReply(const boost::shared_ptr<CTrayParkedRequest>& request);

  // Starts the pop-up worker for the type, replacing a running one.
  void ShowTrayPopup(eTaskBarFrameType type);
  // Runs the work on the client's tray-notice thread, in the order posted.
  // The session's handlers hand their tray requests here: a tray exchange
  // (or the launch of a tray) must not hold the read loop, nor the writes
  // that wait for it, past the server's ping time-out. Dropped after Stop;
  // the work may use the client (Stop joins the thread before it goes).
  void PostTrayWork(std::function<void()> work);

  void SetPingInterval(int milliseconds);
  int GetPingInterval();
  void WakeSyncThread();
  void IncrementSyncCount();
  void DecrementSyncCount();
  void ResetSyncCount();
  int GetSyncCount();
  void SetStopFlag();
  bool IsStopped();
  void SetPopupCancelled(bool cancelled);
  bool IsPopupCancelled();

  // The current session (a copy of the pointer); empty when there is none.
  boost::shared_ptr<CWebsocketSailsClientSession> Session();

 private:
  struct SessionThreadEntry {
    std::thread thread;
    boost::shared_ptr<std::atomic<bool>> done;
  };

  void SessionThread(boost::shared_ptr<CWebsocketSailsClientSession> session, std::string url,
                     boost::shared_ptr<std::atomic<bool>> done);
  void SyncThread();
  void StartSyncThread();
  void TrayPopupWorker(eTaskBarFrameType type);
  void TrayWorkThread();
  // Joins session threads that have ended (all when `all`).
  void JoinSessionThreads(bool all);
  void SetSession(boost::shared_ptr<CWebsocketSailsClientSession> session);
  // Drops the session pointer only while it still holds `expected`.
  void DropSession(const boost::shared_ptr<CWebsocketSailsClientSession>& expected);
  // Waits on the pop-up condition; true when cancelled or stopped.
  bool PopupWait(std::chrono::milliseconds wait);

  mutable boost::shared_mutex stopMutex_;
  bool stopped_ = false;  // guarded by stopMutex_

  std::mutex connectMutex_;  // serialises Connect
  std::string url_;          // guarded by connectMutex_

  std::mutex sessionThreadsMutex_;
  std::vector<SessionThreadEntry> sessionThreads_;  // guarded by sessionThreadsMutex_

  std::mutex sessionMutex_;
  boost::shared_ptr<CWebsocketSailsClientSession> session_;  // guarded by sessionMutex_

  std::mutex syncThreadMutex_;
  std::thread syncThread_;  // guarded by syncThreadMutex_
  bool syncThreadStarted_ = false;  // guarded by syncThreadMutex_

  boost::shared_mutex pingIntervalMutex_;
  int pingInterval_ = 25000;  // guarded by pingIntervalMutex_

  std::mutex syncWaitMutex_;
  std::condition_variable syncWait_;
  std::atomic<bool> syncWake_{false};

  std::mutex popupWaitMutex_;
  std::condition_variable popupWait_;
  boost::shared_mutex popupCancelMutex_;
  bool popupCancelled_ = false;  // guarded by popupCancelMutex_
  std::mutex popupMutex_;
  std::thread popupWorker_;  // guarded by popupMutex_

  std::mutex trayWorkMutex_;
  std::condition_variable trayWorkPosted_;
  std::deque<std::function<void()>> trayWork_;  // guarded by trayWorkMutex_
  std::thread trayWorkThread_;                   // guarded by trayWorkMutex_

  boost::shared_mutex syncCountMutex_;
  int syncCount_ = 0;  // guarded by syncCountMutex_

  // Held across a registration's write; no other lock of the client is
  // taken under it.
  std::mutex registrationKeyMutex_;
  // The private key of the last registration that went out, on whichever
  // session.
  CryptoPP::RSA::PrivateKey registrationKey_;  // guarded by registrationKeyMutex_
  bool registeredOnce_ = false;                 // guarded by registrationKeyMutex_
};
