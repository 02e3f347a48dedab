#pragma once
// A real HTTP server on 127.0.0.1 for the request tests (Boost.Beast, one
// thread per connection, one request per connection). It records every
// request it receives and answers each with a fixed status and body. Written
// from HTTP itself, not from the client code. (https tests use
// RawHttpServer's TLS mode.)
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velo::test {

struct ReceivedRequest {
  std::string method;
  std::string uri;    // path, as received (still percent-encoded)
  std::string query;  // without "?"
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  bool HasHeader(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
  std::string Header(const std::string& lowerName) const;
};

class LocalHttpServer {
 public:
  LocalHttpServer();
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return port_; }
  // One server for a whole test program. Tests call Clear first.
  static LocalHttpServer& Shared();

  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const;
  void SetAnswer(int status, const std::string& body);
  std::vector<ReceivedRequest> Requests();
  // Forgets the requests received and answers 200 "ok" again.
  void Clear();

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::thread> served_;  // guarded by mutex_
  std::vector<ReceivedRequest> requests_;
  int status_ = 200;
  std::string body_ = "ok";
};

// One part of a multipart/form-data body.
struct FormPart {
  std::map<std::string, std::string> headers;  // lower-case names
  std::string name;      // from Content-Disposition
  std::string fileName;  // from Content-Disposition; empty when absent
  bool hasFileName = false;
  std::string content;
};

// Splits a multipart body by the boundary of its Content-Type header.
std::vector<FormPart> ParseMultipart(const std::string& contentType, const std::string& body);

// Percent-decoding of an url-encoded value ("+" is left alone).
std::string PercentDecode(const std::string& text);

}  // namespace velo::test
