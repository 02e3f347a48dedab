#pragma once
// The record of one transfer request: everything a web page, a remote command
// or a stored transfer says about a transfer as a whole. It is filled either by
// the request parsers of the variants (CTransferInfo and below) or, key by key,
// from a stored row through FromRecordJson; ToRecordColumns gives the same keys
// back in their stored text forms for the state store.
//
// Fields are public: builders write them, job threads read them. The class
// takes no locks: an object is complete before it is shared through its
// boost::shared_ptr, and is only read afterwards.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/DuplicationFile.h"
#include "common/JsonValue.h"
#include "platform/FileAccount.h"
#include "transfer/model/SpecificFile.h"

// Stored columns: (record key, stored text) pairs in table order.
using RecordColumns = std::vector<std::pair<std::string, std::string>>;

// Class codes kept in transferInfoType; the state store recreates 0, 1 and 2.
enum eTransferInfoType : int32_t {
  TRANSFER_INFO_BASE = 0,
  TRANSFER_INFO_UPLOAD = 1,
  TRANSFER_INFO_DOWNLOAD = 2,
  TRANSFER_INFO_WEBPAGE_UPLOAD = 3,
  TRANSFER_INFO_WEBPAGE_DOWNLOAD = 4,
};

class CTransferBaseInfo {
 public:
  CTransferBaseInfo();
  explicit CTransferBaseInfo(const std::string& transferId);
  virtual ~CTransferBaseInfo();
  CTransferBaseInfo(const CTransferBaseInfo&) = delete;
  CTransferBaseInfo& operator=(const CTransferBaseInfo&) = delete;

  // Maps a duplicate-handling word (exact case) to duplicationFile: "overwrite"
  // 1, "relay" 2, "nosend" 3, "numbering" 0, "confirm" 4, any other word 0. An
  // empty word changes nothing.
  virtual void SetDuplicationFile(const std::wstring& word);
  virtual std::wstring GetRequestParams() const;
  // Sets the field that one stored key names from its stored text (UTF-8 key
  // and value); a key that is not a record key changes nothing. Give
  // "transferId" first: the protected columns depend on it.
  // Throws boost::bad_lexical_cast when a numeric text does not convert (except
  // the keys that fall back: sliceSize, sessionCount, socketTimeoutSecond,
  // socketTimeoutSecondsPerBytes, socketTimeoutBytes, maxFileCount and
  // maxTotalFileSize keep their value, retryCount becomes 10, retryDelay 5,
  // attachFileSize 0), and Boost's date-time errors for a time text that does
  // not convert. A protected text that does not decrypt gives an empty field.
  virtual void FromRecordJson(const std::string& key, const std::string& value);
  // Every record key of the class with its stored text (protected columns
  // enciphered with this record's transferId), in the order the store keeps
  // its columns. FromRecordJson of each pair rebuilds the stored fields.
  virtual RecordColumns ToRecordColumns() const;

  std::string GetTransferId() const { return transferId; }
  std::wstring GetTransferServer() const { return transferServer; }
  std::string GetDomain() const { return domain; }
  std::string GetResumeId() const { return resumeId; }
  std::wstring GetUserName() const { return userName; }

  // Compact JSON text of the value, or empty when it is not a JSON object.
  std::wstring GetCustomHeaderText() const;
  std::wstring GetPostDataText() const;
  std::wstring GetCustomText() const;
  // Parse JSON text into the value; text that does not parse leaves it null.
  void SetCustomHeaderText(const std::wstring& text);
  void SetPostDataText(const std::wstring& text);
  void SetCustomText(const std::wstring& text);

  void SetOrigin(const std::string& text) { origin = text; }
  void SetReferer(const std::string& text) { referer = text; }
  void SetServerInfoUrl(const std::wstring& text) { serverInfoUrl = text; }
  void SetTargetDeviceId(const std::wstring& text) { targetDeviceId = text; }
  void SetTransferCompletedUrl(const std::wstring& text) { transferCompletedUrl = text; }
  void SetSendLogUrl(const std::wstring& text) { sendLogUrl = text; }
  void SetUserName(const std::wstring& text) { userName = text; }
  // An empty text keeps the current charset.
  void SetCharset(const std::string& text);

  // First run of the transfer: sets firstTransferTime and then lastTransferTime
  // to the current UTC time; does nothing once firstTransferTime is set.
  void InitTransferTimes();
  // nextTransferTime = lastTransferTime + seconds.
  void SetNextTransferTime(int32_t seconds);

