/*
 * Spreads connections over the I/O contexts and tracks the live ones, so that a stop or an account
 * over its bound can close them. A connection that registers leaves a weak reference in the core's
 * list and in its account slot, if it has one; its destructor takes the list entry out again. Both
 * closing paths turn weak references into shared ones under a lock and call CloseSocket after
 * releasing it.
 */
#include "server/WebsocketServerCore.h"

#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <thread>

CWebsocketServerCore::CWebsocketServerCore(std::vector<std::string> origins, int contexts, bool accountLanes)
    : allowedOrigins(std::move(origins)), lanes_(accountLanes ? std::make_unique<CAccountLanes>() : nullptr) {
  for (int i = 1; i < contexts; ++i) more_.push_back(std::make_unique<boost::asio::io_context>(1));
}

int CWebsocketServerCore::IoThreadCount() {
  const int processors = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when the count is unknown, which becomes 1; 64 processors
  // give 25.
  return std::clamp(processors, 1, kThreadCount / 2);
}

boost::asio::io_context& CWebsocketServerCore::NextContext() {
  // fetch_add returns the old value, so three contexts are handed out as 0, 1, 2, 0. Relaxed order
  // is enough, since no other data depends on the counter.
  return Context(static_cast<int>(next_.fetch_add(1, std::memory_order_relaxed) % static_cast<unsigned>(ContextCount())));
}

void CWebsocketServerCore::Register(const boost::shared_ptr<CWebsocketConnection>& connection,
                                    std::list<boost::weak_ptr<CWebsocketConnection>>::iterator* entry) {
  bool closeNow = false;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    *entry = connections.insert(connections.end(), connection);
    // Read under the lock that CloseAll sets it under: a connection is either in the list CloseAll
    // walks or sees the stop here, so none is missed.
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
    // lock() yields null for a connection already being destroyed, whose destructor may be waiting
    // for this mutex to unregister.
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
  if (accountSlot_) accountSlot_->Hold(self);
  core_->Register(self, &entry_);
}

CWebsocketAccountSlot::~CWebsocketAccountSlot() {
  if (entry_) core_->accounts.Remove(entry_);
}

bool CWebsocketAccountSlot::Count(long long account) {
  // The callback holds the slot weakly; a shared pointer could keep the slot alive through its own
  // entry, and its destructor would not run to remove it.
  entry_ = core_->accounts.Add(account, [weak = weak_from_this()] {
    const auto slot = weak.lock();
    if (!slot) return;
    boost::asio::post(slot->strand_, [weak] {
      const auto held = weak.lock();
      if (!held) return;
      boost::shared_ptr<CWebsocketConnection> current;
      {
        std::lock_guard<std::mutex> lock(held->mutex_);
        // Looked up when the handler runs, not when it is posted, so a step that took over
        // meanwhile is the one closed.
        current = held->current_.lock();
      }
      if (current) current->CloseSocket();
    });
  });
  return !core_->accounts.Closed(entry_);
}

void CWebsocketAccountSlot::Set(CAccountConnections::State state) {
  if (entry_) core_->accounts.Set(entry_, state);
}

void CWebsocketAccountSlot::Hold(const boost::weak_ptr<CWebsocketConnection>& current) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = current;
}

namespace {

void WriteLine(const std::string& line) {
  // One write, so that lines of threads failing together stay whole.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line, so the loop goes on with the rest; an error drops what
    // is left.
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
