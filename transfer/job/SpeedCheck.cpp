// CSpeedCheck: construction, the measurement, sampling and averaging, and
// what every request of the check shares (set-up, redirect rule, logging).
#include "transfer/job/SpeedCheck.h"

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include <algorithm>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "request/Redaction.h"
#include "request/RedirectPolicy.h"
#include "request/ResponseData.h"
#include "request/UrlBuilder.h"
#include "transfer/job/EffectiveUrl.h"
#include "transfer/job/JobThread.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/FileInfo.h"

namespace {

// From this many follows on, a redirect back to the URL just asked ends the
// request: the server keeps answering with itself.
constexpr int kSelfRedirectFollows = 2;

// The steady clock keeps elapsed times right when the system time is changed during a measurement.
int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

bool SpeedProbeContext::IsTimeUp() const { return ElapsedMs(startTime) >= timeLimit; }

void SpeedProbeContext::AddTransferBytes(uint64_t count) {
  if (owner != nullptr) owner->AddTransferBytes(count);
}

// Averages the samples left after the lowest excludePercent of them is dropped. The count to drop
// is rounded down: 10 samples at 25 percent give 250 / 100 = 2, so the upper 8 are averaged. The
// caller's vector is sorted in place and loses its time order.
uint64_t AverageUpperSamples(std::vector<uint64_t>& samples, int excludePercent) {
  if (samples.empty()) return 0;
  const uint64_t percent = excludePercent > 0 ? static_cast<uint64_t>(excludePercent) : 0;
  const uint64_t skip = samples.size() * percent / 100;
  // At 100 percent or more nothing is left to average; returning here also keeps the divisor below
  // from being 0.
  if (skip >= samples.size()) return 0;
  std::sort(samples.begin(), samples.end());
  uint64_t sum = 0;
  for (size_t i = static_cast<size_t>(skip); i < samples.size(); ++i) sum += samples[i];
  return sum / (samples.size() - skip);
}

// Takes the percentage off in whole bytes: 1000 at 15 percent loses 150 and gives 850. From 100
// percent on the result is 0, as the subtraction would otherwise wrap.
uint64_t DiscountSpeed(uint64_t bytesPerSecond, int discountPercent) {
  // A negative percent would wrap to a huge unsigned product; it discounts
  // nothing.
  const uint64_t percent = discountPercent > 0 ? static_cast<uint64_t>(discountPercent) : 0;
  const uint64_t cut = bytesPerSecond * percent / 100;
  return cut >= bytesPerSecond ? 0 : bytesPerSecond - cut;
}

std::wstring AppendStreamRange(const std::wstring& url, int64_t start, int64_t end) {
  std::wstring result = url;
  if (result.find(L'?') == std::wstring::npos) result += L"?";
  return result + MakeSliceRangeQuery(start, end, 0, result, false);
}

CSpeedCheck::CSpeedCheck(boost::shared_ptr<CPropertyDataBase> options)
    : CSpeedCheck(std::move(options), boost::shared_ptr<CFileInfo>(), true) {}

// Members are initialised in the order the class declares them, not in the order of this list. The
// log takes the same parameter that the options member moves from, so log has to be declared ahead
// of options.
CSpeedCheck::CSpeedCheck(boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfo> fileInfo,
                         bool packet)
    : packet(packet),
      log(boost::make_shared<CVeloLog>(false, options)),
      options(std::move(options)),
      fileInfo(std::move(fileInfo)) {
  // Read through this->, because the parameter of the same name has been moved from by now.
  if (this->options->multiAdapter) localAddresses = AdapterAddressSet(GetLocalIpAddressList());
}

CSpeedCheck::~CSpeedCheck() {
  // Every measurement joins its threads before it returns; joining here too
  // keeps that promise if one ever left early.
  for (const auto& thread : probeThreads) JoinJobThread(thread);
  proxyLookupCallback = nullptr;
}

// Measures in two phases: the sessions run side by side and feed AddTransferBytes, then, once all
// are joined, a single fast probe supplies the response time without competing with them. Returns
// false when no speed above 0 came out; the two rates are written by then, but the response time
// is not yet shared out.
bool CSpeedCheck::CheckSpeed(int sessionCount, int interval, double& mbytePerSecond, double& mbitePerSecond,
                             int& responseTime, int exclude, int discountPercent) {
  const int sessions = sessionCount > 0 ? sessionCount : 1;
  const auto start = std::chrono::steady_clock::now();
  {
    // Set before the first session starts, since AddTransferBytes reads the interval and the last
    // sample time from the session threads.
    boost::lock_guard<boost::mutex> lock(throughputMutex);
    sampleInterval = interval;
    excludePercent = exclude;
    lastSampleTime = start;
  }

  for (int index = 0; index < sessions; ++index) {
    // The index is captured by value because the loop moves on while the thread runs.
    auto thread = StartJobThread([this, index] {
      if (packet)
        CheckSpeedFromPacket(index);
      else
        checkSpeedFromFile(index);
    });
    // A session that cannot be started is skipped: the others measure.
    if (thread) probeThreads.push_back(thread);
  }
  for (const auto& thread : probeThreads) JoinJobThread(thread);
  probeThreads.clear();

  if (packet)
    CheckFastSpeedFromPacket(responseTime);
  else
    CheckFastSpeedFromFile(responseTime);

  uint64_t speed = GetAverageSpeed();
  // No usable samples, for example because the transfer ended within one interval: fall back to
  // all bytes over the whole time since the start, fast probe included. 3,000,000 bytes in 1,500
  // ms give 2,000,000 per second.
  if (speed == 0) {
    const int64_t elapsed = ElapsedMs(start);
    if (elapsed > 0) speed = static_cast<uint64_t>(static_cast<double>(GetTotalBytes()) / (elapsed / 1000.0));
  }
  speed = DiscountSpeed(speed, discountPercent);
  // Both units build on 1024: 10,485,760 bytes per second become 10 and 80.
  mbytePerSecond = static_cast<double>(speed) / 1024 / 1024;
  mbitePerSecond = mbytePerSecond * 8;
  if (!(mbitePerSecond > 0)) return false;
  // The fast probe's time shared out over the sessions that measured; with
  // none, the fast probe's own time stands.
  const int count = GetResponseCount();
  if (count > 0) responseTime = static_cast<int>(static_cast<double>(responseTime) / count);
  return true;
}

bool CSpeedCheck::CheckFastSpeed(int& responseTime) {
  return packet ? CheckFastSpeedFromPacket(responseTime) : CheckFastSpeedFromFile(responseTime);
}

// Called by concurrent sessions, so total, sample marks and samples change together under one
// lock. A sample is made only when more than one interval has passed since the last: with an
// interval of 200, 500,000 bytes over 250 ms are stored as 2,000,000 per second. Bytes arriving
// after the last sample count in the total alone.
void CSpeedCheck::AddTransferBytes(uint64_t count) {
  boost::lock_guard<boost::mutex> lock(throughputMutex);
  totalBytes += count;
  const auto now = std::chrono::steady_clock::now();
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastSampleTime).count();
  // The second test guards the division below when the interval is 0 or negative.
  if (elapsed <= sampleInterval || elapsed <= 0) return;
  const auto rate = static_cast<uint64_t>(static_cast<double>(totalBytes - lastSampleBytes) *
                                          (1000.0 / static_cast<double>(elapsed)));
  lastSampleTime = now;
  lastSampleBytes = totalBytes;
  samples.push_back(rate);
  if (log->IsOn(CVeloLog::kBasic))
    log->Write(CVeloLog::kBasic, CVeloLog::kStamp,
               L"CSpeedCheck\tTransfer Speed : " + std::to_wstring(static_cast<long long>(rate)) + L"\r\n");
}

