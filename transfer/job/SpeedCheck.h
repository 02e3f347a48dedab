#pragma once
// CSpeedCheck: measures the line between this PC and one transfer server.
//
// Packet mode (upload): n probe sessions post an endless body of filler
// ("_action" "speedCheck") in parallel until their time limit; file mode
// (download): the sessions fetch the file record's test file until theirs.
// Every byte any session moves goes into one total; whichever session's
// callback crosses the sample interval takes an aggregate sample, and the
// speed is the mean of the samples above the excluded lowest share. The
// fast probe (one small request) gives the server's response time.
//
// The same object also runs the virtual-file tests: a miniature upload
// (getServerInfo, getFileInfo, parallel attachFile posts of filler,
// attachFileCompleted) and parallel slice fetches, all asking the server to
// skip its disk ("_disableIO" / "_IsDisableIO"), with the steps' durations.
//
// Use: construct, optionally set proxyLookupCallback, run one measurement,
// destroy. Totals, samples and the success flag are never reset, so one
// object serves one measurement. A measurement blocks the calling thread
// until every thread it started has been joined; no thread outlives it.
//
// Locks: throughputMutex guards the total, the samples and the last-sample
// values; responseMutex the response count and sum; successMutex the
// success flag. None is held while another is taken.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "request/VeloCURL.h"
#include "transfer/job/AdapterAddressSet.h"

class CFileInfo;
class CPropertyDataBase;
class CResponseData;
class CSpeedCheck;
class CVeloLog;

// Stream state of one probe session.
struct SpeedProbeContext {
  std::chrono::steady_clock::time_point startTime{};
  bool started = false;
  bool timedOut = false;
  uint64_t bodySize = 0;
  uint64_t bytesLeft = 0;
  int timeLimit = 0;  // ms
  CSpeedCheck* owner = nullptr;

  void Restart() { startTime = std::chrono::steady_clock::now(); }
  // Whole milliseconds since the start have reached the time limit.
  bool IsTimeUp() const;
  void AddTransferBytes(uint64_t count);
};

// What the virtual upload test measured. A step that failed leaves its own
// and the later durations at zero.
struct VirtualUploadResult {
  bool success = false;
  std::chrono::microseconds serverInfoTime{0};
  std::chrono::microseconds fileInfoTime{0};
  // From just before the first attachFile worker starts to after the last
  // one ended.
  std::chrono::microseconds uploadTime{0};
  std::chrono::microseconds completedTime{0};
};

struct VirtualDownloadResult {
  bool success = false;
  std::chrono::microseconds downloadTime{0};
};

// Read state of one attachFile worker's body.
struct VirtualSliceStream {
  uint64_t sliceSize = 0;
  uint64_t handedOut = 0;
  CSpeedCheck* owner = nullptr;
};

// libcurl callbacks of the probes and the virtual tests.
size_t SpeedPacketReadCallback(char* buffer, size_t size, size_t count, void* context);
size_t SpeedFileWriteCallback(char* data, size_t size, size_t count, void* context);
size_t VirtualSliceReadCallback(char* buffer, size_t size, size_t count, void* stream);
size_t VirtualSliceWriteCallback(char* data, size_t size, size_t count, void* answer);

// The mean of the samples left after the lowest excludePercent share
// (sample count x percent / 100, rounded down) is dropped; 0 without
// samples or when none remains. Sorts the samples.
uint64_t AverageUpperSamples(std::vector<uint64_t>& samples, int excludePercent);
// speed - speed x percent / 100 in unsigned 64-bit arithmetic.
uint64_t DiscountSpeed(uint64_t bytesPerSecond, int discountPercent);
// The download probes' request URL in stream mode: "?" when the URL holds
// none, then the start and end offsets ("&" before them unless the URL
// ends with "?").
std::wstring AppendStreamRange(const std::wstring& url, int64_t start, int64_t end);

class CSpeedCheck {
 public:
  static constexpr int kDefaultSampleInterval = 200;  // ms
  static constexpr uint64_t kPacketBodySize = 524288000;       // 500 MiB
  static constexpr uint64_t kLongPacketBodySize = 2147483647;  // past 5000 (see PacketBodySize)
  static constexpr int kMaxRedirects = 5;
  static constexpr int64_t kFastRangeLastByte = 193;

  // Packet mode without a file record: for checkSpeedFromPacket and the
  // virtual-file tests.
  explicit CSpeedCheck(boost::shared_ptr<CPropertyDataBase> options);
  CSpeedCheck(boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfo> fileInfo, bool packet);
  ~CSpeedCheck();
  CSpeedCheck(const CSpeedCheck&) = delete;
  CSpeedCheck& operator=(const CSpeedCheck&) = delete;

  // Runs sessionCount probe sessions (at least 1) for the options'
  // "speedCheckTime", then the fast probe. True when the speed is above 0;
  // both speed outputs are written in every case. responseTime: the fast
  // probe's request time in ms, divided by the number of sessions that
  // measured when the speed is positive (kept whole when none did).
  bool CheckSpeed(int sessionCount, int sampleInterval, double& mbytePerSecond, double& mbitePerSecond,
                  int& responseTime, int excludePercent, int discountPercent);
  // The fast probe of the object's mode alone.
  bool CheckFastSpeed(int& responseTime);
  // One-shot upload probe (the relay-server check): one body to url for at
  // most timeLimit ms. Not the probe session CheckSpeedFromPacket, whose
  // name differs only in case.
  bool checkSpeedFromPacket(const std::wstring& url, int timeLimit, int& transferTime, uint64_t& bytes,
                            uint64_t& bytesPerSecond, std::wstring& errorText);

