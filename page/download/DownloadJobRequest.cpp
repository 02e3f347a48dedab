/*
 * Turns the job options into a new, unsent request that the caller owns; nothing is kept here
 * between calls, so a repeated attempt can start from a fresh object.
 */
#include "page/download/DownloadJobRequest.h"

#include "common/PropertyDataBase.h"
#include "request/VeloCURL.h"
#include "transfer/job/TransferRequest.h"

std::unique_ptr<CVeloCURL> MakeDownloadJobRequest(const CPropertyDataBase& options, const std::wstring& url,
                                                  bool multipart) {
  auto request = std::make_unique<CVeloCURL>(options.browserInfo, options.connectTimeoutSecond,
                                             options.socketTimeoutSecond, options.useProxy, options.proxyUserID,
                                             options.proxyPassword, multipart);
  // The request object always sends its texts as UTF-8, the options'
  // charset of these requests.
  request->SetUrl(false, url, std::wstring());
  request->SetOrigin(options.origin);
  // With an empty referer the setter is skipped, and the request stays as it was constructed.
  if (!options.referer.empty()) request->SetReferer(options.referer);
  request->SetUserAgent(options.userAgent);
  // Both cookie values are handed over; the choice between them is not made here.
  request->SetCookie(options.cookie, options.JSessionId);
  request->AddHeader(L"Accept", TRANSFER_ACCEPT_TYPES);
  request->AddHeader(L"Cache-Control", L"no-cache");
  return request;
}
