#pragma once
// CServerParkedRequest: a page request of the local HTTP server whose answer
// the tray link writes later (tray/TrayParkedRequest.h). Its replies carry
// the server's reply lines with the request's CORS origin: the success reply
// text with body for status 200, the failure reply text otherwise, and the
// file reply header or the file failure reply text for files.
//
// The worker that parked it waits in WaitParkedRequest, so the connection
// stays valid and unused by anyone else until the reply is written.
#include <boost/shared_ptr.hpp>
#include <string>

#include "tray/TrayParkedRequest.h"

class CHttpConnection;
class CServerContext;

class CServerParkedRequest : public CTrayParkedRequest {
 public:
  // `failureAnswer`: when not empty, a failure (a stop, the wait's bound, a
  // replacing request) is answered with status 200 and this body instead of
  // the failure reply text: an action whose failure the page reads as an
  // answer ({"value":false}).
  CServerParkedRequest(CHttpConnection& connection, std::string corsOrigin, std::string failureAnswer = {})
      : connection_(connection), corsOrigin_(std::move(corsOrigin)), failureAnswer_(std::move(failureAnswer)) {}

 protected:
  void WriteReply(int status, const std::string& body) override;
  void WriteFileReply(const std::string& contentType, const char* body, std::size_t size) override;
  void WriteFileFailure() override;

 private:
  CHttpConnection& connection_;
  const std::string corsOrigin_;
  const std::string failureAnswer_;
};

// Blocks the worker until the request has been answered, at most the
// configured "pageRequestWaitMs"; a stopping server fails it at once. False
// when the bound ran out or the server was stopping before it was parked.
bool WaitParkedRequest(CServerContext& server, const boost::shared_ptr<CServerParkedRequest>& request);
