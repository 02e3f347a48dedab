#pragma once
// What every connection of the local WebSocket server shares: the I/O
// contexts that the server's threads run, the TLS context, the page origins
// that may open a session, and the list of live connections that a stop
// closes.
//
// The server's threads each run an I/O context of their own (one per
// processor, `contexts`). Each accepted connection is handed to the next
// I/O context in turn and stays there, so the thread that sees a socket
// ready runs the whole message on it (TLS, the request module, the
// answer's write) and one wake-up serves every connection that became
// ready meanwhile. With all threads on one context, every completion was
// queued for another thread and woke it: a futex wake and a context switch
// per handler, most of the server's time per message. A message whose row
// may wait for the tray program (which may be started first and take
// seconds) runs on its account's lane instead (`lanes`, CAccountLanes), so
// that it holds no I/O thread, and one account's waits hold no thread any
// other account needs; the session reads the page's next message only
// after its answer, as before.
//
// Ownership: the server and every connection hold the core (shared), so the
// I/O contexts outlive each socket that is registered with them, also a
// page session that the tray link still holds after the server stopped.
// Concurrency: the I/O contexts and the list are safe from any thread;
// `allowedOrigins`, the TLS context and the set of contexts are fixed
// before the threads start. connectionsMutex guards `connections` and
// `stopping`; it is never held while a connection is closed or destroyed.
// `accounts` counts what each account holds open (its own lock).
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include "server/AccountConnections.h"
#include "server/AccountLanes.h"

class CWebsocketConnection;

// The executor of every connection, its strand, by its own type: the
// type-erased executor of beast::tcp_stream allocates and counts references
// each time an operation copies or adapts it, several times per message and
// more with each layer of the TLS stack.
using WebsocketExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
using WebsocketTcpStream = boost::beast::basic_stream<boost::asio::ip::tcp, WebsocketExecutor>;

class CWebsocketServerCore {
 public:
  // At most this many threads serve the connections...
  static constexpr int kThreadCount = 50;
  // ...one per processor: the server thread and its workers.
  static int IoThreadCount();
  // Bound of each step before a session: detection, TLS handshake, request.
  static constexpr std::chrono::seconds kStepTimeout{30};

  // `contexts`: how many I/O contexts there are, `io` the first (at least
  // one). Without account lanes the tray rows run on the I/O thread.
  explicit CWebsocketServerCore(std::vector<std::string> origins, int contexts = 1, bool accountLanes = false);
  CWebsocketServerCore(const CWebsocketServerCore&) = delete;
  CWebsocketServerCore& operator=(const CWebsocketServerCore&) = delete;

  int ContextCount() const { return static_cast<int>(more_.size()) + 1; }
  // Context i (0 is `io`), for i below ContextCount.
  boost::asio::io_context& Context(int i) { return i == 0 ? io : *more_[static_cast<std::size_t>(i - 1)]; }
  // The context of the next accepted connection: each in turn. Any thread.
  boost::asio::io_context& NextContext();
  // Where the messages that may wait for the tray run; null when they run
  // on the I/O thread.
  CAccountLanes* Lanes() const { return lanes_.get(); }

  // Adds a live connection; Close reaches it until it is destroyed. A
  // connection made after the stop began is closed at once.
  void Register(const boost::shared_ptr<CWebsocketConnection>& connection,
                std::list<boost::weak_ptr<CWebsocketConnection>>::iterator* entry);
  void Unregister(std::list<boost::weak_ptr<CWebsocketConnection>>::iterator entry);
  // Stop: marks the core stopping and closes the socket of every live
  // connection. Called only while no thread runs the I/O context.
  void CloseAll();
  bool Stopping() const { return stopping.load(); }

  // A page session silent this long is pinged, silent as long again after
  // the ping it times out: half of Beast's suggested server idle time-out,
  // with its keep-alive pings. Fixed before the first session opens.
  std::chrono::steady_clock::duration idlePing = std::chrono::seconds(150);

