// A local program that presses the agent's page server as one account of
// the machine would: it takes the given user and group (it must start as
// root for that), opens many connections to 127.0.0.1 and keeps them open,
// each with a request that waits. Neither Origin nor Referer is sent, so
// the agent treats it as a local program.
//
//   page_presser --as UID:GID --status FILE webpage PORT COUNT ACTION PARAM
//       COUNT connections, each with one POST /webpage of "_action" and
//       "_param"; "${i}" in PARAM stands for the connection's number.
//   page_presser --as UID:GID --status FILE body PORT COUNT [--tls]
//                [--expect] [--rate BYTES]
//       COUNT connections (TLS with --tls), each with a POST /webpage whose
//       header announces a body of 1 MiB and 1 byte and whose body then
//       comes at BYTES a second (default 11264), after the server's "100
//       Continue" when --expect asks for it.
//
// The status file is written anew every 200 ms (to a new file renamed into
// place): "sent <n>" (connections whose request or header went out),
// "answered <n>" (connections that got bytes of a reply, "100 Continue"
// not counted), "closed <n>" (connections the server ended). It runs until
// it is ended (SIGTERM or SIGKILL), which closes every connection.
//
// Written on POSIX sockets and OpenSSL alone, never on the agent's code.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/LocalClient.h"

namespace {

constexpr std::size_t kBodyLength = (1u << 20) + 1;

struct Press {
  int fd = -1;
  SSL* tls = nullptr;
  std::string out;        // bytes still to send now
  std::size_t bodyLeft = 0;
  bool waitsContinue = false;
  bool answered = false;
  bool closed = false;
  std::string in;
};

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

std::string Form(const std::string& action, const std::string& param) {
  const std::string boundary = "PagePresserBoundary";
  const auto field = [&](const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  const std::string body = field("_action", action) + field("_param", param) + "--" + boundary + "--\r\n";
  return "POST /webpage HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends what it can of press.out without waiting; false when the server
// ended the connection.
bool Flush(Press& press) {
  while (!press.out.empty()) {
    const int n = press.tls != nullptr ? ::SSL_write(press.tls, press.out.data(), static_cast<int>(press.out.size()))
                                       : static_cast<int>(::send(press.fd, press.out.data(), press.out.size(),
                                                                 MSG_NOSIGNAL | MSG_DONTWAIT));
    if (n > 0) {
      press.out.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (press.tls != nullptr) {
      const int error = ::SSL_get_error(press.tls, n);
      return error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// Reads what has come without waiting; false when the server ended the
// connection.
bool Receive(Press& press) {
  char block[4096];
  for (;;) {
    const int n = press.tls != nullptr ? ::SSL_read(press.tls, block, sizeof block)
                                       : static_cast<int>(::recv(press.fd, block, sizeof block, MSG_DONTWAIT));
    if (n > 0) {
      press.in.append(block, static_cast<std::size_t>(n));
      continue;
    }
    if (press.tls != nullptr) {
      const int error = ::SSL_get_error(press.tls, n);
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void WriteStatus(const std::string& path, const std::vector<Press>& presses, std::size_t sent) {
  std::size_t answered = 0, closed = 0;
  for (const Press& press : presses) {
    answered += press.answered;
    closed += press.closed;
  }
  const std::string temporary = path + ".new";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << "sent " << sent << "\nanswered " << answered << "\nclosed " << closed << "\n";
  }
  std::rename(temporary.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string ids, status;
  while (args.size() >= 2 && (args[0] == "--as" || args[0] == "--status")) {
    (args[0] == "--as" ? ids : status) = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (status.empty() || args.size() < 3) {
    std::fprintf(stderr,
                 "usage: page_presser --as UID:GID --status FILE webpage PORT COUNT ACTION PARAM\n"
                 "       page_presser --as UID:GID --status FILE body PORT COUNT [--tls] [--expect] [--rate BYTES]\n");
    return 2;
  }
  if (!ids.empty() && !velo::testkit::TakeIds(ids)) return 2;
  const std::string mode = args[0];
  const int port = std::atoi(args[1].c_str());
  const std::size_t count = std::strtoul(args[2].c_str(), nullptr, 10);
  bool tls = false, expect = false;
  std::size_t rate = 11264;
  std::string action, param;
  if (mode == "webpage" && args.size() == 5) {
    action = args[3];
    param = args[4];
  } else if (mode == "body") {
    for (std::size_t i = 3; i < args.size(); ++i) {
      if (args[i] == "--tls") tls = true;
      else if (args[i] == "--expect") expect = true;
      else if (args[i] == "--rate" && i + 1 < args.size()) rate = std::strtoul(args[++i].c_str(), nullptr, 10);
      else return 2;
    }
  } else {
    return 2;
  }

  SSL_CTX* context = tls ? ::SSL_CTX_new(::TLS_client_method()) : nullptr;
  if (context != nullptr) ::SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::vector<Press> presses(count);
  std::size_t sent = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Press& press = presses[i];
    press.fd = velo::testkit::ConnectLoopback(port);
    if (press.fd < 0) {
      press.closed = true;
      continue;
    }
    if (context != nullptr) {
      press.tls = ::SSL_new(context);
      if (press.tls == nullptr || ::SSL_set_fd(press.tls, press.fd) != 1 || ::SSL_connect(press.tls) != 1) {
        press.closed = true;
        continue;
      }
    }
    ::fcntl(press.fd, F_SETFL, ::fcntl(press.fd, F_GETFL) | O_NONBLOCK);
    if (mode == "webpage") {
      press.out = Form(action, Replace(param, "${i}", std::to_string(i)));
    } else {
      press.out = "POST /webpage HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(expect ? "Expect: 100-continue\r\n" : "") +
                  "Content-Type: multipart/form-data; boundary=PagePresserBoundary\r\nContent-Length: " +
                  std::to_string(kBodyLength) + "\r\n\r\n";
      press.bodyLeft = kBodyLength;
      press.waitsContinue = expect;
    }
    if (!Flush(press)) press.closed = true;
    ++sent;
  }
  WriteStatus(status, presses, sent);

  const std::size_t perTick = rate / 10 > 0 ? rate / 10 : 1;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (Press& press : presses) {
      if (press.closed) continue;
      if (!Receive(press)) press.closed = true;
      if (press.waitsContinue && press.in.find("\r\n\r\n") != std::string::npos) {
        // The leave to send the body; a reply of its own is what follows.
        if (press.in.rfind("HTTP/1.1 100", 0) == 0) {
          press.in.erase(0, press.in.find("\r\n\r\n") + 4);
          press.waitsContinue = false;
        }
      }
      if (!press.waitsContinue && !press.in.empty()) press.answered = true;
      // What did not go out at once goes now.
      if (!press.closed && !Flush(press)) press.closed = true;
      if (press.closed || press.waitsContinue || press.bodyLeft == 0) continue;
      const std::size_t n = press.bodyLeft < perTick ? press.bodyLeft : perTick;
      press.out.append(n, 'b');
      press.bodyLeft -= n;
      if (!Flush(press)) press.closed = true;
    }
    WriteStatus(status, presses, sent);
  }
}
