/*
 * Carries one transfer-server request through to its final answer. Send loops over attempts: each
 * pass builds a client, attaches a reader for the answer, sends, and then either returns or goes
 * round again for a redirect. FollowRedirect hands the next pass its URL, its credentials flag and
 * the redirect count, so nothing else about an attempt decides the next one. Transport and status
 * failures fill the caller's error record inside Send. For a 2xx answer the caller judges the
 * parsed code and can pass the same plan and answer to FillScriptError or FillCustomError.
 */
#include "transfer/job/TransferRequest.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <cryptopp/rsa.h>
#include <cstdint>
#include <memory>

#include "common/CryptoHelper.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "request/RedirectPolicy.h"
#include "request/Redaction.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"
#include "transfer/job/EffectiveUrl.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/TransferManagerBaseThread.h"

namespace {

// A request follows at most this many redirects.
constexpr int kMaxRedirects = 5;
// From this many follows on, a redirect back to the same URL ends the
// request (a server that keeps answering with itself).
constexpr int kSelfRedirectFollows = 2;

std::wstring Tabs20() { return std::wstring(20, L'\t'); }

// The request's name in failure lines and the failing step.
const std::wstring& RequestName(const TransferRequestPlan& plan) {
  // The result refers into the plan, so it must not be kept longer than the plan itself.
  return plan.requestName.empty() ? plan.action : plan.requestName;
}

// The exchange's name in the HTTP log.
const std::wstring& LogName(const TransferRequestPlan& plan) { return plan.logName.empty() ? plan.action : plan.logName; }

// An answer's text as the log and error records may hold it.
std::wstring RecordedText(const TransferRequestPlan& plan, const std::wstring& text) {
  // Callers cut the text with AnswerTextForLog first, so the masking works on what is recorded and
  // not on the whole answer.
  return plan.answerHandsOutSignedUrls ? RedactSignedAnswerText(text) : RedactAnswerText(text);
}

}  // namespace

std::wstring TransferAnswer::Body() const { return AnswerTextForLog(text); }

// Sets the same identity, buffer and proxy values as PrepareAttempt, but leaves URL, "Accept",
// "Cache-Control" and form fields to the caller. PrepareAttempt does not call it, so a change to
// these settings has to be made in both places.
void PrepareJobClient(CVeloCURL& client, const CPropertyDataBase& options, bool credentials) {
  client.SetOrigin(options.origin);
  client.SetReferer(options.referer);
  client.SetUserAgent(options.userAgent);
  // The custom headers are held back together with the cookie, as they too belong to the job's own
  // server.
  if (credentials) {
    client.SetCookie(options.cookie, options.JSessionId);
    client.AddHeaders(options.GetCustomHeaderMap());
  }
  client.receiveBufferSize = kTransferReceiveBufferSize;
  client.AddNoProxyHosts(options.whiteList);
}

CTransferRequest::CTransferRequest(CJobContext& job, boost::shared_ptr<CVeloCURL> client)
    : job(job), sessionClient(std::move(client)) {}

