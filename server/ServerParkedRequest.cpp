#include "server/ServerParkedRequest.h"

#include "server/HttpConnection.h"
#include "server/ReplyTexts.h"
#include "server/ServerContext.h"
#include "service/VelosvcConfig.h"

void CServerParkedRequest::WriteReply(int status, const std::string& body) {
  connection_.Write(status == 200 ? SuccessReplyText(corsOrigin_, body) : FailureReplyText(corsOrigin_));
}

void CServerParkedRequest::Write(const char* data, std::size_t size) { connection_.Write(data, size); }

bool WaitParkedRequest(CServerContext& server, const boost::shared_ptr<CServerParkedRequest>& request) {
  if (!server.AddParked(request)) {
    request->Fail();
    return false;
  }
  const int waitMs = CVelosvcConfig::GetInstance()->pageRequestWaitMs;
  const bool answered = request->Wait(std::chrono::milliseconds(waitMs));
  server.RemoveParked(request);
  return answered;
}
