#pragma once
// The options of one transfer job. A builder thread makes the object
// (defaults), overlays "property.conf" from the data folder (Load), fills it
// from the page's or command's request, and only then hands it to the job's
// threads, which read it without locking. The object has no lock of its own:
// after the job starts, only metaIv/metaKey (job manager, before the transfer
// threads run), sessionLimitRate (job manager), whiteList, speedCheckTime and
// speedCheckTimeout (speed check, before its probes) and the ECM docTitle
// (under its own lock) change.
//
// Option members carry the names of their JSON keys, so a key found in a
// log or in "property.conf" leads straight to the member.
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include "common/DuplicationFile.h"
#include "common/JsonValue.h"
#include "common/KarmoECMUploadInfo.h"
#include "common/SpeedRange.h"

class CPropertyDataBase {
 public:
  // Slice size of "uss" and "dss" unless set, and the fallback of a job
  // whose maximum slice size is unusable (below 1 byte).
  static constexpr int64_t kDefaultSliceSize = 2097152;
  // File name of the job options in the data folder.
  static constexpr const char* kPropertyConfFileName = "property.conf";

  CPropertyDataBase();
  virtual ~CPropertyDataBase() = default;
  CPropertyDataBase(const CPropertyDataBase&) = delete;
  CPropertyDataBase& operator=(const CPropertyDataBase&) = delete;

  // Replaces value by the options as a JSON object. The full form is the one
  // a job log shows; the short form carries the proxy credentials and the
  // speed tables. Secrets are written as they are: use ToLogJson for logs.
  virtual void ToJson(WJsonValue& value, WJsonDocument::AllocatorType& allocator, bool full) const;
  // Applies an options object (the "property.conf" form); a member that is
  // missing or cannot be converted leaves its option unchanged. Never fails.
  virtual void FromJson(const WJsonValue& value);

  void ToJson(WJsonDocument& document, bool full) const { ToJson(document, document.GetAllocator(), full); }
  // ToJson with "cookie", "JSessionId" and "proxyPassword" masked, for any
  // text that goes into a log.
  void ToLogJson(WJsonValue& value, WJsonDocument::AllocatorType& allocator, bool full) const;
  void ToLogJson(WJsonDocument& document, bool full) const { ToLogJson(document, document.GetAllocator(), full); }

  // Reads a JSON options file (UTF-8) and applies it with FromJson. False,
  // with every option unchanged, when the file is missing or is not JSON.
  bool Load(const std::string& path);
  // Load of "property.conf" in the given data folder.
  bool LoadFromDataFolder(const std::string& dataFolder);
  static std::string PropertyConfPath(const std::string& dataFolder);

  // The log switches as "logLevel" bits (0x1 basic and HTTP, 0x2 debug,
  // 0x4 MT, 0x10000 detail), and the switches set to exactly such bits: how
  // a job handed to the tray program takes the service's "logLevel" along.
  uint64_t GetLogLevel() const;
  void SetLogLevel(uint64_t level);

