#pragma once
// CHttpConnection: one request on a connection of the local HTTP server, as
// the router, the request parser and the request modules see it: the
// request line, the headers and the body already read.
//
// Used by one thread at a time: the worker that serves the request, the
// account's lane it was deferred to, or, once it is parked, whoever writes
// its answer (see CServerParkedRequest).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/ConnectionOwner.h"

class CHttpConnection {
 public:
  virtual ~CHttpConnection() = default;

  virtual const std::string& Method() const = 0;
  // The path of the request target, without the query string.
  virtual const std::string& Uri() const = 0;
  // The text after "?", empty when there is none.
  virtual const std::string& QueryString() const = 0;
  // The header's value (the first one of that name, names without case);
  // nothing when the request has no such header.
  virtual std::optional<std::string> Header(const std::string& name) const = 0;
  // Reads up to size body bytes, as many as the body still holds; fewer only
  // at its end. Less than 1 when nothing could be read (end of body, or a
  // body that was not read).
  virtual long long Read(char* buffer, std::size_t size) = 0;
  // Writes all bytes; false when the connection failed.
  virtual bool Write(const char* data, std::size_t size) = 0;
  bool Write(const std::string& text) { return Write(text.data(), text.size()); }
  // The reply being written says "Connection: close": no further request is
  // read on this connection after it.
  virtual void CloseAfterReply() {}

  // Dotted IPv4 text of the remote end, its port, and the local end's
  // address and port.
  virtual std::string RemoteAddress() const = 0;
  virtual int RemotePort() const = 0;
  virtual std::string LocalAddress() const { return "127.0.0.1"; }
  virtual int LocalPort() const = 0;

  // Who is at the client's end (CConnectionOwner), looked up on first use
  // and kept for the connection; shared with the modules that outlive a
  // call.
  const std::shared_ptr<CConnectionOwner>& OwnerRecord() {
    if (!owner_)
      owner_ = std::make_shared<CConnectionOwner>(
          ConnectionEnds{RemoteAddress(), RemotePort(), LocalAddress(), LocalPort()});
    return owner_;
  }
  const PortOwner& Owner() { return OwnerRecord()->Get(); }
  // A program of this machine, which may do what pages and the local network
  // may not: a loopback peer, but never a request the service sent itself.
  bool FromThisMachine() { return RemoteAddress() == "127.0.0.1" && !Owner().madeHere; }

 private:
  std::shared_ptr<CConnectionOwner> owner_;
};
