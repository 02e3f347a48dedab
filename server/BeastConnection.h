#pragma once
// CBeastConnection: one accepted connection of the local HTTP server, plain
// or TLS, on Boost.Beast. It lives in two hands in turn:
// - the watcher (CServerContext's watcher thread) runs its asynchronous
//   steps while no request is ready: the TLS handshake, the wait for a
//   request's first bytes, its line and headers, and a body small enough to
//   take whole (WholeBodyLimit). An idle or half-sent connection so costs no
//   thread, and each step has its deadline (Expire);
// - a worker serves one ready request on it, in the blocking style the
//   request modules are written in: every Read and Write gets the request
//   time-out as its deadline (CDeadlineSocket), so a silent peer never holds
//   a worker longer than that.
//
// Used by one thread at a time: the watcher, or the worker that serves it
// (or, while that worker waits for a parked request's answer, the thread that
// writes the answer: CServerParkedRequest hands it over under its own lock).
// The hand-over between watcher and worker goes through a locked queue.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "server/AccountConnections.h"
#include "server/DeadlineSocket.h"
#include "server/HttpConnection.h"

class CBeastConnection : public CHttpConnection, public std::enable_shared_from_this<CBeastConnection> {
 public:
  // A body up to this size is read by the watcher before a worker takes the
  // request (request modules read larger ones themselves).
  static constexpr std::size_t kWholeBodyLimit = 1 << 20;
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
  // Whether the watcher should take the body before a worker does: a POST
  // whose whole body (by Content-Length) fits kWholeBodyLimit and whose
  // client does not wait for "100 Continue" before sending it.
  bool BodyToTakeWhole() const;
  void AsyncReadBody(Step done);
  // Gives back memory a large request left in the read buffer.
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
  // How many bytes of the body are still to come into the buffer.
  std::size_t BodyMissing() const;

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
  bool continued_ = false;  // the body of this request was asked for
  bool closeAfterReply_ = false;
};
