#pragma once
// The MFT messages a job reports: its start, the transfer server of a file,
// and its status (progress and end states). The job's reporter fills them
// and hands each, as a boost::shared_ptr, to the job's MFT-report callback;
// the messages never change after that and have no lock.
//
// WriteJson renders a message into jsonText right before it is handed on.
// The forms here carry the fields only: the message texts of the MFT
// protocol are written by the notification services, which override it.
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

class CMFTTransferInfo {
 public:
  CMFTTransferInfo() = default;
  virtual ~CMFTTransferInfo() = default;

  virtual void WriteJson() {}

  int32_t action = MFT_ACTION_START_TRANSFER;
  std::string transferId;
  std::wstring jsonText;  // what the last WriteJson produced
  std::map<std::wstring, std::wstring> extraData;
};

class CMFTStartTransferInfo : public CMFTTransferInfo {
 public:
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
  boost::shared_ptr<CTransferFileInfo> fileInfo;
  std::wstring serverResponseTime;
};

class CMFTTransferStatusInfo : public CMFTTransferInfo {
 public:
  // Transfer status codes.
  enum : int32_t { kStart = 0, kTransferring = 1, kComplete = 2, kCancel = 3, kPause = 4, kError = 5 };

  explicit CMFTTransferStatusInfo(bool isUpload) : isUpload(isUpload) {}

  // transferTime := now (UTC) - start.
  void SetTransferTime(const boost::posix_time::ptime& start);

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
  boost::posix_time::time_duration transferTime;  // zero until set
  boost::posix_time::ptime endTime;               // not-a-date-time until set
};