// On true the caller must still check answer.codeRead before using answer.code. A 200 answer
// without a code tag also returns true, with parsed and codeRead false and code left at its
// initial 0.
bool CTransferRequest::Send(const TransferRequestPlan& plan, TransferAnswer& answer, TransferErrorInfo& error) {
  std::wstring url = plan.url;
  bool credentials = true;
  // Clears what an earlier use left behind. The redirect count matters most: MayFollowRedirect
  // reads it from the answer, so an old count would use up this request's redirects.
  answer = TransferAnswer();
  // The loop ends because each further pass has raised answer.redirects by one: five redirects at
  // most, so no more than six attempts.
  for (;;) {
    answer.url = url;
    // A public-key answer gets a key pair of its own for every attempt
    // (redirects too): a private key never reads the answers of two hosts
    // and lives only as long as the attempt.
    CryptoPP::RSA::PrivateKey privateKey;
    // Stays empty when no key pair could be made. SendAttempt takes that as its sign to fail a
    // public-key request before anything is sent.
    std::string publicKeyText;
    if (plan.publicKeyAnswer) {
      CryptoPP::RSA::PublicKey publicKey;
      if (GenerateRsaKeyPair(privateKey, publicKey)) publicKeyText = KeyToBase64(publicKey);
    }
    const boost::shared_ptr<CVeloCURL> client = PrepareAttempt(plan, url, credentials, publicKeyText);
    CVeloCURL& curl = *client;
    const boost::shared_ptr<CPropertyDataBase> options = job.GetOptions();
    // Read once so that the reader and SendAttempt use the same pair within an attempt. The shared
    // arrays also keep the bytes alive while plain pointers to them are passed on.
    const MetaKeys meta{options->GetMetaKey(), options->GetMetaIv()};
    const std::unique_ptr<CResponseData> response = MakeAnswerReader(plan, privateKey, meta);
    // The client gets plain pointers to the reader, which therefore has to live until the send is
    // over. A session's client outlasts the reader, so every pass must attach the new one before
    // sending.
    curl.SetHeaderData(response.get());
    curl.SetWriteCallback(response.get(), &WriteBodyToText);
    // A session's client keeps the hook it was given for its next requests.
    if (plan.stopRequested) curl.stopRequested = plan.stopRequested;

    // Step 9.
    answer.transportResult = SendAttempt(plan, curl, *response, publicKeyText, meta);
    if (answer.transportResult != CURLE_OK) {
      // A quiet failure returns with the error record untouched; only answer.transportResult tells
      // the caller what happened.
      if (plan.quietTransportFailure && plan.quietTransportFailure()) return false;
      FailTransport(plan, curl, *response, url, answer.transportResult, error);
      return false;
    }

    // Step 10.
    answer.status = response->GetStatusCode();
    const bool ok = response->IsStatusOk();
    // A 2xx body is read in the answer's form; an error page is not
    // encrypted, so it is kept as sent.
    answer.text = ok ? response->GetBodyUtf8() : std::move(response->bodyText);
    // The raw text is not needed again: a large answer is held once.
    std::string().swap(response->bodyText);
    // Logged before the redirect decision, so each answered hop leaves its own entry. An attempt
    // that failed in transport has returned above and leaves none.
    if (plan.logExchange)
      job.GetJobLog().Http([&] {
        return LogName(plan) + L"\r\n\r\n" + curl.GetRequestText() + L"\r\n" + response->GetHeaderText() +
               RecordedText(plan, AnswerTextForLog(answer.text));
      });

    // Step 11.
    if (!ok) {
      // The target is compared with the URL as asked and with the one the client really used,
      // because plan.port can make the two differ.
      const std::wstring target = curl.GetRedirectUrl();
      std::wstring refusal;
      if (FollowRedirect(plan, target, target == url || target == EffectiveUrl(curl), answer, url, credentials,
                         refusal))
        continue;
      FailStatus(plan, answer, url, target, refusal, RecordedText(plan, answer.Body()), error);
      return false;
    }

    // Steps 12 and 13.
    // An answer counts as parsed when it holds a code tag and no value past
    // the bound of a tag: such an answer is the server's fault as a whole.
    std::wstring tooLong;
    // The code is read only from an answer that passes all these tests. An overlong tag value
    // leaves parsed false even when a code tag is there, and codeError then carries the reason to
    // FillScriptError.
    answer.parsed = ParseAnswerTags(answer.tags, answer.text, &tooLong) && tooLong.empty() &&
                    (answer.tags.count(L"file_code") > 0 || answer.tags.count(L"file_customerrorcode") > 0);
    if (!tooLong.empty()) answer.codeError = tooLong;
    if (answer.parsed) answer.codeRead = GetAnswerCode(answer.tags, answer.code, answer.codeError);
    return true;
  }
}

