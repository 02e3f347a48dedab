#pragma once
// CConnectionOwner: who is at the client's end of one connection of a local
// server (GetConnectionOwner), asked of the kernel once, when first needed,
// and kept for the connection's life: the account that made a socket never
// changes. The HTTP connection, the WebSocket session and every request
// module of theirs read it here, so all of them judge a client alike.
//
// Any thread; the look-up runs once.
#include <memory>
#include <mutex>

#include "common/SystemHelper.h"

class CConnectionOwner {
 public:
  explicit CConnectionOwner(ConnectionEnds ends) : ends_(std::move(ends)) {}
  CConnectionOwner(const CConnectionOwner&) = delete;
  CConnectionOwner& operator=(const CConnectionOwner&) = delete;

  const ConnectionEnds& Ends() const { return ends_; }
  const PortOwner& Get() {
    std::call_once(once_, [this] { owner_ = GetConnectionOwner(ends_); });
    return owner_;
  }

  // The owner of a connection nobody can be found for (no ends known).
  static const PortOwner& Unknown() {
    static const PortOwner unknown;
    return unknown;
  }

 private:
  const ConnectionEnds ends_;
  std::once_flag once_;
  PortOwner owner_;  // written once, under once_
};
