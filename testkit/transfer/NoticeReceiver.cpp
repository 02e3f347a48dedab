// NoticeReceiver: raw sockets for accepting, Boost.Beast for the HTTP
// messages, the testkit's multipart reader for the parts.
#include "NoticeReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "MultipartReader.h"

namespace velo::testkit {

namespace http = boost::beast::http;

namespace {

// Comparing header names and finding parameters both rely on this. Length and byte positions stay
// the same, so an offset found in the lowered text also holds in the original. The cast to
// unsigned char is needed because std::tolower is undefined for negative values.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The boundary parameter of a Content-Type of any media type.
bool BoundaryParameter(const std::string& contentType, std::string& boundary) {
  // The search runs on the lowered copy but the value is cut from the original, since a boundary
  // is case-sensitive: "application/json; Boundary=AbC" gives "AbC".
  const std::string lower = Lower(contentType);
  size_t at = lower.find("boundary=");
  // A hit counts when it starts the text or follows ";" or a space, so the tail of a longer
  // parameter name, as in "xboundary=1", is passed over and the search goes on.
  while (at != std::string::npos && at > 0 && lower[at - 1] != ';' && lower[at - 1] != ' ')
    at = lower.find("boundary=", at + 1);
  if (at == std::string::npos) return false;
  // 9 is the length of "boundary=".
  std::string value = contentType.substr(at + 9);
  const size_t end = value.find(';');
  if (end != std::string::npos) value.resize(end);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  boundary = value;
  return !boundary.empty();
}

// Stores the parts that MultipartReader reports. Its callbacks return true throughout, so a
// reading error comes from the body's form and not from a refusal here.
class PartCollector : public MultipartListener {
 public:
  explicit PartCollector(std::vector<RecordedPart>& parts) : parts_(parts) {}
  bool OnPartBegin(const MultipartPart& part) override {
    parts_.push_back({part.name, part.hasFileName, part.fileName, part.contentType, std::string()});
    return true;
  }
  bool OnPartData(const char* data, size_t size) override {
    // One part's bytes may come in several calls, so they are appended. back() is valid because
    // the reader calls OnPartBegin before it hands on data.
    parts_.back().body.append(data, size);
    return true;
  }
  bool OnPartEnd() override { return true; }

 private:
  std::vector<RecordedPart>& parts_;
};

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  const std::string wanted = Lower(name);
  for (const auto& [key, value] : headers)
    if (Lower(key) == wanted) return value;
  return std::string();
}

// Port 0 lets the system choose a free port, which getsockname then reads back. The acceptor
// thread starts last, once the socket listens and port_ is set.
NoticeReceiver::NoticeReceiver() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("NoticeReceiver: cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

NoticeReceiver::~NoticeReceiver() {
  std::vector<std::thread> threads;
  {
    // Set under the mutex that AcceptLoop holds when it registers a connection: a descriptor is
    // either in openFds_ and shut down here, or the loop sees stopping_ and closes it. The
    // shutdown wakes Serve threads blocked in a read.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before connections_ is taken, since the acceptor is what adds to that list.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(connections_);
  }
  // Joined without the mutex, because a Serve thread takes it on its way out and would otherwise
  // deadlock with this one.
  for (auto& thread : threads) thread.join();
  ::close(listenFd_);
}

std::string NoticeReceiver::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// A second call for the same path replaces the rule along with whatever count it had left. The
// path is compared without its query, so a rule for "/a" also answers "/a?x=1".
void NoticeReceiver::Script(const std::string& path, int status, int count, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_[path] = Rule{status, count, body};
}

std::vector<RecordedRequest> NoticeReceiver::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> NoticeReceiver::Requests(const std::string& path) const {
  std::vector<RecordedRequest> found;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& request : requests_)
    if (request.path == path) found.push_back(request);
  return found;
}

bool NoticeReceiver::WaitForRequests(size_t n, std::chrono::milliseconds limit, const std::string& path) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs with the mutex held and counts requests recorded before the call too. On a
  // timeout the result is whether the count is reached by then.
  return arrived_.wait_for(lock, limit, [&] {
    if (path.empty()) return requests_.size() >= n;
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const RecordedRequest& r) { return r.path == path; })) >= n;
  });
}

void NoticeReceiver::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken after accept4 returns, so a waiting accept does not block the other threads. The check
    // of stopping_ and the registration below must stay under one lock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    openFds_.push_back(fd);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Handles one connection with blocking calls; the io_context is there because the socket needs one
// and is not run. The buffer lives outside the loop since a read may take in bytes of the next
// request.
void NoticeReceiver::Serve(int fd) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code ec;
  socket.assign(boost::asio::ip::tcp::v4(), fd, ec);
  boost::beast::flat_buffer buffer;
  while (!ec) {
    http::request_parser<http::string_body> parser;
    // Raises Beast's default limit for request bodies. A longer body makes the read fail, which
    // ends the connection with nothing recorded.
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    const auto& message = parser.get();
    RecordedRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.body = message.body();
    std::string boundary;
    if (BoundaryParameter(request.Header("Content-Type"), boundary)) {
      request.multipart = true;
      PartCollector collector(request.parts);
      MultipartReader reader(boundary, collector);
      // The whole body is fed at once. Feed can succeed on a truncated body, so complete() is
      // checked as well; an empty body also ends as "no closing delimiter".
      if (!reader.Feed(request.body.data(), request.body.size()) || !reader.complete())
        request.multipartError = reader.failed() ? reader.error() : "no closing delimiter";
    }

    http::response<http::string_body> answer;
    answer.version(message.version());
    answer.keep_alive(message.keep_alive());
    {
      // Using up the rule and recording the request happen under one lock, so the order of
      // requests_ matches the order in which rules were spent. Recording precedes the write: a
      // client that has its answer will find its request in Requests().
      std::lock_guard<std::mutex> lock(mutex_);
      auto rule = rules_.find(request.path);
      if (rule != rules_.end() && rule->second.left > 0) {
        --rule->second.left;
        answer.result(static_cast<unsigned>(rule->second.status));
        answer.body() = rule->second.body;
      } else {
        answer.result(http::status::ok);
        answer.body() = "{}";
      }
      requests_.push_back(std::move(request));
    }
    arrived_.notify_all();
    if (answer.result_int() >= 300 && answer.result_int() < 400) answer.set(http::field::location, "/moved");
    answer.set(http::field::content_type, "application/json");
    // Derives Content-Length from the body, so it has to come after the body is set.
    answer.prepare_payload();
    http::write(socket, answer, ec);
    if (!message.keep_alive()) break;
  }
  // The descriptor leaves openFds_ before it is closed, both under the lock. Otherwise the
  // destructor could shut down a number the system had already given to something else.
  std::lock_guard<std::mutex> lock(mutex_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  socket.close(ec);
}

}  // namespace velo::testkit
