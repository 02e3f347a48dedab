#pragma once
// A page server for the browser tests: serves one file's bytes for every GET
// on 127.0.0.1 at a free port (a web page's origin), one request per
// connection, on a thread of its own until destroyed.
// A page can hold its load event: "GET /wait" (an iframe) is answered only
// at "GET /done", or after kHoldLimit, so that a headless browser dumps the
// page once the page says its work is done. "GET /unreached" (a page's poll
// that reached no agent) is counted and answered empty.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace velo::test {

class StaticPageServer {
 public:
  // Long enough for a page that moves hundreds of MiB on a loaded machine;
  // a page that ends asks "/done" well before.
  static constexpr std::chrono::seconds kHoldLimit{180};

  explicit StaticPageServer(std::string page);
  ~StaticPageServer();
  int port() const { return port_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How many "/unreached" the page has told so far.
  int Unreached() const { return unreached_; }

 private:
  void Serve();

  const std::string page_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> unreached_{0};
  std::thread thread_;
};

}  // namespace velo::test
