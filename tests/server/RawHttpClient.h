#pragma once
// A raw HTTP client for the server tests: writes request texts as they are
// on a loopback connection (plain or TLS) and reads replies whole (by their
// Content-Length, or up to the close), so replies can be compared byte for
// byte. Every read is bounded.
#include <memory>
#include <string>

namespace velo::test {

class RawHttpClient {
 public:
  // Connects to 127.0.0.1:port; with tls, makes the TLS handshake without
  // checking the certificate (the tests compare it themselves).
  RawHttpClient(int port, bool tls = false);
  ~RawHttpClient();
  bool connected() const;
  // The port of this client's end of the connection; 0 when not connected.
  int LocalPort() const;
  // Sends the text and reads one reply; empty when none came.
  std::string Exchange(const std::string& request);
  // The server's certificate in PEM form (TLS only).
  std::string PeerCertificatePem();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A request of the page form: POST /webpage with the multipart fields and
// the given extra header lines (each ending in CR LF).
std::string WebpagePost(const std::string& action, const std::string& headers,
                        const std::string& extraField = std::string());
// A page's action as a listed page posts it: POST /webpage from the origin
// with the fields "_action" and "_param".
std::string PageActionPost(const std::string& action, const std::string& param, const std::string& origin);
// Whether a TCP connect to 127.0.0.1:port succeeds.
bool CanConnect(int port);
// The "id" a page gives "/preview" and "/image": the Base64 of the path,
// escaped for a query.
std::string FileRouteId(const std::string& path);

}  // namespace velo::test
