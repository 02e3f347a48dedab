/*
 * Writes the outcome of a parked page request to its connection, and pairs ParkWith with
 * WaitUnparked so that a caller runs the same two steps with or without a server.
 */
#include "server/ServerParkedRequest.h"

#include "server/HttpConnection.h"
#include "server/ReplyTexts.h"
#include "server/ServerContext.h"
#include "service/VelosvcConfig.h"

void CServerParkedRequest::WriteReply(int status, const std::string& body) {
  if (status == 200)
    connection_.Write(SuccessReplyText(corsOrigin_, body));
  else if (!failureAnswer_.empty())
    connection_.Write(SuccessReplyText(corsOrigin_, failureAnswer_));
  else
    connection_.Write(FailureReplyText(corsOrigin_));
}

void CServerParkedRequest::WriteFileReply(const std::string& contentType, const char* body, std::size_t size) {
  // The body follows only when the header was written, so a failed connection gets no second
  // write; an empty file ends after its header.
  if (connection_.Write(FileReplyHeader(corsOrigin_, contentType, size)) && size != 0) connection_.Write(body, size);
}

void CServerParkedRequest::WriteFileFailure() { connection_.Write(FileFailureReplyText(corsOrigin_)); }

bool ParkWith(CServerContext* server, CHttpConnection& connection,
              const boost::shared_ptr<CServerParkedRequest>& request) {
  return server == nullptr || server->Park(connection, request);
}

void WaitUnparked(CServerContext* server, const boost::shared_ptr<CServerParkedRequest>& request) {
  if (server == nullptr) request->Wait(std::chrono::milliseconds(CVelosvcConfig::GetInstance()->pageRequestWaitMs));
}