uint64_t CSpeedCheck::GetTotalBytes() {
  boost::lock_guard<boost::mutex> lock(throughputMutex);
  return totalBytes;
}

// Sorting the samples in place under the lock does no harm to later calls, since each sample is a
// finished rate that does not depend on its neighbours.
uint64_t CSpeedCheck::GetAverageSpeed() {
  boost::lock_guard<boost::mutex> lock(throughputMutex);
  return AverageUpperSamples(samples, excludePercent);
}

void CSpeedCheck::AddResponseTime(int ms) {
  boost::lock_guard<boost::mutex> lock(responseMutex);
  responseTimeSum += ms;
}

void CSpeedCheck::IncrementResponseCount() {
  boost::lock_guard<boost::mutex> lock(responseMutex);
  ++responseCount;
}

int CSpeedCheck::GetResponseCount() {
  boost::lock_guard<boost::mutex> lock(responseMutex);
  return responseCount;
}

// A failure sticks: once the flag is false, a later true from another session cannot bring it
// back.
void CSpeedCheck::SetSuccess(bool value) {
  boost::unique_lock<boost::shared_mutex> lock(successMutex);
  if (success) success = value;
}

bool CSpeedCheck::IsSuccess() {
  boost::shared_lock<boost::shared_mutex> lock(successMutex);
  return success;
}

