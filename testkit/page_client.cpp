// A local program that asks the agent for one page action, as another
// account of the machine would: it first takes the given user and group
// (dropping every supplementary group; it must start as root for that),
// then connects to 127.0.0.1 and sends neither Origin nor Referer, so the
// agent treats it as a local program and looks its account up from the
// connection.
//
//   page_client [--as UID:GID] http PORT ACTION PARAM
//       POST /webpage with the form values "_action" and "_param"; prints
//       the reply's body.
//   page_client [--as UID:GID] https PORT ACTION PARAM
//       The same over TLS (the agent's certificate is not checked).
//   page_client [--as UID:GID] --param-file FILE http PORT ACTION
//       The same with the "_param" text read from FILE (before the ids are
//       taken), for texts too long for an argument.
//   page_client [--as UID:GID] ws PORT MESSAGE
//       One text message to the local WebSocket server (plain); prints the
//       first text message that comes back.
//   page_client [--as UID:GID] get PORT TARGET
//       GET of TARGET (a path with its query); prints the reply's body.
//
// Before the mode, the tricks another account could try on the agent's
// account look-up:
//   --bind ADDRESS:PORT   the client's socket is bound to that loopback
//                         address and port before it connects (a port
//                         number someone else's socket has too);
//   --hand-to-root        with --as: a child takes the ids, makes and
//                         connects the socket and hands it to this process,
//                         which keeps root's ids and makes the request on
//                         it (as a set-user-ID program that inherits the
//                         socket would).
//
// Exit 0 when an answer came, 1 when none came within 30 s or the
// connection failed, 2 on bad arguments or when the ids cannot be taken.
// Written on POSIX sockets and OpenSSL alone, never on the agent's code.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "testkit/LocalClient.h"
#include "testkit/PassDescriptor.h"