boost::shared_ptr<CVeloCURL> CTransferRequest::PrepareAttempt(const TransferRequestPlan& plan, const std::wstring& url,
                                                              bool credentials, const std::string& publicKeyText) {
  const boost::shared_ptr<CPropertyDataBase> options = job.GetOptions();
  // Step 1: a new client per attempt, or the session's, reset.
  boost::shared_ptr<CVeloCURL> client = sessionClient;
  // Both kinds of client go through the whole set-up below, so a reused one gets its URL, headers
  // and fields anew for each attempt.
  if (client) {
    client->Reset();
  } else {
    client = boost::make_shared<CVeloCURL>(options->browserInfo, options->connectTimeoutSecond,
                                           options->socketTimeoutSecond, options->useProxy, options->proxyUserID,
                                           options->proxyPassword, true);
  }
  CVeloCURL& curl = *client;
  curl.proxyUrlProvider = job.GetProxyLookup();
  curl.formFields.charset = options->charset;

  // Steps 2 to 5.
  curl.SetUrl(false, url, plan.port);
  curl.SetOrigin(options->origin);
  curl.SetReferer(options->referer);
  curl.SetUserAgent(options->userAgent);
  if (credentials) curl.SetCookie(options->cookie, options->JSessionId);
  curl.receiveBufferSize = kTransferReceiveBufferSize;
  curl.AddNoProxyHosts(options->whiteList);
  curl.AddHeader(L"Accept", TRANSFER_ACCEPT_TYPES);
  curl.AddHeader(L"Cache-Control", L"no-cache");
  if (credentials) curl.AddHeaders(options->GetCustomHeaderMap());
  curl.SetLocalInterface(plan.adapterAddress);

  // Step 6.
  if (plan.writeFields)
    plan.writeFields(curl, publicKeyText, credentials);
  else
    WriteStandardFields(plan, *options, curl, publicKeyText, credentials);
  // Runs last so that it can replace settings made above. Send attaches the reader's callbacks,
  // and the plan's stop hook if there is one, only afterwards, so those win over anything set
  // here.
  if (plan.prepare) plan.prepare(curl);
  return client;
}

void CTransferRequest::WriteStandardFields(const TransferRequestPlan& plan, const CPropertyDataBase& options,
                                           CVeloCURL& curl, const std::string& publicKeyText, bool credentials) {
  curl.AddFormField(false, L"_action", plan.action);
  // sendVelotra has no effect on its own: without sendProduct neither field is written.
  if (plan.sendProduct) {
    if (plan.sendVelotra) curl.AddFormField(false, L"_velotra", L"MultiSessionUpload");
    curl.AddFormFieldA(L"_product", options.transferName, false);
  }
  curl.AddFormFieldA(L"_transferId", options.transferId, false);
  for (const auto& [fieldName, value] : plan.fields) {
    // Only this field depends on the credentials; the request's other fields go to every URL that
    // is followed.
    if (!credentials && fieldName == L"_cookie") continue;
    curl.AddFormField(false, fieldName, value);
  }
  // An empty key text is written here too, but never leaves: SendAttempt refuses the request
  // first.
  if (plan.publicKeyAnswer) curl.AddFormFieldA(L"_public", publicKeyText, false);
  if (plan.sendPostData) curl.AddFormFields(options.GetPostDataMap(), false);
}

std::unique_ptr<CResponseData> CTransferRequest::MakeAnswerReader(const TransferRequestPlan& plan,
                                                                  const CryptoPP::RSA::PrivateKey& privateKey,
                                                                  const MetaKeys& meta) {
  const boost::shared_ptr<CPropertyDataBase> options = job.GetOptions();
  // Step 7: the meta pair once getServerInfo stored it, else the options'
  // own.
  const bool haveMeta = meta.Have();
  // A key without its IV, or the reverse, counts as no meta pair, so halves of two pairs are never
  // mixed. A public-key answer uses neither pair and ignores isEncryptMetaData.
  std::unique_ptr<CResponseData> response;
  if (plan.publicKeyAnswer)
    response = std::make_unique<CResponseData>(options->charset, true, true, privateKey);
  else
    response = std::make_unique<CResponseData>(options->charset, options->isEncryptMetaData,
                                               haveMeta ? meta.key.get() : options->fileKey,
                                               haveMeta ? meta.iv.get() : options->fileIv);
  response->maxBufferedBody = plan.maxAnswerBytes;
  return response;
}

