#pragma once
// CMFTReporter: turns the events of one job into MFT messages and hands each
// to the send callback its owner installed (the job manager's MFT-report
// callback). Nothing is reported while the job has no MFT server address;
// progress goes out at most once per "mtInterval" milliseconds; after the
// first end state no further status is reported.
//
// A member of each job manager. The send operations may be called from the
// job thread, the status thread and the schedule threads; the callback runs
// on the calling thread inside the lock of the send operation (startLock or
// statusLock), never inside a job-manager lock.
//
// Locks: startLock and statusLock are each held around a whole send; inside
// them progressTimeLock, sendingLock and finalLock are taken briefly, one at
// a time. responseTimesLock is taken alone.
//   startLock: the whole start send.
//   statusLock: the whole status send.
//   progressTimeLock: lastProgressTime inside the status send.
//   sendingLock: sending. finalLock: finalReported.
//   responseTimesLock: serverResponseTimes; held across a probe, so that
//     schedule threads reporting files of one server at once probe it once.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "transfer/job/MFTTransferInfo.h"

class CPropertyDataBase;
class CTransferFileInfo;
class CTransferProgress;
class TransferErrorInfo;

// The time zone text of the MFT start message at the calendar time now:
// "GMT+%02d:00" of the whole hours from UTC to local time, truncated toward
// zero ("GMT+09:00", "GMT+-5:00" west of Greenwich, "GMT+05:00" for +5:30;
// MFT servers read the text in this form). Empty when the C library cannot
// convert the time.
std::optional<std::wstring> MakeMFTGmtText(std::time_t now);

class CMFTReporter {
 public:
  using SendCallback = boost::function<bool(boost::shared_ptr<CMFTTransferInfo>)>;
  // The probe's proxy look-up (the job manager's): proxies for a URL.
  using ProbeCallback = std::function<std::vector<std::wstring>(const std::wstring&)>;
  // A time now; empty for the system clock.
  using Clock = boost::function<boost::posix_time::ptime()>;

  // isUpload: the direction every status message carries.
  CMFTReporter(boost::shared_ptr<CPropertyDataBase> options, bool isUpload);
  ~CMFTReporter();
  CMFTReporter(const CMFTReporter&) = delete;
  CMFTReporter& operator=(const CMFTReporter&) = delete;

  // Installed by the owner before the job runs; never changed while it runs.
  void SetSendCallback(SendCallback callback) { sendCallback = std::move(callback); }
  // The clocks of the progress interval (local time) and of the end and
  // transfer times (UTC); set before the job runs, for tests.
  void SetClock(Clock localNow, Clock utcNow) {
    localClock = std::move(localNow);
    utcClock = std::move(utcNow);
  }

  // The start message; also restarts the progress clock.
  void SendStartTransferInfo(bool isUpload, int securityMode, const std::wstring& serverHost,
                             const std::wstring& serverId, const std::wstring& serverGroupId);
  // A continued job sends no second start message: only the progress clock
  // restarts.
  void RestartProgressTimer();
  // status: 1 transferring, 2 complete, 3 cancel, 4 pause, 5 error.
  // progress may be null (a report without figures); its figures are only
  // read, its speed samples are the job's own.
  void SendTransferStatusInfo(int status, const CTransferProgress* progress, const std::wstring& serverHost,
                              const std::wstring& serverId, const std::wstring& serverGroupId,
                              TransferErrorInfo error);
  // Records the file's transfer server and reports it when its server id
  // changed. The server's response time is measured once per server id
  // after each start message (a fast probe of the file, packetProbe: the
  // upload form, else the download form, through the proxy look-up given)
  // and then taken from the cache.
  void SendServerInfo(const boost::shared_ptr<CTransferFileInfo>& fileInfo, const std::wstring& serverHost,
                      const std::wstring& serverId, const std::wstring& serverGroupId,
                      const std::wstring& serverLatitude, const std::wstring& serverLongitude,
                      bool packetProbe, ProbeCallback probeCallback = {});
  // Writes the message's JSON and calls the callback with it, returning its
  // answer; true without a callback (nothing written).
  bool Report(const boost::shared_ptr<CMFTTransferInfo>& message);

  void SetSending(bool value);
  bool IsSending() const;
  void SetFinalReported();
  bool IsFinalReported() const;

 private:
  bool HasMftServer() const;
  boost::posix_time::ptime LocalNow() const;
  boost::posix_time::ptime UtcNow() const;
  // The GMT text now; "GMT+00:00" with a job-log line when it cannot be made
  // (a start message is still worth sending).
  std::wstring GmtTextNow() const;
  // The cached response time of the server, probing it first when none is.
  int32_t ResponseTime(const boost::shared_ptr<CTransferFileInfo>& fileInfo, const std::wstring& serverId,
                       bool packetProbe, const ProbeCallback& probeCallback);

  const bool isUpload;
  boost::mutex statusLock;
  boost::mutex progressTimeLock;
  const boost::shared_ptr<CPropertyDataBase> options;
  mutable boost::mutex sendingLock;
  bool sending = false;  // sendingLock
  mutable boost::mutex finalLock;
  bool finalReported = false;  // finalLock
  boost::mutex startLock;
  boost::mutex responseTimesLock;
  std::map<std::wstring, int32_t> serverResponseTimes;  // responseTimesLock
  boost::posix_time::ptime lastProgressTime;            // progressTimeLock
  SendCallback sendCallback;                            // set before the job runs
  Clock localClock;                                     // set before the job runs
  Clock utcClock;                                       // set before the job runs
};
