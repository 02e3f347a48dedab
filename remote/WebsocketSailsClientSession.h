#pragma once
// CWebsocketSailsClientSession: one WebSocket connection from the service to
// the dispatch server, plain or TLS, speaking socket.io over Engine.IO 3 as
// Sails servers expect. It connects step by step (resolve, TCP, TLS,
// WebSocket; each failed step logs its "OnXxx %d - %s" line and ends the
// chain), then reads the server's messages in a loop and handles them
// (remote/WebsocketSailsClientMessages.cpp): the open packet's ping interval,
// "40", acknowledgements with the registration answer and the reply relay,
// and encrypted commands taken in as CExecuteCommandThread objects.
//
// TLS peers are checked as every https peer of the service: TLS 1.2 or
// later, the certificate against the system's authorities plus the
// configured bundle, and its name against the host of the URL (the SNI name).
//
// Ownership: always held by boost::shared_ptr; every pending operation holds
// one, so the session lives until its last operation has completed. It
// holds its TLS context, so the stream never outlives it.
// Concurrency: every stream operation runs on the session's strand (on the
// client's session thread). Write, Close and the one-attempt writes come
// from other threads: they post their work to the strand and wait for it,
// so writes leave one at a time, in order, while the one read stays
// pending. `open_` mirrors the stream's open state for other threads. The
// flags, keys, command map and pending replies have the locks noted below.
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cryptopp/rsa.h>

#include "common/JsonValue.h"
#include "common/SessionCloseWait.h"
#include "platform/OwnSockets.h"

class CExecuteCommandThread;
class CTrayParkedRequest;
class CWebsocketSailsClient;

