/*
 * Prepares a form request with fixed timeouts and headers, collects its fields, and lets Send run
 * it and judge the answer.
 */
#include "notify/RelayPost.h"

#include "common/StringConvert.h"
#include "transfer/job/TransferRequest.h"

namespace {

constexpr int kConnectTimeoutSeconds = 10;
constexpr int kRequestTimeoutSeconds = 30;

}  // namespace

RelayPost::RelayPost(const std::wstring& url, std::function<bool()> stopRequested)
    : request(std::string(), kConnectTimeoutSeconds, kRequestTimeoutSeconds, false, std::string(), std::string(),
              true),
      answer("UTF-8", false, nullptr, nullptr) {
  request.stopRequested = std::move(stopRequested);
  request.SetUrl(false, url, std::wstring());
  request.AddHeader(L"Accept", TRANSFER_ACCEPT_TYPES);
  request.AddHeader(L"Cache-Control", L"no-cache");
}

void RelayPost::AddField(const std::wstring& name, const std::string& utf8Value) {
  request.AddFormFieldA(name, utf8Value, false);
}

void RelayPost::AddField(const std::wstring& name, const std::wstring& value) {
  request.AddFormFieldA(name, WideToUtf8(value), false);
}

bool RelayPost::Send() {
  request.SetHeaderData(&answer);
  request.SetWriteCallback(&answer, &WriteBodyToText);
  // The answer object must be attached by now to receive headers and body. code is 0 from
  // construction too, so it tells something only after this call.
  code = request.SendRequest(false, nullptr, nullptr, nullptr, nullptr);
  // Integer division keeps the status class: 204 gives 2 and is accepted, 302 gives 3 and is not.
  return code == 0 && answer.GetStatusCode() / 100 == 2;
}
