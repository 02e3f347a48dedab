/*
 * Runs a small HTTP server on the loopback address, and holds the helpers that take apart what it
 * received. One thread accepts connections and starts another for each, which reads a single
 * request, records it, sends the current answer and closes. The recorded requests, the answer and
 * the list of connection threads are shared between threads and guarded by one mutex. Tests set
 * the answer before sending, then read the recorded requests back. The multipart and percent
 * decoders are plain functions that share no state with the server.
 */
#include "tests/request/LocalHttpServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <stdexcept>

namespace velo::test {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string Lower(std::string text) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string ReceivedRequest::Header(const std::string& lowerName) const {
  // The stored names are lower case, so the argument has to be as well. An absent header and an
  // empty one both give an empty string; HasHeader tells them apart.
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

LocalHttpServer& LocalHttpServer::Shared() {
  // Built on the first call and destroyed at program exit, when the destructor joins its threads.
  static LocalHttpServer server;
  return server;
}

LocalHttpServer::LocalHttpServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero here, so the system picks a free one at bind, and getsockname then reports
  // which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("cannot start the test HTTP server");
  port_ = ntohs(address.sin_port);
  // Started last, once the listening socket and the port are set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LocalHttpServer::~LocalHttpServer() {
  // The order matters. The accepting thread sees the flag within one poll timeout, and after it is
  // joined no connection thread can be added and the listening socket is no longer in use.
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  std::list<std::thread> served;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The threads are moved out under the lock but joined without it, because Serve takes the same
    // mutex and could otherwise never finish.
    served.swap(served_);
  }
  for (std::thread& thread : served) thread.join();
}

std::string LocalHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LocalHttpServer::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  status_ = 200;
  body_ = "ok";
}

void LocalHttpServer::SetAnswer(int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
  body_ = body;
}

std::vector<ReceivedRequest> LocalHttpServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, since connection threads may add requests while the caller looks through its
  // list.
  return requests_;
}

void LocalHttpServer::AcceptLoop() {
  while (!stopping_) {
    pollfd waiting{listenFd_, POLLIN, 0};
    // The wait ends after 50 ms even without a connection, so that the stop flag is checked again.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    served_.emplace_back([this, fd] { Serve(fd); });
  }
}

void LocalHttpServer::Serve(int fd) {
  asio::io_context io;
  // The socket object now owns the descriptor and closes it on every way out of this function,
  // early returns included.
  asio::ip::tcp::socket socket(io, asio::ip::tcp::v4(), fd);
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // Allows bodies up to 256 MiB, well above the parser's default limit for requests.
  parser.body_limit(256ull << 20);
  boost::system::error_code ec;
  // The header is read on its own so that an Expect header can be answered before the body is
  // awaited.
  http::read_header(socket, buffer, parser, ec);
  if (ec) return;
  // A client that waits for leave to send its body gets it at once.
  const auto expect = parser.get().find(http::field::expect);
  if (expect != parser.get().end() && boost::beast::iequals(expect->value(), "100-continue"))
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")), ec);
  if (!parser.is_done()) http::read(socket, buffer, parser, ec);
  if (ec) return;
  const auto& message = parser.get();
  ReceivedRequest request;
  request.method = std::string(message.method_string());
  const std::string target(message.target());
  const std::size_t question = target.find('?');
  // "/a?b=1" splits into "/a" and "b=1". Without a question mark, the whole target is the path.
  request.uri = target.substr(0, question);
  request.query = question == std::string::npos ? std::string() : target.substr(question + 1);
  for (const auto& field : message.base()) request.headers[Lower(std::string(field.name_string()))] = std::string(field.value());
  request.body = message.body();

  int status;
  std::string body;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the reply is sent, so a client that has its answer can count on finding its
    // request in the list.
    requests_.push_back(std::move(request));
    status = status_;
    body = body_;
  }
  const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                            " Answer\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
  asio::write(socket, asio::buffer(reply), ec);
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

std::vector<FormPart> ParseMultipart(const std::string& contentType, const std::string& body) {
  std::vector<FormPart> parts;
  const auto at = contentType.find("boundary=");
  if (at == std::string::npos) return parts;
  // Nine is the length of "boundary=". The value may be quoted, in which case only the text
  // between the quotes is used.
  std::string boundary = contentType.substr(at + 9);
  if (!boundary.empty() && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  const std::string delimiter = "--" + boundary;

  size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    pos += 2;                                     // CR LF after the delimiter
    const auto headerEnd = body.find("\r\n\r\n", pos);
    if (headerEnd == std::string::npos) break;
    // The line break before a delimiter belongs to the delimiter, not to the content. A part with
    // no delimiter after it is dropped, and parsing ends with the parts found so far.
    const auto next = body.find("\r\n" + delimiter, headerEnd + 4);
    if (next == std::string::npos) break;

    FormPart part;
    size_t line = pos;
    while (line < headerEnd) {
      auto end = body.find("\r\n", line);
      // The last header line ends where the blank line begins, so the search must not run past
      // that point into the content.
      if (end == std::string::npos || end > headerEnd) end = headerEnd;
      const std::string text = body.substr(line, end - line);
      const auto colon = text.find(':');
      if (colon != std::string::npos) {
        std::string value = text.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        part.headers[Lower(text.substr(0, colon))] = value;
      }
      line = end + 2;
    }
    const std::string disposition = part.headers["content-disposition"];
    auto quoted = [&disposition](const std::string& key, bool& found) {
      const auto k = disposition.find(key + "=\"");
      found = k != std::string::npos;
      if (!found) return std::string();
      // Skips the key and the two characters that follow it, the equals sign and the opening
      // quote.
      const auto start = k + key.size() + 2;
      return disposition.substr(start, disposition.find('"', start) - start);
    };
    bool found = false;
    // "filename" contains "name", so look for the name after a "; " first.
    part.fileName = quoted("filename", part.hasFileName);
    const auto nameAt = disposition.find("; name=\"");
    if (nameAt != std::string::npos) {
      const auto start = nameAt + 8;
      part.name = disposition.substr(start, disposition.find('"', start) - start);
    } else {
      part.name = quoted("name", found);
    }
    // Four bytes of blank line separate headers from content. With headerEnd at 100 and next at
    // 110, the content is the six bytes from 104.
    part.content = body.substr(headerEnd + 4, next - headerEnd - 4);
    parts.push_back(std::move(part));
    // Steps over the line break so that pos stands on the delimiter again, as the top of the loop
    // expects.
    pos = next + 2;
  }
  return parts;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text and be hexadecimal, otherwise the percent sign is
    // copied as it is: "%41" gives "A", but "%4" stays. Decoded characters are not looked at
    // again, so "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace velo::test
