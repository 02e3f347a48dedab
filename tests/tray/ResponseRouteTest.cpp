// The local HTTP server's "/response" route as a tray program uses it: raw
// HTTP requests on 127.0.0.1 and the exact replies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tests/tray/TrayFixture.h"
#include "tray/VelotrayManager.h"

using velo::test::TrayFixture;

namespace {

// Sends the request and reads until the server closes or 5 s pass.
std::string Exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  }
  ::close(fd);
  return reply;
}

std::string FormPost(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields)
    body += "--B0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  body += "--B0undary--\r\n";
  return "POST /response HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ResponseRoute : public TrayFixture {};

TEST_F(ResponseRoute, RepliesPlainlyAndStoresReportedPorts) {
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(Exchange(httpPort_, FormPost({{"_action", "somethingElse"}})), plain);
  // A port text that is no number stores 0 (nothing to check it against).
  EXPECT_EQ(Exchange(httpPort_, FormPost({{"_action", "port"},
                                          {"_inputUserName", "carol"},
                                          {"_userName", "carol"},
                                          {"_port", "12ab"}})),
            plain);
  const auto ports = CVelotrayManager::GetInstance()->GetTrayPorts();
  ASSERT_EQ(ports.count(L"carol"), 1u);
  EXPECT_EQ(ports.at(L"carol"), 0);
  // A value beyond what a tray sends is not read.
  EXPECT_EQ(Exchange(httpPort_, FormPost({{"_action", std::string(5000, 'p')}})).rfind("HTTP/1.1 500 ", 0), 0u);
  // Any other path is no route.
  EXPECT_EQ(Exchange(httpPort_, "GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                .rfind("HTTP/1.1 404", 0),
            0u);
}

}  // namespace