// Builds a request set up for its kind; credentials decides whether the cookie and the custom
// headers go along, so a redirect that lost them must pass false here.
std::unique_ptr<CVeloCURL> CSpeedCheck::NewRequest(RequestKind kind, const std::wstring& url,
                                                   const std::wstring& address, bool credentials) {
  auto client = std::make_unique<CVeloCURL>(options->browserInfo, options->connectTimeoutSecond,
                                            options->socketTimeoutSecond, options->useProxy, options->proxyUserID,
                                            options->proxyPassword, true);
  const bool virtualTest = kind == RequestKind::kVirtual || kind == RequestKind::kVirtualSlice;
  // The virtual kinds skip this overall limit and keep just the connect and socket timeouts given
  // above.
  if (!virtualTest) client->SetTimeout(options->speedCheckTimeout);
  client->proxyUrlProvider = proxyLookupCallback;
  client->formFields.charset = options->charset;
  client->SetUrl(false, url, L"");
  client->SetOrigin(options->origin);
  client->SetReferer(options->referer);
  client->SetUserAgent(options->userAgent);
  if (credentials) client->SetCookie(options->cookie, options->JSessionId);
  client->AddNoProxyHosts(options->whiteList);
  if (kind != RequestKind::kFast) client->receiveBufferSize = kTransferReceiveBufferSize;
  if (kind == RequestKind::kProbe) client->SetLocalInterface(address);
  // The download probes ask for data, not a page: no "Accept" there.
  const bool accept = (kind == RequestKind::kProbe || kind == RequestKind::kFast) ? packet
                                                                                  : kind != RequestKind::kVirtualSlice;
  if (accept) client->AddHeader(L"Accept", TRANSFER_ACCEPT_TYPES);
  if (kind != RequestKind::kVirtualSlice) client->AddHeader(L"Cache-Control", L"no-cache");
  if (credentials) client->AddHeaders(options->GetCustomHeaderMap());
  return client;
}

// Decides what follows an answer. The state changes only on kFollow, so after the other two
// results it still describes the request just made; kByStatus leaves the answer to be judged by
// its status code.
CSpeedCheck::RedirectStep CSpeedCheck::NextRedirect(RedirectState& state, const Attempt& attempt) {
  const std::wstring& target = attempt.redirectUrl;
  if (target.empty()) return RedirectStep::kByStatus;
  const bool self = target == state.url || (!attempt.effectiveUrl.empty() && target == attempt.effectiveUrl);
  // The count covers follows of every kind: a server that redirects to itself from the start is
  // followed twice and stopped at the third answer, while one doing so after two ordinary hops is
  // stopped at once.
  if (self && state.follows >= kSelfRedirectFollows) return RedirectStep::kStop;
  if (state.follows >= kMaxRedirects) return RedirectStep::kByStatus;
  // Where the common rule refuses the target (another scheme than http(s),
  // https to http), the answer stands as it is.
  const RedirectDecision decision = DecideRedirect(state.firstUrl, state.url, target);
  if (!decision.follow) return RedirectStep::kByStatus;
  ++state.follows;
  state.url = target;
  // Credentials can only be lost along the chain: once one hop drops them, no later hop gets them
  // back, even if it leads to the first address again.
  state.credentials = state.credentials && decision.credentials;
  return RedirectStep::kFollow;
}

// Copies out what the redirect rule and the callers need, so that an Attempt can be judged without
// the client. The body of an answer that is not OK is taken from its raw text, read as UTF-8.
void CSpeedCheck::ReadAttempt(CVeloCURL& client, CResponseData& answer, int result, Attempt& attempt) {
  attempt.result = result;
  attempt.status = answer.GetStatusCode();
  attempt.transferTime = client.GetTransferTimeMs();
  attempt.body = answer.IsStatusOk() ? answer.GetBody() : Utf8ToWide(answer.bodyText);
  attempt.redirectUrl = client.GetRedirectUrl();
  attempt.effectiveUrl = EffectiveUrl(client);
}

void CSpeedCheck::LogExchange(CVeloCURL& client, CResponseData& answer) {
  // Tested first so that the request, header and body texts are not put together when the level is
  // off.
  if (!log->IsOn(CVeloLog::kHttp)) return;
  log->Write(CVeloLog::kHttp, CVeloLog::kBlock,
             L"SpeedCheck\r\n\r\n" + client.GetRequestText() + L"\r\n" + answer.GetHeaderText() +
                 RedactAnswerText(answer.IsStatusOk() ? answer.GetBody() : Utf8ToWide(answer.bodyText)));
}

void CSpeedCheck::LogLine(const std::wstring& text) {
  if (log->IsOn(CVeloLog::kBasic)) log->Write(CVeloLog::kBasic, CVeloLog::kStamp, text);
}
