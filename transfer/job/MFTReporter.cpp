/*
 * Builds the notices a job sends to its MFT server and hands them to sendCallback; without a
 * server URL in the options nothing is sent. Each sender fills a message, and Report writes its
 * JSON and passes it on. A start notice clears the measured response times and restarts the timer
 * that spaces out progress notices, and a final status ends the status notices. The start and
 * status senders hold their own non-recursive lock while sendCallback runs, so the callback must
 * not call the same sender again on that thread.
 */
#include "transfer/job/MFTReporter.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <cmath>
#include <cwchar>
#include <exception>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloTransferLog.h"
#include "transfer/job/SpeedCheck.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/job/TransferProgress.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferFileInfo.h"

namespace {

using Lock = boost::lock_guard<boost::mutex>;

int32_t StatusAction(int status) {
  switch (status) {
    case CMFTTransferStatusInfo::kComplete:
      return MFT_ACTION_TRANSFER_COMPLETE;
    case CMFTTransferStatusInfo::kCancel:
      return MFT_ACTION_TRANSFER_CANCEL;
    case CMFTTransferStatusInfo::kPause:
      return MFT_ACTION_TRANSFER_PAUSE;
    case CMFTTransferStatusInfo::kError:
      return MFT_ACTION_TRANSFER_ERROR;
    // A status not listed above goes out under the plain status action.
    default:
      return MFT_ACTION_TRANSFER_STATUS;
  }
}

// Rounded percent of done in total; 100 only for a completed job.
int32_t Percent(uint64_t done, uint64_t total, int32_t action) {
  // Avoids dividing by zero. A job with no bytes therefore reports 0 even when it completes.
  if (done == 0 || total == 0) return 0;
  int32_t percent =
      static_cast<int32_t>(static_cast<double>(done) / static_cast<double>(total) * 100.0 + 0.5);
  // The cap covers a done count above total. The next step holds back a rounded 100: 999 of 1,000
  // bytes gives 99.9, rounds to 100 and is sent as 99 until the action is complete.
  if (percent > 100) percent = 100;
  if (percent == 100 && action != MFT_ACTION_TRANSFER_COMPLETE) percent = 99;
  return percent;
}

}  // namespace

