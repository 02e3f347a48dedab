#pragma once
// The tray's TLS WebSocket server on 127.0.0.1: it accepts any number of
// connections (the service's long-lived session and its one-shot
// exchanges), records every request and answers it from the script.
// Everything runs on one I/O context thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <rapidjson/document.h>

#include "programs/velotray/TrayLog.h"
#include "programs/velotray/TrayScript.h"

namespace velotray {

struct TrayContext {
  boost::asio::io_context& io;
  boost::asio::ssl::context& tls;
  const TrayScript& script;
  TrayLog& log;
  unsigned short httpPort;  // the service's local HTTP server, for posts
  // Called once a "terminate" request has been answered.
  std::function<void()> terminate;
  // Requests answered so far, by action (the script's answer lists).
  std::map<std::string, size_t> answered;
  // The download runner's answer to an action the script does not list;
  // none leaves the request to the script's default.
  std::function<std::optional<std::string>(const std::string& action, const rapidjson::Document& request)> run;
};

class TrayServer {
 public:
  explicit TrayServer(TrayContext& context);
  // Listens on 127.0.0.1 at a port the system chooses; false with a message
  // in *error when that fails.
  bool Listen(std::string* error);
  unsigned short Port() const;
  void Accept();

 private:
  TrayContext& context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int nextConnection_ = 1;
};

}  // namespace velotray
