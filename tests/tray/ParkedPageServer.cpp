#include "tests/tray/ParkedPageServer.h"

#include <civetweb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

namespace velo::test {

namespace {

const char* Reason(int status) { return status == 200 ? "OK" : "Internal Server Error"; }

// The page server's reply lines: this test server allows every origin.
class CivetParkedRequest : public CTrayParkedRequest {
 public:
  explicit CivetParkedRequest(mg_connection* connection) : connection_(connection) {}

 protected:
  void WriteReply(int status, const std::string& body) override {
    mg_printf(connection_,
              "HTTP/1.1 %d %s\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n"
              "Content-Length: %d\r\n\r\n",
              status, Reason(status), static_cast<int>(body.size()));
    if (!body.empty()) mg_write(connection_, body.data(), body.size());
  }
  void Write(const char* data, std::size_t size) override { mg_write(connection_, data, size); }

 private:
  mg_connection* const connection_;
};

}  // namespace

std::string HttpExchange(int port, const std::string& request, int timeoutSec) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{timeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  }
  ::close(fd);
  return reply;
}

std::string HttpGet(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

ParkedPageServer::ParkedPageServer(std::chrono::milliseconds bound) : bound_(bound) {
  const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "4", nullptr};
  mg_callbacks callbacks{};
  context_ = mg_start(&callbacks, nullptr, options);
  if (context_ == nullptr) return;
  mg_set_request_handler(context_, "/park", &ParkedPageServer::Handle, this);
  mg_server_port ports[1]{};
  if (mg_get_server_ports(context_, 1, ports) > 0) port_ = ports[0].port;
}

ParkedPageServer::~ParkedPageServer() {
  if (context_ != nullptr) mg_stop(context_);
}

void ParkedPageServer::SetHandOver(HandOver handOver) {
  std::lock_guard<std::mutex> lock(mutex_);
  handOver_ = std::move(handOver);
}

int ParkedPageServer::Handle(mg_connection* connection, void* self) {
  auto* server = static_cast<ParkedPageServer*>(self);
  HandOver handOver;
  {
    std::lock_guard<std::mutex> lock(server->mutex_);
    handOver = server->handOver_;
  }
  const auto request = boost::make_shared<CivetParkedRequest>(connection);
  if (handOver && handOver(request))
    request->Wait(server->bound_);
  else
    request->Fail();
  ++server->handled_;
  return 200;
}

}  // namespace velo::test