// Reads one instant as both UTC and local time and takes the difference in whole hours: 09:00 UTC
// against 18:00 local gives "GMT+09:00". The result is empty when the C library cannot convert the
// time or Boost rejects the date.
std::optional<std::wstring> MakeMFTGmtText(std::time_t now) {
  std::tm utc{};
  std::tm local{};
  if (gmtime_r(&now, &utc) == nullptr || localtime_r(&now, &local) == nullptr) return std::nullopt;
  try {
    const boost::posix_time::ptime utcTime = boost::posix_time::ptime_from_tm(utc);
    const boost::posix_time::ptime localTime = boost::posix_time::ptime_from_tm(local);
    const int64_t hours = (localTime - utcTime).total_microseconds() / 3600000000LL;
    wchar_t text[32];
    std::swprintf(text, sizeof(text) / sizeof(text[0]), L"GMT+%02d:00", static_cast<int>(hours));
    return std::wstring(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

CMFTReporter::CMFTReporter(boost::shared_ptr<CPropertyDataBase> options, bool isUpload)
    : isUpload(isUpload), options(std::move(options)) {}

CMFTReporter::~CMFTReporter() { sendCallback.clear(); }

bool CMFTReporter::HasMftServer() const { return options && !options->MFTServerURL.empty(); }

// A localClock that is set replaces the system time, and the spacing of progress notices follows
// it.
boost::posix_time::ptime CMFTReporter::LocalNow() const {
  return localClock ? localClock() : boost::posix_time::microsec_clock::local_time();
}

boost::posix_time::ptime CMFTReporter::UtcNow() const {
  return utcClock ? utcClock() : boost::posix_time::microsec_clock::universal_time();
}

std::wstring CMFTReporter::GmtTextNow() const {
  if (auto text = MakeMFTGmtText(std::time(nullptr))) return *text;
  CVeloTransferLog(false, options).Write(16, 1, L"CMFTReporter\tGMT\tUTC conversion failed, GMT+00:00 sent\r\n");
  return L"GMT+00:00";
}

void CMFTReporter::SendStartTransferInfo(bool upload, int securityMode, const std::wstring& serverHost,
                                         const std::wstring& serverId, const std::wstring& serverGroupId) {
  // Held until the notice is sent, so two starts cannot mix their resets and messages.
  Lock start(startLock);
  if (!HasMftServer()) return;
  {
    // Response times last for one start, so each server is measured afresh after it. The inner
    // block frees the lock before the message is built and sent.
    Lock times(responseTimesLock);
    serverResponseTimes.clear();
  }
  // Counts the start as a progress notice: the first real one goes out no sooner than mtInterval
  // after it.
  RestartProgressTimer();
  auto message = boost::make_shared<CMFTStartTransferInfo>();
  message->action = MFT_ACTION_START_TRANSFER;
  message->transferId = options->GetTransferId();
  message->product = options->product;
  message->userId = options->userId;
  message->isUpload = upload;
  message->isSecurity = securityMode == 1;
  message->isHighSpeedMode = options->isHighSpeed;
  message->ipAddress = GetLocalIpAddress();
  message->macAddress = GetMacAddress();
  message->browserVersion = Utf8ToWide(options->browserInfo);
  message->gmt = GmtTextNow();
  message->serverHost = serverHost;
  message->serverId = serverId;
  message->serverGroupId = serverGroupId;
  message->startTime = options->firstTransferTime;
  message->extraData = options->paramMap;
  Report(message);
}

void CMFTReporter::RestartProgressTimer() {
  Lock lock(progressTimeLock);
  lastProgressTime = LocalNow();
}

void CMFTReporter::SendTransferStatusInfo(int status, const CTransferProgress* progress,
                                          const std::wstring& serverHost, const std::wstring& serverId,
                                          const std::wstring& serverGroupId, TransferErrorInfo error) {
  // Covers the whole call, so the final check and the setting of the flag act as one step and two
  // threads cannot both send a final status.
  Lock statusGuard(statusLock);
  // HasMftServer also proves options is not null, which the code below relies on. After a final
  // status, later calls end here, whether they bring progress or another final status.
  if (!HasMftServer() || IsFinalReported()) return;
  int32_t action = MFT_ACTION_TRANSFER_STATUS;
  if (status == CMFTTransferStatusInfo::kTransferring) {
    Lock lock(progressTimeLock);
    const auto now = LocalNow();
    // With mtInterval at 5000, a progress call 3000 ms after the last notice is dropped, not
    // queued. A timer that was never started holds a special value and does not hold the notice
    // back.
    if (!lastProgressTime.is_special() && (now - lastProgressTime).total_milliseconds() < options->mtInterval)
      return;
    if (IsSending()) return;
  } else {
    // Any status but kTransferring counts as final and skips the interval test, so an end is
    // reported however soon it follows a progress notice.
    SetFinalReported();
    action = StatusAction(status);
  }
  SetSending(true);
  auto message = boost::make_shared<CMFTTransferStatusInfo>(isUpload);
  message->action = action;
  message->transferStatus = status;
  message->transferId = options->GetTransferId();
  if (progress) {
    const uint64_t done = progress->GetTransferredBytes();
    const uint64_t total = progress->GetTotalBytes();
    // The shown speed, read without taking a sample: the job samples its
    // own speed, and a report must not shift the samples it is based on.
    message->transferSpeed =
        static_cast<int32_t>(progress->GetCurrentSpeed(done, options->limitRate, false, 0));
    message->transferBytes = done;
    message->totalBytes = total;
    message->transferPercent = Percent(done, total, action);
    message->transferringFileCount = progress->GetTransferringFileCount();
    if (progress->GetManager()) message->totalFileCount = progress->GetManager()->GetTotalFileCount();
  }
  message->serverId = serverId;
  message->serverHost = serverHost;
  message->serverGroupId = serverGroupId;
  // An error passed along with another status is ignored.
  if (status == CMFTTransferStatusInfo::kError) {
    message->errorType = error.type;
    message->errorCode = error.code;
    message->errorMessage = error.message;
  }
  if (status != CMFTTransferStatusInfo::kTransferring) {
    // One reading serves both the transfer time and the end time, so the two agree.
    const auto now = UtcNow();
    message->SetTransferTime(options->firstTransferTime, now);
    message->endTime = now;
  }
  Report(message);
  // Restarts after Report returns, so the interval runs from the end of a slow send. The lock
  // taken for the interval test is already free here; holding it would deadlock, as
  // RestartProgressTimer takes it too.
  if (status == CMFTTransferStatusInfo::kTransferring) RestartProgressTimer();
  SetSending(false);
}

void CMFTReporter::SendServerInfo(const boost::shared_ptr<CTransferFileInfo>& fileInfo,
                                  const std::wstring& serverHost, const std::wstring& serverId,
                                  const std::wstring& serverGroupId, const std::wstring& serverLatitude,
                                  const std::wstring& serverLongitude, bool packetProbe,
                                  ProbeCallback probeCallback) {
  if (!HasMftServer() || !fileInfo) return;
  // Must come before SetServerId, or the ids would always match and nothing would be sent. A file
  // is reported again only when its server changes.
  if (fileInfo->GetServerId() == serverId) return;
  // An empty value leaves what the file already has.
  if (!serverHost.empty()) fileInfo->SetServerHost(serverHost);
  if (!serverId.empty()) fileInfo->SetServerId(serverId);
  if (!serverGroupId.empty()) fileInfo->SetServerGroupId(serverGroupId);
  if (!serverLatitude.empty()) fileInfo->SetServerLatitude(serverLatitude);
  if (!serverLongitude.empty()) fileInfo->SetServerLongitude(serverLongitude);
  // The file's server fields are kept up to date even when these notices are switched off.
  if (!options->reportServerInfo) return;
  auto message = boost::make_shared<CMFTServerInfo>();
  message->action = MFT_ACTION_TRANSFER_SERVER_INFO;
  message->transferId = options->GetTransferId();
  message->fileInfo = fileInfo;
  message->serverResponseTime = std::to_wstring(ResponseTime(fileInfo, serverId, packetProbe, probeCallback));
  Report(message);
}

int32_t CMFTReporter::ResponseTime(const boost::shared_ptr<CTransferFileInfo>& fileInfo,
                                   const std::wstring& serverId, bool packetProbe,
                                   const ProbeCallback& probeCallback) {
  // Stays locked during the probe, so a second file on the same server waits and then reads the
  // stored time instead of probing as well. Lookups for other servers and the reset in
  // SendStartTransferInfo wait too.
  Lock times(responseTimesLock);
  const auto found = serverResponseTimes.find(serverId);
  if (found != serverResponseTimes.end()) return found->second;
  CSpeedCheck probe(options, fileInfo, packetProbe);
  probe.proxyLookupCallback = probeCallback;
  int responseTime = 0;
  // A failed probe reports 0, and the server is not probed again in this
  // start: its files are reported without delay.
  probe.CheckFastSpeed(responseTime);
  serverResponseTimes[serverId] = responseTime;
  return responseTime;
}

bool CMFTReporter::Report(const boost::shared_ptr<CMFTTransferInfo>& message) {
  // Having no callback counts as success. Senders must fill every field before calling Report,
  // because the JSON is written here, just before the hand-over.
  if (!sendCallback) return true;
  message->WriteJson();
  return sendCallback(message);
}

void CMFTReporter::SetSending(bool value) {
  Lock lock(sendingLock);
  sending = value;
}

// The flag has its own lock, so reading it need not wait for statusLock, which is held through a
// whole send.
bool CMFTReporter::IsSending() const {
  Lock lock(sendingLock);
  return sending;
}

// SendTransferStatusInfo calls this before it sends, with statusLock held.
void CMFTReporter::SetFinalReported() {
  Lock lock(finalLock);
  finalReported = true;
}

bool CMFTReporter::IsFinalReported() const {
  Lock lock(finalLock);
  return finalReported;
}
