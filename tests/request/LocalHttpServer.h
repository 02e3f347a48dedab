#pragma once
// A real HTTP server on 127.0.0.1 for the request tests (CivetWeb). It
// records every request it receives and answers each with a fixed status and
// body. Written from HTTP itself, not from the client code.
// (CivetWeb 1.15 as Debian 12 ships it loads OpenSSL 3 at run time and
// crashes on an established TLS connection, so https tests use
// RawHttpServer's TLS mode instead.)
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct mg_context;
struct mg_connection;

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
  // One server for a whole test program: stopping CivetWeb takes seconds.
  // Tests call Clear first.
  static LocalHttpServer& Shared();

  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const;
  void SetAnswer(int status, const std::string& body);
  std::vector<ReceivedRequest> Requests();
  // Forgets the requests received and answers 200 "ok" again.
  void Clear();

 private:
  static int Handle(mg_connection* connection, void* self);

  mg_context* context_ = nullptr;
  int port_ = 0;
  std::mutex mutex_;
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