  // Reading: copies, without locking.
  std::string GetTransferName() const { return transferName; }
  std::string GetCharset() const { return charset; }
  std::string GetCookie() const { return cookie; }
  std::string GetDownloadType() const { return downloadType; }
  std::string GetTransferId() const { return transferId; }
  std::wstring GetIntegritySlice() const { return integritySlice; }
  std::wstring GetResumeInfoPath() const { return resumeInfoPath; }
  std::wstring GetSubDir() const { return subDir; }
  std::wstring GetRootPath() const { return rootPath; }
  int64_t GetAttachFileSize() const { return attachFileSize; }
  // The job manager writes the cap while sessions read it: one atomic step
  // each (the object stays copyable).
  int32_t GetSessionLimitRate() const {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(sessionLimitRate)).load(std::memory_order_relaxed);
  }
  void SetSessionLimitRate(int32_t value) {
    std::atomic_ref<int32_t>(sessionLimitRate).store(value, std::memory_order_relaxed);
  }
  int32_t GetLowSpeedTimeoutSecond() const { return lowSpeedTimeoutSecond; }
  int32_t GetRetryTransferCount() const { return retryTransferCount; }
  int32_t GetRetryTransferDelay() const { return retryTransferDelay; }
  eDuplicationFile GetDuplicationFile() const { return duplicationFile; }
  bool IsDownloadIntegrityFile() const { return downloadIntegrityFile; }
  bool IsEncryptMetaData() const { return isEncryptMetaData; }
  bool IsEncryptMetaDataV2() const { return isEncryptMetaDataV2; }
  bool IsViaTransfer() const { return viaTransfer; }
  bool IsHideClientPath() const { return hideClientPath; }
  bool IsDisableClientIO() const { return disableClientIO; }
  bool IsDisableServerIO() const { return disableServerIO; }
  bool IsPreSignedUrl() const { return preSignedUrl; }
  std::wstring GetServerHost() const { return serverHost; }
  std::wstring GetServerId() const { return serverId; }
  std::wstring GetServerGroupId() const { return serverGroupId; }
  std::wstring GetDownloadSliceInfoUrl() const { return downloadSliceInfoUrl; }
  // The log switches ("logLevel" bits), read by the service and job logs.
  bool IsBasicLog() const { return basicLog; }
  bool IsHttpLog() const { return httpLog; }
  bool IsDebugLog() const { return debugLog; }
  bool IsMTLog() const { return MTLog; }
  bool IsDetailLog() const { return isDetailLog; }

  // The job's own 16-byte IV and 32-byte key (zero until the builder sets them).
  const unsigned char* GetFileIv() const { return fileIv; }
  const unsigned char* GetFileKey() const { return fileKey; }
  unsigned char* GetFileIv() { return fileIv; }
  unsigned char* GetFileKey() { return fileKey; }
  // Empty until the getServerInfo answer delivered them.
  boost::shared_array<unsigned char> GetMetaIv() const { return metaIv; }
  boost::shared_array<unsigned char> GetMetaKey() const { return metaKey; }

  std::map<std::wstring, std::wstring> GetPostDataMap() const { return postDataMap; }
  std::map<std::string, std::string> GetCustomHeaderMap() const { return customHeaderMap; }
  void GetSpeedCheckData(SpeedRangeList& sessionInfo, SpeedRangeList& sliceInfo) const;
  boost::shared_ptr<CKarmoECMUploadInfo> GetKarmoECMUploadInfo() const { return karmoECMUploadInfo; }
  // The value of name in paramMap, or an empty text.
  std::wstring GetParamValue(const std::wstring& name) const;
  // The first (smallest) transfer-server URL, or an empty text; the job-level
  // requests (getServerInfo, getVerifyKey, connectNas, cancelNas,
  // transferCompleted) go to it.
  std::wstring GetTransferServer() const;
  // Seconds a request moving the given number of bytes may take: the
  // per-bytes rule when it is configured, never below socketTimeoutSecond.
  int32_t GetSocketTimeout(uint64_t bytes) const;

  // Changing (by the builder, before the job starts).
  // text: a JSON array of URLs, a JSON value, or a plain URL.
  void SetTransferServers(const std::wstring& text);
  // The speed check's probe time (ms, "speedCheckTime"); the probes'
  // whole-request time-out ("speedCheckTimeout", s) is raised to one second
  // past it when it would not outlast the probes.
  void SetSpeedCheckTime(int32_t milliseconds);
  // A later value for the same name replaces the earlier one.
  void AddCustomHeader(const std::wstring& name, const std::wstring& value);
  void SetMetaIv(const unsigned char* iv16);
  void SetMetaKey(const unsigned char* key32);

  // Options with a key in "property.conf" (the key is the member's name).
  std::string transferName = "MS";  // sent with the upload file requests
  std::string charset = "UTF-8";    // of the transfer-server form fields
  std::string userAgent = "VELOTRA";
  std::string cookie;      // secret: masked in logs
  std::string JSessionId;  // secret: masked in logs
  std::string browserInfo;
  std::string origin;   // from the request only, never read from the file
  std::string referer;  // from the request only, never read from the file
  std::string downloadType = "direct";
  int64_t transferBufferSize = 16384;
  int64_t uss = kDefaultSliceSize;  // upload slice size in bytes
  int64_t dss = kDefaultSliceSize;  // download slice size in bytes
  int64_t attachFileSize = -1;
  bool autoSetting = true;  // the request's sliceSize/sessionCount may override
  int32_t usc = 16;         // upload session count
  int32_t dsc = 16;         // download session count
  bool optimizationSession = false;  // grow sessions while the speed rises
  int32_t checkOptimizationSessionTime = 1000;
  int32_t optimizationSessionCount = 1;
  // The most sessions the job runs at once, asked for or grown to; 0 for no
  // bound. Set by whoever plans the job's threads (a page's job), never
  // read from the options file.
  int32_t maxSessionCount = 0;
  int32_t limitRate = 0;  // KiB per second for the job, 0 = none
  int32_t connectTimeoutSecond = 10;
  int32_t socketTimeoutSecond = 60;  // floor of GetSocketTimeout
  int32_t socketTimeoutSecondsPerBytes = 0;
  uint64_t socketTimeoutBytes = 0;
  int32_t lowSpeedTimeoutSecond = 60;
  bool useProxy = false;
  std::string proxyUserID;
  std::string proxyPassword;  // secret: masked in logs
  std::wstring integritySlice;
  std::wstring integrityFile;
  bool downloadIntegrity = false;
  bool downloadIntegrityFile = false;
  int32_t mtInterval = 5000;  // report interval of the job
  bool isMrtVersion2 = false;
  bool isMultipartMrt = false;
  // Log switches, set from the bits of "logLevel".
  bool basicLog = false;
  bool httpLog = false;
  bool debugLog = false;
  bool MTLog = false;
  int32_t speedCheckTimeout = 2;   // seconds
  int32_t speedCheckTime = 1500;   // milliseconds
  int32_t uploadDiscount = -1;     // -1: the speed-check request's own discount
  int32_t downloadDiscount = -1;
  std::wstring resumeInfoPath;     // current directory at construction
  int32_t transferStatusDelay = 200;
  int32_t retryTransferCount = 10;
  int32_t retryTransferDelay = 5;  // seconds
  bool disableClientIO = false;
  bool disableServerIO = false;
  bool disableDB = false;
  int64_t limiteWriteBufferSize = 209715200;
  bool multiAdapter = false;
  bool viaTransfer = false;
  bool hideClientPath = false;
  bool s3Transfer = false;
  bool preSignedUrl = false;
  bool useSendTransferCompleted = false;
  bool checkAnotherProcess = false;
  SpeedRangeList speedCheckSessionInfo;
  SpeedRangeList speedCheckSliceInfo;

  // Job values filled from the request.
  std::string transferId;
  std::wstring MFTServerURL;
  bool isHighSpeed = true;
  bool isCrypt = false;
  bool isEncryptMetaData = false;
  bool isEncryptMetaDataV2 = false;
  bool isResume = false;
  bool isDownloadAction = false;
  bool isDownloadFileSliceCompleted = false;
  bool isDetailLog = false;  // "logLevel" bit 0x10000
  uint64_t maxFileCount = 0;      // 0 = no limit
  uint64_t maxTotalFileSize = 0;  // 0 = no limit
  std::set<std::wstring> transferServers;
  std::set<std::string> whiteList;
  std::map<std::wstring, std::wstring> paramMap;
  std::map<std::string, std::string> customHeaderMap;
  std::map<std::wstring, std::wstring> postDataMap;
  std::wstring userId;
  std::wstring serverHost;
  std::wstring serverId;
  std::wstring serverGroupId;
  std::wstring responseServer;
  std::wstring requestParams;
  // The log budget every line written with these options counts against
  // (CVeloLog::BudgetName of the account whose page started the job);
  // empty for the machine's own jobs, whose lines are not budgeted. Set
  // when the options are made, before any log is written with them.
  std::string logAccount;
  std::wstring subDir;
  std::wstring rootPath;
  eDuplicationFile duplicationFile = DUPLICATION_NUMBERING;
  std::wstring transferCompletedUrl;
  // Bytes per second per session: limitRate * 1024 / sessions, kept by the
  // job manager whenever its session count changes.
  alignas(std::atomic_ref<int32_t>::required_alignment) int32_t sessionLimitRate = 0;
  boost::shared_array<unsigned char> metaIv;   // 16 bytes
  boost::shared_array<unsigned char> metaKey;  // 32 bytes
  unsigned char fileIv[16] = {};
  unsigned char fileKey[32] = {};
  boost::shared_ptr<CKarmoECMUploadInfo> karmoECMUploadInfo;
  std::wstring agentVersion;
  std::wstring downloadSliceInfoUrl;
  std::string relayTransferId;
  // The "host" of the service's host.conf, which a download job carries.
  std::string host;
  // The device identifier the dispatch client handed over ("_deviceId" of
  // the relay polls).
  std::string deviceId;
  bool newRelayTransfer = false;
  bool cancelModifiedUploadFile = false;
  // Set by the page upload threads when the request is not sliced
  // ("isSliceTransfer" 0): getServerInfo then asks for a public-key answer
  // and the upload sends getVerifyKey with verifyKey.
  bool nonSliceTransfer = false;
  // The request's "uploadPolicy": a source file that changed after it was
  // chosen fails the job instead of being passed over.
  bool uploadPolicy = false;
  std::string verifyKey;  // secret: in no JSON form and no log
  bool reportServerInfo = true;
  // The request's product name, reported in the MFT start message.
  std::wstring product;
  // The transfer's first start (UTC), from its stored request; the MFT
  // messages count the transfer time from it. Not-a-date-time while unset.
  boost::posix_time::ptime firstTransferTime;
  // The request's security mode; 1 is reported as a secured transfer.
  int32_t securityMode = 0;
};
