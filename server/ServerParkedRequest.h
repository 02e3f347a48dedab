#pragma once
// CServerParkedRequest: a page request of the local HTTP server whose answer
// the tray link writes later (tray/TrayParkedRequest.h). Its replies carry
// the server's reply lines with the request's CORS origin: the success reply
// text with body for status 200, the failure reply text otherwise, and the
// file reply header or the file failure reply text for files.
//
// Parked with the server that serves its connection (ParkWith), the request
// holds the connection, with no thread waiting, until it has been answered;
// the connection then goes back to the server. Nobody else uses the
// connection meanwhile.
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

// Parks the request with the server (CServerContext::Park): false, with
// nothing parked or written, when the server refuses (the account's parked
// requests are at their bound, or the server stops). Without a server (a
// module on its own, in a test) nothing is parked and true is returned:
// WaitUnparked then waits for the answer.
bool ParkWith(CServerContext* server, CHttpConnection& connection,
              const boost::shared_ptr<CServerParkedRequest>& request);
// Without a server: blocks until the request has been answered, at most the
// configured "pageRequestWaitMs" (it is failed then). With one: returns at
// once, the server holds the request.
void WaitUnparked(CServerContext* server, const boost::shared_ptr<CServerParkedRequest>& request);
