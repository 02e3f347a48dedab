#pragma once
// CBeastConnection: one accepted connection of the local HTTP server, plain
// or TLS, on Boost.Beast. It lives in several hands in turn:
// - the watcher (CServerContext's watcher thread) runs its asynchronous
//   steps while no request is ready: the TLS handshake, the wait for a
//   request's first bytes, its line and headers, and its whole body (the
//   "100 Continue" its client may wait for included). An idle or half-sent
//   connection so costs no thread, and each step has its deadline (Expire);
//   the body has one deadline for all of it;
// - a worker, or a thread of the account's lane (AccountLanes.h), serves
//   one ready request on it, in the blocking style the request modules are
//   written in: the body is read from memory, and every Write gets the
//   request time-out as its deadline (CDeadlineSocket), so a silent peer
//   never holds a thread longer than that;
// - a parked request's answer (CServerParkedRequest) is written by the
//   thread that has it, once, while no other thread uses the connection.
//
// Used by one thread at a time; every hand-over goes through a lock (the
// ready queue, the lanes, the parked request's, the watcher's queue).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "server/AccountConnections.h"
#include "server/DeadlineSocket.h"
#include "server/HttpConnection.h"

class CBeastConnection : public CHttpConnection, public std::enable_shared_from_this<CBeastConnection> {
 public:
  // The largest body the watcher reads; a request announcing a larger one
  // is refused by the request modules without its body being read.
  static constexpr std::uint64_t kMaxBody = 64ull << 20;
  using Step = std::function<void(const boost::system::error_code&)>;

  // Takes the accepted socket (of the watcher's I/O context); `tls` null for
  // a plain listener.
  CBeastConnection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls,
                   std::chrono::milliseconds timeout);
  ~CBeastConnection() override;

  // --- The watcher's steps; each ends in `done` on the watcher's thread.
  // Closes the connection once `timeout` has passed, unless Expire is called
  // again or StopExpiry first.
  void Expire(std::chrono::milliseconds timeout);
  void StopExpiry();
  // Waits for the first bytes of the next request (of the TLS handshake
  // first, on a TLS connection); at once when some have arrived already.
  void AsyncWaitForBytes(Step done);
  // The TLS handshake, once; nothing for a plain connection.
  bool HandshakeDone() const { return !tls_ || handshakeDone_; }
  void AsyncHandshake(Step done);
  // Reads the request line and headers. An error with Malformed() set is a
  // request that could not be read as HTTP: it is still answered (by
  // ReplyUnreadableRequest on a worker), then the connection ends.
  void AsyncReadHeader(Step done);
  bool Malformed() const { return malformed_; }
  // The body the watcher reads before the request is served: the
  // Content-Length of a POST (not chunked) up to kMaxBody; 0 for none.
  std::uint64_t BodyToRead() const;
  // Reads that body into memory, after writing "HTTP/1.1 100 Continue" when
  // the client waits for it.
  void AsyncReadBody(Step done);
  // The request was refused before its body was read (its account's bodies
  // are over their budget): it is answered as failed, then the connection
  // ends.
  void Refuse() { refused_ = true; }
  bool Refused() const { return refused_; }
  // Gives back the body and the memory a large request left in the read
  // buffer (between requests).
  void Trim();

  // --- A worker's.
  // Whether another request may follow on this connection: the last one was
  // read whole, asked for no close, and nothing failed.
  bool KeepAlive() const;
  // Ends the connection (any step pending ends with an error).
  void Close();
  int NativeHandle();

  // The account's entry of the server's table (CAccountConnections).
  CAccountConnections::EntryPtr accountEntry;

  const std::string& Method() const override { return method_; }
  const std::string& Uri() const override { return uri_; }
  const std::string& QueryString() const override { return query_; }
  std::optional<std::string> Header(const std::string& name) const override;
  // Hands out the body the watcher read, freeing it as it goes.
  long long Read(char* buffer, std::size_t size) override;
  bool Write(const char* data, std::size_t size) override;
  using CHttpConnection::Write;
  void CloseAfterReply() override { closeAfterReply_ = true; }
  std::string RemoteAddress() const override { return remoteAddress_; }
  int RemotePort() const override { return remotePort_; }
  std::string LocalAddress() const override { return localAddress_; }
  int LocalPort() const override { return localPort_; }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  CDeadlineSocket& Deadline();
  boost::asio::ip::tcp::socket& Lowest();
  // Runs a step's read on the plain or the TLS stream.
  template <class Operation>
  void OnStream(Operation operation);
  // Method, path and query string of the parsed request line.
  void TakeRequestLine();
  // After a malformed header: what could be read of the request line, and
  // the header text the parser did not take, for Header.
  void KeepUnreadHeader();
  // Moves the body bytes that came with the header out of the read buffer.
  void TakeBufferedBody();
  // Makes room for the body's next bytes: a new piece once the last is full.
  void NextBodyPiece();
  // Reads the rest of the body, a piece at a time.
  void ReadBodyPiece(Step done);

  const std::chrono::milliseconds timeout_;
  std::optional<CDeadlineSocket> plain_;
  std::optional<boost::asio::ssl::stream<CDeadlineSocket>> tls_;
  boost::asio::steady_timer expiry_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::string method_, uri_, query_;
  // The header lines the parser did not take from a malformed request.
  std::string unreadHeader_;
  std::string remoteAddress_;
  int remotePort_ = 0;
  std::string localAddress_;
  int localPort_ = 0;
  unsigned expiryGeneration_ = 0;  // the watcher's
  bool handshakeDone_ = false;
  bool malformed_ = false;
  bool failed_ = false;
  bool refused_ = false;
  bool closeAfterReply_ = false;
  // The request's body in pieces of at most kBodyPiece bytes, the last one
  // being filled; Read frees each piece once it has handed it out.
  std::deque<std::string> body_;
  std::size_t lastFill_ = 0;     // bytes in the last piece
  std::size_t firstTaken_ = 0;   // bytes of the first piece already read
  std::uint64_t bodyMissing_ = 0;  // bytes still to come from the client
  bool bodyWhole_ = false;         // AsyncReadBody read all of the body (or there is none)
};