// Returns kFieldEncryptionFailed in the same int as libcurl's results, so Send handles a missing
// key pair like any transport failure. A cut error page becomes CURLE_OK, which lets Send go on to
// its status and a possible redirect.
int CTransferRequest::SendAttempt(const TransferRequestPlan& plan, CVeloCURL& curl, const CResponseData& response,
                                  const std::string& publicKeyText, const MetaKeys& meta) {
  // No key pair: the answer could not be read.
  if (plan.publicKeyAnswer && publicKeyText.empty()) return kFieldEncryptionFailed;
  const boost::shared_ptr<CPropertyDataBase> options = job.GetOptions();
  // Step 8: the meta pair preferred when both exist.
  const int result = curl.SendRequest(plan.encryptWithMetaKeyOnly ? meta.Have() : options->isEncryptMetaData,
                                      options->fileKey, options->fileIv, meta.key.get(), meta.iv.get());
  // An error page cut after its start is still the server's answer.
  if (result == CURLE_WRITE_ERROR && response.errorBodyCut) return CURLE_OK;
  return result;
}

// When the answer passed its size limit, libcurl's own text would not name the cause, so the limit
// is named instead: with the default, "the answer is larger than 1048576 bytes". The record's code
// remains the transport result in both cases.
void CTransferRequest::FailTransport(const TransferRequestPlan& plan, CVeloCURL& curl, const CResponseData& response,
                                     const std::wstring& url, int result, TransferErrorInfo& error) {
  const std::wstring& name = RequestName(plan);
  const std::wstring text = response.bodyCapReached
                                ? L"the answer is larger than " + std::to_wstring(plan.maxAnswerBytes) + L" bytes"
                                : GetCurlErrorText(result);
  const std::wstring subject = plan.transportFailureSubject ? plan.transportFailureSubject(curl.GetUrl())
                               : plan.logPath.empty()       ? name + L"\t" + curl.GetUrl()
                                                            : plan.logPath;
  job.GetJobLog().Basic([&] { return subject + L"\t" + text + plan.transportFailureSeparator + name + L" Failed\r\n"; });
  error.SetType(L"Curl");
  error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_HTTP_CONNECT_INFO_FAIL"));
  error.SetCode(result);
  error.SetMessage(text);
  error.SetDetail(text);
  error.SetUrl(url);
  error.SetStep(name);
}

bool CTransferRequest::FollowRedirect(const TransferRequestPlan& plan, const std::wstring& target, bool self,
                                      TransferAnswer& answer, std::wstring& url, bool& credentials,
                                      std::wstring& refusal) {
  // Leaves refusal empty: with no target or no redirects left, FailStatus shows the server's
  // answer as the message instead of a reason.
  if (target.empty() || !MayFollowRedirect(answer.redirects, self)) return false;
  // The first URL goes in beside the current one, so a hop is judged against the request's origin
  // as well as the last host.
  const RedirectDecision decision = DecideRedirect(plan.url, url, target);
  if (!decision.follow) {
    refusal = decision.refusal;
    return false;
  }
  // State changes only once the redirect is accepted. After a false return, url still names the
  // attempt that was answered, which FailStatus records. The credentials flag is replaced, not
  // combined with its old value, so each decision settles it afresh.
  ++answer.redirects;
  credentials = decision.credentials;
  url = target;
  return true;
}

void CTransferRequest::FailStatus(const TransferRequestPlan& plan, const TransferAnswer& answer,
                                  const std::wstring& url, const std::wstring& target, const std::wstring& refusal,
                                  const std::wstring& maskedBody, TransferErrorInfo& error) {
  const std::wstring& name = RequestName(plan);
  const CJobLog& log = job.GetJobLog();
  log.Basic([&] {
    const std::wstring path = plan.logPath.empty() ? std::wstring() : plan.logPath + L"\t";
    return (boost::wformat(L"%ls\t%ls\t%ls HttpStatusCode : %dHttp error\r\n") % name % url % path % answer.status)
        .str();
  });
  if (!refusal.empty()) log.Basic([&] { return name + L"\t" + refusal + L"\t" + target + L"\r\n"; });
  error.SetType(plan.errorCategory);
  error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_SEND_INFO_FAIL"));
  error.SetCode(answer.status);
  // A refused redirect puts its reason in the message, while the server's masked answer stays
  // available in the detail.
  error.SetMessage(refusal.empty() ? maskedBody : refusal);
  error.SetDetail(maskedBody);
  error.SetUrl(url);
  error.SetStep(name);
}

