#include "server/WebsocketServerCore.h"

#include <unistd.h>

CWebsocketServerCore::CWebsocketServerCore(std::vector<std::string> origins)
    : allowedOrigins(std::move(origins)) {}

void CWebsocketServerCore::Register(const boost::shared_ptr<CWebsocketConnection>& connection,
                                    std::list<boost::weak_ptr<CWebsocketConnection>>::iterator* entry) {
  bool closeNow = false;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    *entry = connections.insert(connections.end(), connection);
    closeNow = stopping.load();
  }
  if (closeNow) connection->CloseSocket();
}

void CWebsocketServerCore::Unregister(std::list<boost::weak_ptr<CWebsocketConnection>>::iterator entry) {
  std::lock_guard<std::mutex> lock(connectionsMutex);
  connections.erase(entry);
}

void CWebsocketServerCore::CloseAll() {
  std::vector<boost::shared_ptr<CWebsocketConnection>> live;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    stopping = true;
    for (const auto& weak : connections)
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
  }
  for (const auto& connection : live) connection->CloseSocket();
  // `live` may hold the last reference of a connection: it is destroyed
  // here, after the lock, since its destructor unregisters.
}

CWebsocketConnection::~CWebsocketConnection() {
  if (registered_) core_->Unregister(entry_);
}

void CWebsocketConnection::Register(const boost::shared_ptr<CWebsocketConnection>& self) {
  if (registered_) return;
  registered_ = true;
  core_->Register(self, &entry_);
}

namespace {

void WriteLine(const std::string& line) {
  // One write, so that lines of threads failing together stay whole.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void WebsocketFail(const char* what, const boost::system::error_code& error) {
  WebsocketFail(what, error.message());
}

void WebsocketFail(const char* what, const std::string& message) {
  WriteLine(std::string(what) + ": " + message + "\n");
}
