#pragma once
// CBeastConnection: one accepted connection of the local HTTP server, plain
// or TLS, on Boost.Beast, read and written in the blocking style the request
// modules are written in. Every read and write runs as an asynchronous
// operation on the worker's own I/O context with a deadline (the request
// time-out), so a silent peer never holds a worker longer than that.
//
// Used by one thread at a time: the worker that serves it, or, while that
// worker waits for a parked request's answer, the thread that writes the
// answer (CServerParkedRequest hands it over under its own lock).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <optional>

#include "server/HttpConnection.h"

class CBeastConnection : public CHttpConnection {
 public:
  // Takes the accepted socket descriptor; `tls` null for a plain listener.
  CBeastConnection(boost::asio::io_context& io, int fd, boost::asio::ssl::context* tls,
                   std::chrono::milliseconds timeout);
  ~CBeastConnection() override;

  // The TLS handshake (nothing for a plain connection); false when it failed.
  bool Handshake();
  // Reads the next request's line and headers. False at the end of the
  // connection; *malformed tells a request that could not be read as HTTP
  // (the caller answers it and closes).
  bool ReadRequest(bool* malformed);
  // Whether another request may follow on this connection: the last one was
  // read whole, asked for no close, and nothing failed.
  bool KeepAlive() const;
  void Close();
  int NativeHandle();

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
  template <class Start>
  boost::beast::error_code Run(Start start);
  boost::beast::tcp_stream& Lowest();
  // Method, path and query string of the parsed request line.
  void TakeRequestLine();
  // After a malformed header: what could be read of the request line, and
  // the header text the parser did not take, for Header.
  void KeepUnreadHeader();

  boost::asio::io_context& io_;
  const std::chrono::milliseconds timeout_;
  std::optional<boost::beast::tcp_stream> plain_;
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::string method_, uri_, query_;
  // The header lines the parser did not take from a malformed request.
  std::string unreadHeader_;
  std::string remoteAddress_;
  int remotePort_ = 0;
  std::string localAddress_;
  int localPort_ = 0;
  bool failed_ = false;
  bool continued_ = false;  // the body of this request was asked for
  bool closeAfterReply_ = false;
};
