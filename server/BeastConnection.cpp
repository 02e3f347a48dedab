#include "server/BeastConnection.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <limits>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Request lines and headers of pages and trays are small; cookies of a
// local page can add some.
constexpr std::uint32_t kHeaderLimit = 65536;

}  // namespace

CBeastConnection::CBeastConnection(asio::io_context& io, int fd, asio::ssl::context* tls,
                                   std::chrono::milliseconds timeout)
    : io_(io), timeout_(timeout) {
  tcp::socket socket(io, tcp::v4(), fd);
  beast::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (!ec) {
    remoteAddress_ = remote.address().to_string();
    remotePort_ = remote.port();
  }
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (!ec) {
    localAddress_ = local.address().to_string();
    localPort_ = local.port();
  }
  // Replies are written whole; none should wait for the peer's ACK.
  socket.set_option(tcp::no_delay(true), ec);
  if (tls != nullptr)
    tls_.emplace(std::move(socket), *tls);
  else
    plain_.emplace(std::move(socket));
}

CBeastConnection::~CBeastConnection() { Close(); }

beast::tcp_stream& CBeastConnection::Lowest() {
  return tls_ ? beast::get_lowest_layer(*tls_) : *plain_;
}

int CBeastConnection::NativeHandle() { return Lowest().socket().native_handle(); }

// Runs one asynchronous operation to its end on this thread, with the
// deadline set on the stream (which closes it when the time runs out).
template <class Start>
beast::error_code CBeastConnection::Run(Start start) {
  beast::error_code result = asio::error::operation_aborted;
  Lowest().expires_after(timeout_);
  start([&result](beast::error_code ec, std::size_t) { result = ec; });
  io_.restart();
  io_.run();
  return result;
}

bool CBeastConnection::Handshake() {
  if (!tls_) return true;
  const beast::error_code ec = Run([this](auto handler) {
    tls_->async_handshake(asio::ssl::stream_base::server, [handler](beast::error_code e) mutable { handler(e, 0); });
  });
  if (ec) failed_ = true;
  return !ec;
}

bool CBeastConnection::ReadRequest(bool* malformed) {
  *malformed = false;
  if (failed_) return false;
  parser_.emplace();
  continued_ = false;
  parser_->header_limit(kHeaderLimit);
  // The request modules judge the body's length themselves.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  const beast::error_code ec = Run([this](auto handler) {
    if (tls_)
      http::async_read_header(*tls_, buffer_, *parser_, handler);
    else
      http::async_read_header(*plain_, buffer_, *parser_, handler);
  });
  unreadHeader_.clear();
  method_.clear();
  uri_.clear();
  query_.clear();
  if (ec) {
    *malformed = ec.category() == http::make_error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
                 ec != http::error::partial_message;
    // A malformed request still gets its reply; the connection ends after it.
    failed_ = !*malformed;
    if (*malformed) KeepUnreadHeader();
    return false;
  }
  TakeRequestLine();
  return true;
}

void CBeastConnection::TakeRequestLine() {
  const auto& request = parser_->get();
  method_ = std::string(request.method_string());
  const std::string target(request.target());
  const std::size_t question = target.find('?');
  uri_ = target.substr(0, question);
  query_ = question == std::string::npos ? std::string() : target.substr(question + 1);
}

void CBeastConnection::KeepUnreadHeader() {
  // The parser keeps the request line and the fields before the one it
  // refused; that one and the rest of the header are still in the buffer.
  if (!parser_->get().target().empty()) TakeRequestLine();
  const std::string unread = beast::buffers_to_string(buffer_.data());
  unreadHeader_ = unread.substr(0, std::min(unread.find("\r\n\r\n"), static_cast<std::size_t>(kHeaderLimit)));
}

std::optional<std::string> CBeastConnection::Header(const std::string& name) const {
  if (!parser_) return std::nullopt;
  const auto& fields = parser_->get().base();
  const auto found = fields.find(name);
  if (found != fields.end()) return std::string(found->value());
  // A malformed request: the first line of the unread header of that name.
  for (std::size_t at = 0; at < unreadHeader_.size();) {
    std::size_t end = unreadHeader_.find("\r\n", at);
    if (end == std::string::npos) end = unreadHeader_.size();
    const std::string line = unreadHeader_.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || !beast::iequals(line.substr(0, colon), name)) continue;
    const std::size_t value = line.find_first_not_of(" \t", colon + 1);
    const std::size_t last = line.find_last_not_of(" \t");
    return value == std::string::npos ? std::string() : line.substr(value, last + 1 - value);
  }
  return std::nullopt;
}

long long CBeastConnection::Read(char* buffer, std::size_t size) {
  if (!parser_ || failed_ || parser_->is_done() || size == 0) return -1;
  // A client that waits for leave to send its body (curl does for larger
  // forms) gets it when the body is first read.
  if (!continued_) {
    continued_ = true;
    const auto expect = Header("Expect");
    if (expect && beast::iequals(*expect, "100-continue") && !Write(std::string("HTTP/1.1 100 Continue\r\n\r\n")))
      return -1;
  }
  std::size_t got = 0;
  while (got < size && !parser_->is_done()) {
    auto& body = parser_->get().body();
    body.data = buffer + got;
    body.size = size - got;
    body.more = true;
    beast::error_code ec = Run([this](auto handler) {
      if (tls_)
        http::async_read(*tls_, buffer_, *parser_, handler);
      else
        http::async_read(*plain_, buffer_, *parser_, handler);
    });
    if (ec == http::error::need_buffer) ec = {};
    got = size - body.size;
    if (ec) {
      failed_ = true;
      break;
    }
  }
  return got > 0 ? static_cast<long long>(got) : -1;
}

bool CBeastConnection::Write(const char* data, std::size_t size) {
  if (failed_) return false;
  const beast::error_code ec = Run([this, data, size](auto handler) {
    if (tls_)
      asio::async_write(*tls_, asio::buffer(data, size), handler);
    else
      asio::async_write(*plain_, asio::buffer(data, size), handler);
  });
  if (ec) failed_ = true;
  return !ec;
}

bool CBeastConnection::KeepAlive() const {
  return !failed_ && !closeAfterReply_ && parser_ && parser_->is_done() && parser_->get().keep_alive();
}

void CBeastConnection::Close() {
  beast::error_code ignored;
  auto& socket = Lowest().socket();
  if (!socket.is_open()) return;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}
