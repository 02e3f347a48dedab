#pragma once
// NoticeReceiver: a plain HTTP server on 127.0.0.1 (port 0) that stands for
// the servers an upload job notifies: the callback server, the relay
// receiver and the response server. It records every request (method,
// target, headers in their order, the body, and each multipart part with
// its name, an empty name included) and answers by script: a status per
// path for the first N requests, 200 after that.
//
// A body is read as multipart whenever its Content-Type carries a boundary
// parameter, whatever its media type ("application/json; boundary=..."
// too), since that is what the job sends.
//
// Threads: one acceptor thread and one thread per connection; every method
// may be called from any thread. The destructor closes the connections and
// joins the threads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velo::testkit {

struct RecordedPart {
  std::string name;
  bool hasFileName = false;
  std::string fileName;
  std::string contentType;
  std::string body;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target up to "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool multipart = false;
  std::string multipartError;  // set when the body did not read as multipart
  std::vector<RecordedPart> parts;

  // The first header of that name (any case); empty when absent.
  std::string Header(const std::string& name) const;
};

class NoticeReceiver {
 public:
  NoticeReceiver();
  ~NoticeReceiver();
  NoticeReceiver(const NoticeReceiver&) = delete;
  NoticeReceiver& operator=(const NoticeReceiver&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path = "") const;

  // The next `count` requests to the path are answered with status and
  // body (a 3xx also names "/moved" as its Location); then 200 again.
  void Script(const std::string& path, int status, int count, const std::string& body = "");

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& path) const;
  // Waits until at least n requests (to the path, when given) arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit, const std::string& path = "") const;

 private:
  struct Rule {
    int status;
    int left;
    std::string body;
  };
  void AcceptLoop();
  void Serve(int fd);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, Rule> rules_;
  std::vector<int> openFds_;
  std::vector<std::thread> connections_;
};

}  // namespace velo::testkit