class CWebsocketSailsClientSession
    : public boost::enable_shared_from_this<CWebsocketSailsClientSession> {
 public:
  using PlainStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using TlsStream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

  // The session owns its I/O context, which the client's session thread
  // runs (RunIo). writeWait bounds how long one write attempt waits for its
  // turn and its completion.
  explicit CWebsocketSailsClientSession(boost::asio::ssl::context tls,
                                        std::chrono::milliseconds writeWait = std::chrono::seconds(10));
  ~CWebsocketSailsClientSession();
  CWebsocketSailsClientSession(const CWebsocketSailsClientSession&) = delete;
  CWebsocketSailsClientSession& operator=(const CWebsocketSailsClientSession&) = delete;

  // The client told about the link's events (ping interval, sync
  // acknowledgements, lost link, pop-ups); before Run. Without one they are
  // not passed on.
  void SetOwner(boost::weak_ptr<CWebsocketSailsClient> owner) { owner_ = std::move(owner); }
  // Starts connecting to the URL; returns at once.
  void Run(const std::string& url);
  // Runs the context until the session has no more work, or until StopIo;
  // then ends what is left (the connection shut, every operation completed)
  // so that nothing pending keeps the session alive. On the session thread.
  void RunIo();
  // Makes RunIo return (a forced close or the client's stop).
  void StopIo();

  // Sends one event frame: a first try and three more; true when one went
  // out. After the fourth failure a "Write" line goes to the ERROR log.
  bool Write(const std::string& json);
  // One attempt; on success the key becomes the current private key and the
  // current one the previous.
  bool WriteWithNewKey(const std::string& json, const CryptoPP::RSA::PrivateKey& key);
  // One attempt; on success the request waits under the uuid for the
  // server's acknowledgement, which answers it.
  bool WriteAwaitingAck(const std::string& json, const std::string& uuid,
                        boost::shared_ptr<CTrayParkedRequest> request);
  // Closes the stream with code 1000, waiting at most one second.
  void Close();
  // Ends whatever the session still does at once (the connection is shut),
  // so its operations complete and the context runs out of its work.
  void Shutdown();

  // The WebSocket stream is open: handshakes done, no close begun or seen,
  // no read or write failed.
  bool IsOpen() const { return open_; }
  // Not run yet, or Run began the connection and its steps (resolve,
  // connect, TLS and WebSocket handshakes) have neither failed nor ended in
  // an open stream.
  bool IsLinking() const { return linking_; }
  void SetConnected(bool connected);
  bool IsConnected() const;
  void SetRegistered(bool registered);
  bool IsRegistered() const;
  // A registration (a write with a new key) was tried on this session.
  bool IsRegistrationSent() const { return registrationSent_; }
  // The Host header the handshake used: host, ":" and the port reached.
  std::string HostHeader() const;

  // The dispatch server's public key (a copy; empty until an answer gave it).
  CryptoPP::RSA::PublicKey GetServerPublicKey() const;

  // Handles one received message as the read loop does; false when the
  // message ended the reading (data no key decrypts).
  bool HandleMessage(const std::string& text);
  // Decrypts a command's Base64 data with the current key, then with the
  // previous one; failed when neither does.
  std::wstring DecryptData(const std::string& base64, bool& failed) const;
  void InstallPrivateKey(const CryptoPP::RSA::PrivateKey& key);
  // A new session takes the key of the link's last registration, made on
  // an earlier session, as its current key when it has none yet: its own
  // registration then keeps it as the previous key, so a command the server
  // encrypted before it learnt the new key still decrypts.
  void TakeOverKey(const CryptoPP::RSA::PrivateKey& key);

  // The command map.
  void RemoveExecuteCommand(const std::string& uuid);
  void RemoveFinishedCommands();
  bool HasCommand(const std::string& uuid) const;
  size_t CommandCount() const;
  // Pending replies: drops a request (answered or failed by its own bound)
  // from the map; the number waiting.
  void ForgetPendingReply(const boost::shared_ptr<CTrayParkedRequest>& request);
  size_t PendingReplyCount() const;

 private:
  struct QueuedWrite {
    std::string frame;
    std::shared_ptr<std::promise<boost::beast::error_code>> done;
  };

  void OnResolve(boost::beast::error_code ec, boost::asio::ip::tcp::resolver::results_type results);
  // Connects to the resolved endpoints in turn, from the `next`th on, each
  // on a socket recorded as the service's own; an endpoint that is one of
  // the service's local servers is skipped (and logged).
  template <class Lowest>
  void ConnectFrom(Lowest& lowest, std::size_t next);
  void OnConnect(boost::beast::error_code ec, boost::asio::ip::tcp::endpoint endpoint);
  void OnSslHandshake(boost::beast::error_code ec);
  template <class Stream>
  void StartHandshake(Stream& stream);
  void OnHandshake(boost::beast::error_code ec);
  // After a step of the connection: true when it failed (logged with the
  // format) or the session ended meanwhile; the connection is then no
  // longer being made.
  bool LinkStepEnds(const char* format, const boost::beast::error_code& ec);
  void DoRead();
  void OnRead(boost::beast::error_code ec, std::size_t bytes);
  void StartClose();
  void OnClose(boost::beast::error_code ec);
  void QueueWrite(QueuedWrite write);
  void WriteNext();
  void OnWrite(boost::beast::error_code ec);
  void FailQueuedWrites(boost::beast::error_code ec);
  // One attempt of a frame; the error of the attempt (none on success).
  boost::beast::error_code WriteOnce(const std::string& frame);
  // The stream in use is gone: open_ false, Close woken.
  void MarkClosed();
  // Link lost: both flags false, the sync thread woken, the disconnected
  // pop-up started.
  void DropLink();

  void HandleAcknowledgements(const rapidjson::Value& acknowledgements, const std::string& text);
  void HandleRegistrationAnswer(const rapidjson::Value& body, const std::string& text);
  void RelayReply(const rapidjson::Value& body);
  // False when the data did not decrypt (the reading ends).
  bool HandleEvent(const rapidjson::Value& event, const std::string& text);
  void TakeCommand(const std::wstring& plaintext);

  const std::chrono::milliseconds writeWait_;
  // Declared first: destroyed after everything that uses them.
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::resolver resolver_;
  // The socket of the stream in use, recorded as the service's own; declared
  // before the streams, so that it is forgotten only after they closed it.
  velo::platform::OwnSocketRecord ownSocket_;
  PlainStream plain_;
  TlsStream tlsStream_;
  boost::beast::flat_buffer buffer_;
  boost::asio::ip::tcp::resolver::results_type endpoints_;  // on the strand

  boost::weak_ptr<CWebsocketSailsClient> owner_;  // set before Run

  // Touched on the strand only (set before the first step).
  std::string host_;
  bool useTls_ = false;
  bool lastReadBinary_ = false;
  bool closing_ = false;
  bool ended_ = false;
  std::deque<QueuedWrite> writes_;

  std::atomic<bool> open_{false};
  std::atomic<bool> registrationSent_{false};
  // A new session counts as being linked until its first link step ends,
  // so that it is not taken for a dead one before its thread runs it.
  std::atomic<bool> linking_{true};

  mutable std::mutex hostHeaderMutex_;
  std::string hostHeader_;  // guarded by hostHeaderMutex_

  mutable boost::shared_mutex connectedMutex_;
  bool connected_ = false;  // guarded by connectedMutex_
  mutable boost::shared_mutex registeredMutex_;
  bool registered_ = false;  // guarded by registeredMutex_

  mutable boost::shared_mutex keyMutex_;
  CryptoPP::RSA::PrivateKey currentKey_;   // guarded by keyMutex_
  CryptoPP::RSA::PrivateKey previousKey_;  // guarded by keyMutex_
  mutable boost::shared_mutex serverKeyMutex_;
  CryptoPP::RSA::PublicKey serverKey_;  // guarded by serverKeyMutex_

  mutable std::mutex commandMutex_;
  std::map<std::string, boost::shared_ptr<CExecuteCommandThread>> commands_;  // guarded by commandMutex_
  mutable std::mutex pendingMutex_;
  std::map<std::string, boost::shared_ptr<CTrayParkedRequest>> pendingReplies_;  // guarded by pendingMutex_

  CSessionCloseWait closeWait_;
};
