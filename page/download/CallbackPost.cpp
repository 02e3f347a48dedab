/*
 * Posts a finished callback document and reports whether an attempt got an OK status. The attempts
 * run one after another on the caller's thread, without a pause, each with its own request,
 * boundary and answer. The JSON stays the same, so a receiver that answers with an error status
 * can get the document again.
 */
#include "page/download/CallbackPost.h"

#include <algorithm>

#include "common/StringConvert.h"
#include "common/UuidHelper.h"
#include "common/VeloLog.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"

namespace {

constexpr int kJobDebugLevel = 4;
constexpr int kTimeStamp = 1;

void SetJsonForm(CVeloCURL& request, const std::wstring& json) {
  std::string boundary = CreateUuidA();
  boundary.erase(std::remove(boundary.begin(), boundary.end(), '-'), boundary.end());
  // The header carries this value as it is; in the body each delimiter has two more dashes before
  // it, and the closing one two after it too.
  const std::wstring wide = Utf8ToWide("------------------------" + boundary);
  request.AddHeader(L"Content-Type", L"application/json; boundary=" + wide);
  request.AddFormField(false, std::wstring(),
                       L"--" + wide + L"\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n" + json + L"\r\n--" +
                           wide + L"--\r\n");
}

}  // namespace

bool PostCallbackDocument(const std::function<std::unique_ptr<CVeloCURL>()>& makeRequest, const std::wstring& url,
                          const std::wstring& label, const std::wstring& json, CVeloLog& log) {
  if (url.empty()) return false;
  for (int attempt = 0; attempt < kCallbackAttempts; ++attempt) {
    const std::unique_ptr<CVeloCURL> request = makeRequest();
    // Without a request the posting ends at once, whatever attempts remain.
    if (!request) return false;
    SetJsonForm(*request, json);
    CResponseData answer("UTF-8", false, nullptr, nullptr);
    request->SetHeaderData(&answer);
    request->SetWriteCallback(&answer, &WriteBodyToText);
    const int code = request->SendRequest(false, nullptr, nullptr, nullptr, nullptr);
    std::wstring line = label + url + L"\r\n" + json + L"\r\n";
    if (code != 0) {
      log.Write(kJobDebugLevel, kTimeStamp, line + GetCurlErrorText(code) + L"\r\n");
      continue;
    }
    line += std::to_wstring(answer.GetStatusCode()) + L"\r\n" + answer.GetBody() + L"\r\n";
    log.Write(kJobDebugLevel, kTimeStamp, line);
    if (answer.IsStatusOk()) return true;
  }
  return false;
}