namespace {

constexpr int kWaitMs = 30000;

// --bind's address and port; empty: the system chooses.
std::string bindAddress;
int bindPort = 0;
// A socket already connected (--hand-to-root); -1: Connect makes one.
int handedSocket = -1;

int Connect(int port) {
  if (handedSocket != -1) {
    const int fd = handedSocket;
    handedSocket = -1;
    return fd;
  }
  return velo::testkit::ConnectLoopback(port, bindAddress, bindPort);
}

// TLS on a connected socket (https), when there is one; the socket stays
// blocking, and reads wait with poll first.
SSL* tls = nullptr;

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = tls != nullptr ? ::SSL_write(tls, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                                     : ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Appends what comes within the time left; false at the end of the stream,
// on an error or when the time is up.
bool ReadMore(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd ready{fd, POLLIN, 0};
  if ((tls == nullptr || ::SSL_pending(tls) == 0) && ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
    return false;
  char block[16384];
  const ssize_t n = tls != nullptr ? ::SSL_read(tls, block, sizeof block) : ::recv(fd, block, sizeof block, 0);
  if (n <= 0) return false;
  into.append(block, static_cast<size_t>(n));
  return true;
}

// Shakes hands on the connected socket; false when that failed.
bool StartTls(int fd) {
  SSL_CTX* context = ::SSL_CTX_new(::TLS_client_method());
  if (context == nullptr) return false;
  tls = ::SSL_new(context);
  ::SSL_CTX_free(context);
  return tls != nullptr && ::SSL_set_fd(tls, fd) == 1 && ::SSL_connect(tls) == 1;
}

void EndTls() {
  if (tls != nullptr) ::SSL_free(tls);
  tls = nullptr;
}

std::string FormField(const std::string& boundary, const std::string& name, const std::string& value) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// Sends the whole request (over TLS with `secure`) and prints the reply's
// body; 0 when a whole reply came.
int Exchange(int port, const std::string& request, bool secure = false) {
  const int fd = Connect(port);
  if (fd < 0) return 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  std::string reply;
  bool whole = false;
  if ((!secure || StartTls(fd)) && SendAll(fd, request)) {
    // Read by the reply's length when it gives one, else to the close.
    for (;;) {
      const size_t head = reply.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t at = reply.find("Content-Length: ");
        if (at != std::string::npos && at < head) {
          const size_t length = std::strtoull(reply.c_str() + at + 16, nullptr, 10);
          if (reply.size() >= head + 4 + length) {
            reply.resize(head + 4 + length);
            whole = true;
            break;
          }
        }
      }
      if (!ReadMore(fd, reply, deadline)) {
        whole = head != std::string::npos && reply.find("Content-Length: ") == std::string::npos;
        break;
      }
    }
  }
  EndTls();
  ::close(fd);
  const size_t head = reply.find("\r\n\r\n");
  if (!whole || head == std::string::npos) return 1;
  std::cout << reply.substr(head + 4);
  return 0;
}

int AskHttp(int port, const std::string& action, const std::string& param, bool secure = false) {
  const std::string boundary = "PageClientBoundary7d1";
  const std::string body =
      FormField(boundary, "_action", action) + FormField(boundary, "_param", param) + "--" + boundary + "--\r\n";
  return Exchange(port,
                  "POST /webpage HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                  secure);
}

int AskGet(int port, const std::string& target) {
  return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n");
}

std::string Base64(const unsigned char* bytes, int size) {
  std::string text(static_cast<size_t>(4 * ((size + 2) / 3)), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, size);
  text.resize(static_cast<size_t>(n));
  return text;
}

int AskWebsocket(int port, const std::string& message) {
  const int fd = Connect(port);
  if (fd < 0) return 1;
  unsigned char nonce[16];
  unsigned char mask[4];
  if (RAND_bytes(nonce, sizeof nonce) != 1 || RAND_bytes(mask, sizeof mask) != 1) {
    ::close(fd);
    return 1;
  }
  const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                              Base64(nonce, sizeof nonce) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // One masked text frame with the whole message.
  std::string frame(1, static_cast<char>(0x81));
  const uint64_t size = message.size();
  if (size < 126) {
    frame.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  frame.append(reinterpret_cast<const char*>(mask), sizeof mask);
  for (size_t i = 0; i < message.size(); ++i) frame.push_back(static_cast<char>(message[i] ^ mask[i % 4]));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  std::string in;
  int result = 1;
  if (SendAll(fd, upgrade)) {
    size_t head = std::string::npos;
    while ((head = in.find("\r\n\r\n")) == std::string::npos && ReadMore(fd, in, deadline)) {
    }
    if (head != std::string::npos && in.compare(0, 12, "HTTP/1.1 101") == 0 && SendAll(fd, frame)) {
      in.erase(0, head + 4);
      // The first text frame (unmasked from the server); others are passed.
      for (;;) {
        if (in.size() >= 2) {
          const unsigned char opcode = static_cast<unsigned char>(in[0]) & 0x0F;
          uint64_t length = static_cast<unsigned char>(in[1]) & 0x7F;
          size_t at = 2;
          if (length == 126 && in.size() >= 4) {
            length = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
            at = 4;
          } else if (length == 127 && in.size() >= 10) {
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
            at = 10;
          } else if (length >= 126) {
            at = 0;  // the length is not all here yet
          }
          if (at != 0 && in.size() >= at + length) {
            if (opcode == 0x1) {
              std::cout << in.substr(at, length);
              result = 0;
              break;
            }
            in.erase(0, at + length);
            continue;
          }
        }
        if (!ReadMore(fd, in, deadline)) break;
      }
    }
  }
  ::close(fd);
  return result;
}

// In a child: takes the ids, connects to the port and sends the socket
// back over `channel`. In this process: the received socket, or -1.
int SocketMadeAs(const std::string& ids, int port) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(pair[0]);
    if (!velo::testkit::TakeIds(ids)) ::_exit(2);
    const int fd = Connect(port);
    if (fd < 0) ::_exit(1);
    ::_exit(velo::testkit::SendDescriptor(pair[1], fd) ? 0 : 1);
  }
  ::close(pair[1]);
  const int fd = velo::testkit::ReceiveDescriptor(pair[0]);
  ::close(pair[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int next = 1;
  std::string ids;
  std::string paramFromFile;
  bool handToRoot = false;
  for (;;) {
    const std::string option = next < argc ? argv[next] : "";
    if (option == "--as" && next + 1 < argc) {
      ids = argv[next + 1];
      next += 2;
    } else if (option == "--bind" && next + 1 < argc) {
      const std::string value = argv[next + 1];
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos) return 2;
      bindAddress = value.substr(0, colon);
      bindPort = std::atoi(value.c_str() + colon + 1);
      next += 2;
    } else if (option == "--param-file" && next + 1 < argc) {
      // Read before the ids are taken: texts too long for an argument.
      std::ifstream file(argv[next + 1], std::ios::binary);
      paramFromFile.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      if (!file) return 2;
      next += 2;
    } else if (option == "--hand-to-root") {
      handToRoot = true;
      ++next;
    } else {
      break;
    }
  }
  const int left = argc - next;
  const std::string mode = left > 0 ? argv[next] : "";
  const int port = left > 1 ? std::atoi(argv[next + 1]) : 0;
  if (!ids.empty()) {
    if (handToRoot) {
      handedSocket = SocketMadeAs(ids, port);
      if (handedSocket < 0) return 1;
    } else if (!velo::testkit::TakeIds(ids)) {
      std::cerr << "page_client: cannot take the ids " << ids << "\n";
      return 2;
    }
  }
  if (mode == "http" && left == 4) return AskHttp(port, argv[next + 2], argv[next + 3]);
  if (mode == "https" && left == 4) return AskHttp(port, argv[next + 2], argv[next + 3], true);
  if (mode == "http" && left == 3 && !paramFromFile.empty()) return AskHttp(port, argv[next + 2], paramFromFile);
  if (mode == "ws" && left == 3) return AskWebsocket(port, argv[next + 2]);
  if (mode == "get" && left == 3) return AskGet(port, argv[next + 2]);
  std::cerr << "usage: page_client [--as UID:GID [--hand-to-root]] [--bind ADDRESS:PORT] http|https PORT ACTION PARAM\n"
               "       page_client [...] --param-file FILE http PORT ACTION\n"
               "       page_client [...] ws PORT MESSAGE\n"
               "       page_client [...] get PORT TARGET\n";
  return 2;
}
