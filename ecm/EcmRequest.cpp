/*
 * Sends one POST to the document server and follows redirects in a loop until there is an answer,
 * a failure or a stop. PrepareAttempt sets the client up again for each round, with the cookie and
 * custom headers only if the last redirect decision allowed them. The outcome is split in two: the
 * EcmResult gives the verdict, while EcmAnswer keeps the status and body even for a non-2xx
 * answer, which PostListing relies on.
 */
#include "ecm/EcmRequest.h"

#include <curl/curl.h>

#include <boost/make_shared.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "request/RedirectPolicy.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"
#include "transfer/job/EffectiveUrl.h"
#include "transfer/job/JobContext.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/TransferRequest.h"

namespace {

// The answers are short JSON objects; anything longer is no answer of the
// document server.
constexpr uint64_t kMaxAnswerBytes = 1024 * 1024;

void PrepareAttempt(CVeloCURL& client, const CJobContext& job, const CPropertyDataBase& options,
                    const EcmExchange& exchange, const std::wstring& url, bool credentials) {
  // Has to come first: the steps below skip the cookie and custom headers when credentials is
  // false, so none may remain from the attempt before.
  client.Reset();
  client.SetTimeout(0);
  client.SetLowSpeedTimeout(options.GetLowSpeedTimeoutSecond());
  client.SetMaxSendSpeed(options.GetSessionLimitRate());
  client.formFields.charset = options.charset;
  client.proxyUrlProvider = job.GetProxyLookup();
  client.SetUrl(false, url, L"");
  client.SetOrigin(options.origin);
  client.SetReferer(options.referer);
  client.SetUserAgent(options.userAgent);
  if (credentials) client.SetCookie(options.cookie, options.JSessionId);
  client.receiveBufferSize = kTransferReceiveBufferSize;
  client.AddNoProxyHosts(options.whiteList);
  client.SetLocalInterface(exchange.localInterface);
  client.AddHeader(L"Accept", TRANSFER_ACCEPT_TYPES);
  client.AddHeader(L"Cache-Control", L"no-cache");
  if (exchange.jsonBody) client.AddHeader(L"Content-Type", kEcmJsonContentType);
  if (credentials) client.AddHeaders(options.GetCustomHeaderMap());
  // Comes last and gets the current URL, because after a redirect the fields may go to another
  // address than exchange.url.
  if (exchange.writeFields) exchange.writeFields(client, url);
}

}  // namespace

EcmResult SendEcmRequest(CJobContext& job, const EcmExchange& exchange, EcmAnswer& answer) {
  const boost::shared_ptr<CPropertyDataBase> options = job.GetOptions();
  boost::shared_ptr<CVeloCURL> ownClient = exchange.client;
  if (!ownClient)
    ownClient = boost::make_shared<CVeloCURL>(options->browserInfo, options->connectTimeoutSecond,
                                              options->socketTimeoutSecond, options->useProxy, options->proxyUserID,
                                              options->proxyPassword, !exchange.jsonBody);
  CVeloCURL& client = *ownClient;
  // The same three conditions are tested again after a transport error, to tell a request that was
  // ended from one that failed.
  client.stopRequested = [&job, &exchange] {
    return job.IsCancel() || job.IsError() || (exchange.stopped && exchange.stopped());
  };

  answer = EcmAnswer();
  std::wstring url = exchange.url;
  bool credentials = true;
  for (;;) {
    if (answer.redirects > 0 && exchange.beforeRedirect) exchange.beforeRedirect();
    answer.url = url;
    // Cleared for each attempt, so a transport failure after a followed redirect reports 0 and not
    // the redirect's own status.
    answer.status = 0;
    PrepareAttempt(client, job, *options, exchange, url, credentials);
    CResponseData response(options->charset, false, nullptr, nullptr);
    response.maxBufferedBody = kMaxAnswerBytes;
    client.SetHeaderData(&response);
    client.SetWriteCallback(&response, &WriteBodyToText);
    const int result = client.SendRequest(false, nullptr, nullptr, nullptr, nullptr);
    answer.transportResult = result;

    if (result == CURLE_OK) {
      answer.status = response.GetStatusCode();
      answer.body = response.GetBody();
      const std::wstring& title = exchange.logTitle.empty() ? exchange.name : exchange.logTitle;
      job.GetJobLog().Http([&] {
        return title + L"\r\n\r\n" + client.GetRequestText() + L"\r\n" + response.GetHeaderText() + answer.body;
      });
      if (response.IsStatusOk()) return EcmResult::kAnswered;
    }

    const std::wstring target = client.GetRedirectUrl();
    if (!target.empty()) {
      // The target is compared with the URL asked for and with the one the client reports as
      // effective; a match with either counts as a redirect to itself.
      const bool self = target == url || target == EffectiveUrl(client);
      if (CTransferRequest::MayFollowRedirect(answer.redirects, self)) {
        const RedirectDecision decision = DecideRedirect(exchange.url, url, target);
        if (decision.follow) {
          ++answer.redirects;
          // Replaces the former decision, so it holds for the next attempt only.
          credentials = decision.credentials;
          url = target;
          continue;
        }
        // A refused redirect drops out of the block and, if the transfer itself succeeded, ends as
        // kFailed with its status kept in the answer.
        job.GetJobLog().Basic([&] { return exchange.name + L"\t" + decision.refusal + L"\t" + target + L"\r\n"; });
      }
    }
    // An HTTP answer outside 2xx is no transport error, so it gets no failure line here; the
    // caller can still read status and body.
    if (result == CURLE_OK) return EcmResult::kFailed;
    if (job.IsCancel() || job.IsError() || (exchange.stopped && exchange.stopped()))
      return EcmResult::kJobEnding;
    job.GetJobLog().Basic(
        [&] { return exchange.subject + L"\t" + GetCurlErrorText(result) + L"\t" + exchange.name + L" Failed\r\n"; });
    return EcmResult::kFailed;
  }
}
