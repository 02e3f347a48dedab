#pragma once
// The MFT messages a job reports: its start, the transfer server of a file,
// and its status (progress and end states). The job's reporter fills them
// and hands each, as a boost::shared_ptr, to the job's MFT-report callback;
// the messages never change after that and have no lock.
//
// WriteJson renders a message into jsonText right before it is handed on:
// the compact JSON object the MFT server reads, members in a fixed order.
// The messages write themselves, so whoever makes one (the reporter, a job
// thread reporting a cancel) needs nothing above the job library.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <string>

class CTransferFileInfo;

// Action codes of the stored message rows.
enum eMFTTRANSFER_ACTION : int32_t {
  MFT_ACTION_START_TRANSFER = 0,
  MFT_ACTION_START_UPLOAD_FILE_INFO = 1,
  MFT_ACTION_START_DOWNLOAD_FILE_INFO = 2,
  MFT_ACTION_DOWNLOAD_COMPLETE_FILE_INFO = 3,
  MFT_ACTION_TRANSFER_STATUS = 4,
  MFT_ACTION_TRANSFER_SERVER_INFO = 5,
  MFT_ACTION_TRANSFER_FILE_LIST_INFO = 6,
  MFT_ACTION_UPLOAD_COMPLETE_FILE_INFO = 10,
  MFT_ACTION_TRANSFER_COMPLETE = 12,
  MFT_ACTION_TRANSFER_CANCEL = 13,
  MFT_ACTION_TRANSFER_ERROR = 14,
  MFT_ACTION_TRANSFER_PAUSE = 15,
};

// The MFT action names the sender posts as "_action". The last three are
// names of the protocol that no message of this system carries.
inline constexpr wchar_t MFT_NAME_START_TRANSFER[] = L"StartTransfer";
inline constexpr wchar_t MFT_NAME_TRANSFER_STATUS[] = L"TransferStatus";
inline constexpr wchar_t MFT_NAME_TRANSFER_SERVER_INFO[] = L"TransferServerInfo";
inline constexpr wchar_t MFT_NAME_START_UPLOAD_FILE_INFO[] = L"StartUploadFileInfo";
inline constexpr wchar_t MFT_NAME_UPLOAD_COMPLETE_FILE_INFO[] = L"UploadCompleteFileInfo";
inline constexpr wchar_t MFT_NAME_START_DOWNLOAD_FILE_INFO[] = L"StartDownloadFileInfo";
inline constexpr wchar_t MFT_NAME_DOWNLOAD_COMPLETE_FILE_INFO[] = L"DownloadCompleteFileInfo";
inline constexpr wchar_t MFT_NAME_TRANSFER_FILE_LIST_INFO[] = L"TransferFileListInfo";
inline constexpr wchar_t MFT_NAME_MFT_TRANSFER_INFO[] = L"MFTTransferInfo";
inline constexpr wchar_t MFT_NAME_TRANSFER_COMPLETED_FILE_INFO[] = L"TransferCompletedFileInfo";
inline constexpr wchar_t MFT_NAME_COMPLETED_FILE_INFO[] = L"CompletedFileInfo";

// The action name of a stored row's action code; empty for a code without
// one (7, 8, 9, 11 and any unknown code).
std::wstring GetMFTActionName(int32_t action);

// Whole seconds from 1970-01-01 00:00 UTC to the time point, truncated
// toward zero (1.5 s after the epoch gives 1, 1.5 s before it -1).
int64_t ToUnixSeconds(const boost::posix_time::ptime& time);

class CMFTTransferInfo {
 public:
  CMFTTransferInfo() = default;
  virtual ~CMFTTransferInfo() = default;

  // Replaces jsonText by the message's JSON text.
  virtual void WriteJson() { jsonText = MakeJson(); }
  // The JSON text WriteJson stores, without storing it. Each message class
  // writes its own members; a message of this class itself writes "Action"
  // "StartTransfer", "TransferId" and "ExtraData".
  virtual std::wstring MakeJson() const;

  int32_t action = MFT_ACTION_START_TRANSFER;
  std::string transferId;
  std::wstring jsonText;  // what the last WriteJson produced
  // Written as "ExtraData" when not empty, names in UTF-16 order (the map's
  // own order differs for names beyond U+FFFF).
  std::map<std::wstring, std::wstring> extraData;
};

class CMFTStartTransferInfo : public CMFTTransferInfo {
 public:
  std::wstring MakeJson() const override;

  std::wstring product;
  std::wstring userId;
  std::wstring ipAddress;
  std::wstring macAddress;
  bool isSecurity = false;
  bool isHighSpeedMode = false;
  bool isUpload = false;
  std::wstring osVersion;
  std::wstring browserVersion;
  std::wstring gmt;
  std::wstring version;
  std::wstring updateDate;
  std::wstring serverId;
  std::wstring serverHost;
  std::wstring serverGroupId;
  boost::posix_time::ptime startTime;  // not-a-date-time until set
};

class CMFTServerInfo : public CMFTTransferInfo {
 public:
  // Reads the file's server values; without a file they are empty.
  std::wstring MakeJson() const override;

  boost::shared_ptr<CTransferFileInfo> fileInfo;
  std::wstring serverResponseTime;
};

class CMFTTransferStatusInfo : public CMFTTransferInfo {
 public:
  // Transfer status codes.
  enum : int32_t { kStart = 0, kTransferring = 1, kComplete = 2, kCancel = 3, kPause = 4, kError = 5 };

  explicit CMFTTransferStatusInfo(bool isUpload) : isUpload(isUpload) {}

  std::wstring MakeJson() const override;

  // transferTime := now (UTC) - start; not-a-date-time when start is not set
  // (the message then carries no "TransferTime").
  void SetTransferTime(const boost::posix_time::ptime& start);
  void SetTransferTime(const boost::posix_time::ptime& start, const boost::posix_time::ptime& utcNow);

  int32_t transferStatus = 0;
  uint64_t transferBytes = 0;
  uint64_t totalBytes = 0;
  int32_t transferSpeed = 0;
  int32_t transferPercent = 0;
  int32_t totalFileCount = 0;
  int32_t transferringFileCount = 0;
  std::wstring serverId;
  std::wstring serverHost;
  std::wstring serverGroupId;
  std::wstring errorType;     // status 5 only
  int32_t errorCode = 0;      // status 5 only
  std::wstring errorMessage;  // status 5 only
  bool isUpload = false;
  boost::posix_time::time_duration transferTime;  // zero until set; may be not-a-date-time
  boost::posix_time::ptime endTime;               // not-a-date-time until set
};