bool CTransferRequest::MayFollowRedirect(int redirects, bool selfRedirect) {
  // The count covers all redirects, not just those to the same URL. After A to B to C, a redirect
  // from C to C is refused (2 >= 2), while one to D is still allowed, until five have been
  // followed.
  return redirects < kMaxRedirects && !(redirects >= kSelfRedirectFollows && selfRedirect);
}

int32_t CTransferRequest::AddCodeBase(int32_t base, int code) {
  // Added in 64 bits because the 32-bit sum could overflow, which is undefined for signed
  // integers. Base 30000 with code 2147483647 gives 2147513647, which is returned as 2147483647.
  const int64_t sum = static_cast<int64_t>(base) + code;
  if (sum > INT32_MAX) return INT32_MAX;
  if (sum < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(sum);
}

// Meant for an answer Send returned true for. The step and log lines use plan.action, so
// plan.requestName does not show here. The caller chooses category and code, for instance a code
// from AddCodeBase.
void CTransferRequest::FillScriptError(const TransferRequestPlan& plan, const TransferAnswer& answer,
                                       TransferErrorInfo& error, const std::wstring& category, int32_t code) {
  const std::wstring maskedBody = RecordedText(plan, answer.Body());
  const std::wstring subject = plan.logPath.empty() ? answer.url : plan.logPath;
  const CJobLog& log = job.GetJobLog();
  log.Basic([&] { return plan.action + L"\t" + subject + L"\t Server script error\r\n"; });
  if (!answer.codeError.empty()) log.Basic([&] { return plan.action + L"\t" + answer.codeError + L"\r\n"; });
  error.SetType(category);
  error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_SERVER_SCRIPT_ERROR"));
  error.SetCode(code);
  error.SetMessage(maskedBody);
  error.SetDetail(maskedBody);
  error.SetUrl(answer.url);
  error.SetStep(plan.action);
}

std::wstring CTransferRequest::FormatCustomErrorText(const std::wstring& action, int code, const AnswerTagMap& tags) {
  // The nine placeholders take the nine arguments strictly in order, and boost::format throws when
  // the numbers differ, so a new line needs both its tabs and its value.
  return (boost::wformat(L"%ls\n\n file_code\t\t\t: %ld\n%lsfile_custommsg\t\t\t: %ls\n%lsfile_customdetail\t\t: %ls\n"
                         L"%lsfile_confirm\t\t\t: %ls\n\n%lscustom Error\n") %
          action % static_cast<long>(code) % Tabs20() % GetAnswerTag(tags, L"file_custommsg") % Tabs20() %
          GetAnswerTag(tags, L"file_customdetail") % Tabs20() % GetAnswerTag(tags, L"file_confirm") % Tabs20())
      .str();
}

// Reads answer.code and the tags as they are, so the caller first makes sure that the code was
// read and that IsCustomCode accepts it.
void CTransferRequest::FillCustomError(const TransferRequestPlan& plan, const TransferAnswer& answer,
                                       TransferErrorInfo& error) {
  job.GetJobLog().Basic(
      [&] { return RecordedText(plan, FormatCustomErrorText(plan.action, answer.code, answer.tags)); });
  error.SetType(L"Custom");
  error.SetTitle(GetAnswerTag(answer.tags, L"file_custommsg"));
  error.SetCode(answer.code);
  error.SetMessage(GetAnswerTag(answer.tags, L"file_customdetail"));
  error.SetDetail(RecordedText(plan, answer.Body()));
  error.SetUrl(answer.url);
  error.SetStep(plan.action);
  // The two flags default in opposite directions. Confirm is true unless the server says "false",
  // so an empty text gives true; cancel is true only for "true". Case does not matter for either.
  error.SetFlag1(!boost::iequals(GetAnswerTag(answer.tags, L"file_confirm"), L"false"));
  error.SetFlag2(boost::iequals(GetAnswerTag(answer.tags, L"file_cancel"), L"true"));
}
