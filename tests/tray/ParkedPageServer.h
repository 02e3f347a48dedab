#pragma once
// A page server of the tests' own: a route "/park" on 127.0.0.1, served
// with the local HTTP server's own connection (Boost.Beast), whose handler
// builds a parked request on its connection (the local server's kind, with
// "*" as its CORS origin), hands it to the test's hand-over function and,
// when that took it, blocks until it has been answered (at most the bound).
// A hand-over that returns false is answered by the route itself as
// failed, once. Stands for the local HTTP server's page routes, which park
// their connections the same way. One thread per connection, one request
// per connection.
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "tray/TrayParkedRequest.h"

namespace velo::test {

// Sends the request to 127.0.0.1 at the port and reads until the server
// closes or timeoutSec pass.
std::string HttpExchange(int port, const std::string& request, int timeoutSec = 5);
// "GET <target>" with Connection: close.
std::string HttpGet(const std::string& target);
// A tray's post to "/response": the fields as a multipart form, with
// Connection: close.
std::string ResponseFormPost(const std::vector<std::pair<std::string, std::string>>& fields);

class ParkedPageServer {
 public:
  using HandOver = std::function<bool(boost::shared_ptr<CTrayParkedRequest>)>;

  explicit ParkedPageServer(std::chrono::milliseconds bound = std::chrono::seconds(20));
  ~ParkedPageServer();
  ParkedPageServer(const ParkedPageServer&) = delete;
  ParkedPageServer& operator=(const ParkedPageServer&) = delete;

  int Port() const { return port_; }
  void SetHandOver(HandOver handOver);
  // Requests the route has taken so far.
  int Handled() const { return handled_; }

 private:
  void AcceptLoop();
  void Serve(int fd);

  const std::chrono::milliseconds bound_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handled_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  HandOver handOver_;             // guarded by mutex_
  std::list<std::thread> served_;  // guarded by mutex_
};

}  // namespace velo::test