  // True when the lower-case form of url starts with "http://" or "https://".
  static bool IsHttpUrl(const std::wstring& url);

  // Fields, in the order of the record's key table. "wide" texts are
  // std::wstring, "narrow" ones UTF-8 std::string; key and iv are raw bytes.
  std::string transferId;
  std::wstring action;
  std::wstring transferServer;
  std::wstring monitorServer;  // only http(s) URLs are kept
  std::wstring responseServer;
  std::wstring viaUrl;
  std::wstring rootPath;
  std::wstring savePath;
  std::wstring dataSubDir;
  std::wstring monitoringPath;
  std::wstring userId;
  std::wstring userPart;
  std::wstring serverHost;
  std::wstring serverId;
  std::wstring serverGroupId;
  eDuplicationFile duplicationFile = DUPLICATION_NUMBERING;
  std::wstring targetSubMode;
  std::wstring inputDir;
  eSpecificFile specificFile = SPECIFIC_FILE_NONE;
  std::wstring regularExpression;
  bool ignoreCase = false;
  bool security = false;
  bool resume = false;
  WJsonDocument postData;      // null when nothing is set
  WJsonDocument customHeader;  // null when nothing is set
  WJsonDocument whiteList;     // null when nothing is set
  std::wstring product;
  std::wstring integritySlice;  // "crc32", "md5", "sha1" or empty
  std::wstring integrityFile;   // the same
  std::wstring requestParams;
  std::wstring callbackUrl;
  std::wstring callbackExecute;
  std::wstring callbackRequestBody;
  WJsonDocument custom;  // stored as "mftExtraData"; null when nothing is set
  int32_t transferInfoType = TRANSFER_INFO_BASE;
  boost::posix_time::ptime firstTransferTime;  // not_a_date_time while unset
  boost::posix_time::ptime lastTransferTime;
  boost::posix_time::ptime nextTransferTime;
  int32_t retryTransferCount = 0;
  bool isRetryTransfer = false;
  bool isUpload = true;
  bool isStream = false;
  bool isHighSpeed = true;
  std::string domain;
  std::string resumeId;
  int64_t sliceSize = 0;
  int32_t sessionCount = 0;
  bool optimizationSession = false;
  int32_t checkOptimizationSessionTime = 1000;
  int32_t optimizationSessionCount = 1;
  bool isSliceTransfer = false;
  bool isViaTransfer = false;
  bool isPresignedUrl = false;
  int32_t socketTimeoutSecond = 60;
  int32_t socketTimeoutSecondsPerBytes = 0;
  uint64_t socketTimeoutBytes = 0;
  std::wstring nId;
  std::wstring nPass;
  std::string origin;
  std::string referer;
  std::string cookie;
  bool isProxy = false;
  bool isSpeedCheck = false;
  int32_t retryCount = 10;
  int32_t retryDelay = 5;
  int32_t limitRate = 0;
  std::wstring fileListUrl;
  std::wstring serverInfoUrl;
  std::wstring targetDeviceId;
  std::string charset = "UTF-8";
  bool isSentFileInfoList = false;
  bool isStopRetry = false;
  int32_t maxRetryTransferCount = 0;
  bool safeRelayTransfer = false;
  int64_t attachFileSize = 0;
  bool mrtVersion2 = true;
  bool useSendTransferCompleted = true;
  std::wstring transferCompletedUrl;
  bool useDb = true;
  bool lastFiles = false;
  uint64_t maxFileCount = 0;
  uint64_t maxTotalFileSize = 0;
  // The job's file encryption key (32 bytes) and IV (16 bytes): set from the
  // request when it gives both, or made at random for an encrypted upload that
  // gives none; stored protected so a resumed job encrypts with the same key.
  std::string key;
  std::string iv;
  std::wstring sendLogUrl;
  bool isCompress = false;
  std::wstring userName;
  // Whose rights the job opens the files it is named with: the account of
  // the page or local program that asked (its connection's owner), or the
  // service's own for the dispatch server's commands and the retry
  // scheduler (the service acts for the machine there). Not stored: a page
  // job that goes on after a restart is asked for again, and its new
  // request's owner is looked up anew.
  velo::platform::FileAccount requester;
  // The page's "controlID" of a cancel request; not stored.
  std::wstring controlId;
};