  // The first context: the listener's, and that of every connection when
  // there is only one (which then may be run by several threads).
  boost::asio::io_context io{kThreadCount};
  boost::asio::ssl::context tls{boost::asio::ssl::context::tlsv12};
  const std::vector<std::string> allowedOrigins;
  // What each account holds open: its connections from the accept to their
  // end, incomplete from their first bytes until the upgrade is done.
  CAccountConnections accounts;

 private:
  // The other contexts, each run by one thread only (so made with that
  // concurrency hint: a completion never looks for another thread to wake).
  std::vector<std::unique_ptr<boost::asio::io_context>> more_;
  const std::unique_ptr<CAccountLanes> lanes_;
  std::atomic<unsigned> next_{0};
  std::atomic<bool> stopping{false};  // written under connectionsMutex
  std::mutex connectionsMutex;
  std::list<boost::weak_ptr<CWebsocketConnection>> connections;  // guarded by connectionsMutex
};

// A connection's place in the core's account table (CAccountConnections),
// handed from each step of the connection (detection, upgrade request,
// session) to the next: its end, when the last step lets go, leaves the
// table. When the account is over its bound, the table closes the step
// that holds the connection then, on the connection's strand.
// Any thread; mutex_ guards `current_`.
class CWebsocketAccountSlot : public std::enable_shared_from_this<CWebsocketAccountSlot> {
 public:
  CWebsocketAccountSlot(boost::shared_ptr<CWebsocketServerCore> core, WebsocketExecutor strand)
      : core_(std::move(core)), strand_(std::move(strand)) {}
  ~CWebsocketAccountSlot();
  CWebsocketAccountSlot(const CWebsocketAccountSlot&) = delete;
  CWebsocketAccountSlot& operator=(const CWebsocketAccountSlot&) = delete;

  // Counts the connection under the account; false when the account's
  // bound closed it at once.
  bool Count(long long account);
  void Set(CAccountConnections::State state);
  // The step that holds the connection now.
  void Hold(const boost::weak_ptr<CWebsocketConnection>& current);

 private:
  const boost::shared_ptr<CWebsocketServerCore> core_;
  const WebsocketExecutor strand_;
  CAccountConnections::EntryPtr entry_;  // set once by Count
  std::mutex mutex_;
  boost::weak_ptr<CWebsocketConnection> current_;  // guarded by mutex_
};

// One connection of the server (detection, upgrade request, or WebSocket
// session). Holds the core for as long as it lives: as a base class it is
// destroyed after the derived class's stream.
class CWebsocketConnection {
 public:
  explicit CWebsocketConnection(boost::shared_ptr<CWebsocketServerCore> core) : core_(std::move(core)) {}
  virtual ~CWebsocketConnection();
  CWebsocketConnection(const CWebsocketConnection&) = delete;
  CWebsocketConnection& operator=(const CWebsocketConnection&) = delete;

  // Closes the socket, so that pending operations end; called at the stop
  // while no thread runs the I/O context, or on the connection's strand.
  virtual void CloseSocket() = 0;

  // The connection's account slot, handed on to the next step before that
  // step registers; null for a connection the listener did not count.
  void SetAccountSlot(std::shared_ptr<CWebsocketAccountSlot> slot) { accountSlot_ = std::move(slot); }
  const std::shared_ptr<CWebsocketAccountSlot>& AccountSlot() const { return accountSlot_; }

 protected:
  // Call once, with the object's own shared pointer, before its first
  // operation.
  void Register(const boost::shared_ptr<CWebsocketConnection>& self);

  const boost::shared_ptr<CWebsocketServerCore> core_;

 private:
  // After core_: destroyed first, while the core's table is still there.
  std::shared_ptr<CWebsocketAccountSlot> accountSlot_;
  bool registered_ = false;
  std::list<boost::weak_ptr<CWebsocketConnection>>::iterator entry_;
};

// Reports a failed step on the standard error stream: what, ": ", the
// error's message text and a line end, written at once.
void WebsocketFail(const char* what, const boost::system::error_code& error);
// The same with a message text of its own.
void WebsocketFail(const char* what, const std::string& message);