  // The virtual-file tests (construct with the options alone).
  VirtualUploadResult& StartVirtualUpload(VirtualUploadResult& result, const std::wstring& url, int sliceCount,
                                          int64_t sliceSize);
  VirtualDownloadResult& CheckVirtualDownloadSpeed(VirtualDownloadResult& result, const std::wstring& url,
                                                   int sliceCount, int64_t sliceSize);

  // Called by the probe callbacks and sessions.
  void AddTransferBytes(uint64_t count);
  uint64_t GetTotalBytes();
  uint64_t GetAverageSpeed();
  void AddResponseTime(int ms);
  void IncrementResponseCount();
  int GetResponseCount();
  // The flag ends as the logical and of every worker's result.
  void SetSuccess(bool success);
  bool IsSuccess();

  // Asked for the proxies of a URL when the options ask for a proxy; set by
  // the owner before measuring, copied into every request.
  CVeloCURL::ProxyUrlProvider proxyLookupCallback;

 private:
  // How a request goes on after an answer that is not 2xx.
  enum class RedirectStep { kFollow, kStop, kByStatus };
  // Which of the request kinds is set up.
  enum class RequestKind { kProbe, kOneShot, kFast, kVirtual, kVirtualSlice };
  // One attempt's outcome, read before its request object goes.
  struct Attempt {
    int result = 0;
    int status = 0;
    int transferTime = 0;
    std::wstring body;
    std::wstring redirectUrl;
    std::wstring effectiveUrl;
  };
  // The measurements of one probe session: requests and their summed
  // transfer times (ms).
  struct ProbeTally {
    int count = 0;
    int64_t sum = 0;
    void Add(int transferTime) {
      ++count;
      sum += transferTime;
    }
  };
  // The current URL of a request and the redirects it followed.
  struct RedirectState {
    std::wstring firstUrl;
    std::wstring url;
    int follows = 0;
    bool credentials = true;  // cookie and custom headers go with it
  };

  // Probe sessions: CheckSpeedFromPacket is upload session number index of
  // CheckSpeed (not the one-shot checkSpeedFromPacket above, whose name
  // differs only in case); checkSpeedFromFile its download form. Then the
  // fast probes.
  bool CheckSpeedFromPacket(int index);
  bool checkSpeedFromFile(int index);
  // A session that measured hands its mean request time on and counts
  // itself; false when it measured nothing.
  bool FinishSession(const ProbeTally& tally);
  bool CheckFastSpeedFromPacket(int& responseTime);
  bool CheckFastSpeedFromFile(int& responseTime);

  // Virtual-file test requests; the workers store their result with
  // SetSuccess.
  bool GetServerInfo(const std::string& transferId, const std::wstring& url, std::chrono::microseconds& duration);
  bool GetFileInfo(const std::string& transferId, const std::wstring& url, int64_t totalSize,
                   std::chrono::microseconds& duration);
  bool AttachFile(const std::string& transferId, const std::wstring& url, int64_t totalSize, int64_t sliceSize);
  bool AttachFileCompleted(const std::string& transferId, const std::wstring& url, int64_t totalSize,
                           int64_t sliceSize, std::chrono::microseconds& duration);
  bool GetFileSlice(const std::wstring& url, int64_t sliceSize);
  // Posts one form of the virtual test and reads its code; stream: the
  // attachFile body, or null. metaKey: the stored meta pair is offered.
  bool PostVirtualForm(const std::wstring& url, const std::vector<std::pair<std::wstring, std::wstring>>& fields,
                       VirtualSliceStream* stream, bool metaKey, std::chrono::microseconds* duration);
  // Starts count workers running work and joins them all; false when a
  // worker could not be started (the started ones are still joined).
  bool RunWorkers(int count, const std::function<void()>& work);

  // One posted body of filler (the upload probes).
  Attempt PostPacket(RequestKind kind, const RedirectState& state, const std::wstring& address,
                     SpeedProbeContext& context);
  // A new request object of the kind, set up for url.
  std::unique_ptr<CVeloCURL> NewRequest(RequestKind kind, const std::wstring& url, const std::wstring& address,
                                        bool credentials);
  // The redirect rule; on kFollow the state names the target.
  RedirectStep NextRedirect(RedirectState& state, const Attempt& attempt);
  static void ReadAttempt(CVeloCURL& client, CResponseData& answer, int result, Attempt& attempt);
  // The exchange in the HTTP log (level 2).
  void LogExchange(CVeloCURL& client, CResponseData& answer);
  void LogLine(const std::wstring& text);
  uint64_t PacketBodySize(bool longBody) const { return longBody ? kLongPacketBodySize : kPacketBodySize; }

  const bool packet;
  const boost::shared_ptr<CVeloLog> log;
  const boost::shared_ptr<CPropertyDataBase> options;
  const boost::shared_ptr<CFileInfo> fileInfo;
  AdapterAddressSet localAddresses;  // fixed at construction
  std::list<boost::shared_ptr<boost::thread>> probeThreads;  // the calling thread's only

  boost::shared_mutex successMutex;
  bool success = true;

  boost::mutex throughputMutex;
  uint64_t totalBytes = 0;
  std::chrono::steady_clock::time_point lastSampleTime{};
  int sampleInterval = kDefaultSampleInterval;
  uint64_t lastSampleBytes = 0;
  std::vector<uint64_t> samples;
  int excludePercent = 0;

  boost::mutex responseMutex;
  int responseCount = 0;
  int64_t responseTimeSum = 0;
};
