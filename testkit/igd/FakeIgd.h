#pragma once
// A fake UPnP Internet gateway (the port-mapping side of a home router) for
// tests and trials, written from the UPnP Device Architecture and the
// WANIPConnection:2 service description, never on the agent's code
// (Boost.Beast for HTTP, Boost.PropertyTree for the XML). HTTP/1.1 on one
// address, one thread per connection.
//
//   GET  /rootDesc.xml  the device description: an InternetGatewayDevice:2
//                       whose WANDevice holds a WANConnectionDevice with the
//                       WANIPConnection:2 service, control URL /ctl/IPConn.
//   POST /ctl/IPConn    SOAP 1.1 actions of that service:
//     GetExternalIPAddress        -> NewExternalIPAddress (the option).
//     AddAnyPortMapping           NewRemoteHost, NewExternalPort, NewProtocol,
//                                 NewInternalPort, NewInternalClient,
//                                 NewEnabled, NewPortMappingDescription,
//                                 NewLeaseDuration -> NewReservedPort: the
//                                 asked port, or grantedPort when set; the
//                                 next free one when another client holds it.
//     GetSpecificPortMappingEntry NewRemoteHost, NewExternalPort, NewProtocol
//                                 -> NewInternalPort, NewInternalClient,
//                                 NewEnabled, NewPortMappingDescription,
//                                 NewLeaseDuration; 714 when there is none.
//     DeletePortMapping           NewRemoteHost, NewExternalPort,
//                                 NewProtocol; 714 when there is none.
//   Any other action answers 401 (Invalid Action), arguments that do not
//   read (a port that is no number, a protocol other than TCP or UDP) 402.
//   UPnP errors go out as SOAP faults with HTTP status 500.
//
// Every SOAP call (action and arguments in received order, the UPnP error
// it got or 0) is kept in memory and, with a log path, appended to a file
// as one JSON object a line: {"action":..,"arguments":{..},"error":n}.
// Faults: FailAction makes every call of one action answer a UPnP error.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testkit/peer/ThreadedListener.h"

namespace velo::testkit {

struct FakeIgdOptions {
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 0;                      // 0: a free port
  std::filesystem::path logPath;          // empty: no log file
  std::string externalIp = "203.0.113.7";  // GetExternalIPAddress's answer
  uint16_t grantedPort = 0;               // 0: grant the asked port
};

// One SOAP call as received.
struct IgdCall {
  std::string action;
  std::vector<std::pair<std::string, std::string>> arguments;  // in received order
  int error = 0;  // the UPnP error answered, 0 for success

  // The argument's value, empty when absent.
  std::string Argument(const std::string& name) const;
};

struct IgdMapping {
  std::string internalPort, internalClient, enabled, description, leaseDuration;
};

class FakeIgd {
 public:
  explicit FakeIgd(FakeIgdOptions options);
  ~FakeIgd();
  FakeIgd(const FakeIgd&) = delete;
  FakeIgd& operator=(const FakeIgd&) = delete;

  // Binds and listens; throws std::runtime_error when it cannot.
  void Start();
  // Stops accepting, closes every connection and joins every thread.
  void Stop();

  uint16_t port() const { return port_; }
  // "http://<address>:<port>/rootDesc.xml"
  std::string DescriptionUrl() const;

  // Every later call of the action answers this UPnP error (0: none).
  void FailAction(const std::string& action, int errorCode);

  std::vector<IgdCall> Calls() const;
  // The calls of one action, in order.
  std::vector<IgdCall> Calls(const std::string& action) const;
  // Waits until at least count calls of the action came; false after bound.
  bool WaitForCalls(const std::string& action, size_t count, std::chrono::milliseconds bound) const;
  // The mappings in place, by "<external port>/<protocol>".
  std::map<std::string, IgdMapping> Mappings() const;

 private:
  void Serve(ThreadedListener::Socket& socket);
  // The SOAP answer of one request body: HTTP status and XML body.
  std::pair<int, std::string> Control(const std::string& soapAction, const std::string& body);
  // Runs one parsed call under the lock; the answer's arguments or a
  // UPnP error in call.error.
  std::vector<std::pair<std::string, std::string>> Act(IgdCall& call);
  std::string Description() const;
  void Record(const IgdCall& call);

  const FakeIgdOptions options_;
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;                    // mutex_
  std::vector<IgdCall> calls_;               // mutex_
  std::map<std::string, IgdMapping> mappings_;  // mutex_
  std::map<std::string, int> failures_;      // mutex_; action -> UPnP error
  // Last, so that its threads are gone before anything they use.
  ThreadedListener listener_;
};

}  // namespace velo::testkit
