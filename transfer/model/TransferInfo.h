#pragma once
// An upload request (class code 1) and the base of the other request
// variants: keeps the parsed request document and the job keys, and parses
// the request text (requestParams) into the record's fields. The remote upload
// command and the tray transfer module create it directly; the state store
// recreates it from its stored columns (FromRecordJson) and then runs
// ParseRequest on the stored requestParams, so that the keys the parser reads
// take the request's values again.
//
// Parsing never trusts the request: every member is read with the lenient
// accessors (a missing or mistyped member gives the rule's default), a value
// looked into that is not an object counts as an object without members, and
// a text that is not JSON, is nested too deeply or whose root is not an object
// is refused (false, fields unchanged, GetParseError says why).
#include <cstdint>
#include <string>

#include "transfer/model/TransferBaseInfo.h"

class CTransferInfo : public CTransferBaseInfo {
 public:
  CTransferInfo();
  explicit CTransferInfo(const std::string& transferId);
  ~CTransferInfo() override;

  // The base keys, then "jsonRequestParams" (protected; a text that does not
  // parse leaves request as it was), "lastFolderMonitoringUrl" (protected),
  // "scheduleId" (plain) and the flags below (decimal; a text that is not a
  // number throws boost::bad_lexical_cast).
  void FromRecordJson(const std::string& key, const std::string& value) override;
  RecordColumns ToRecordColumns() const override;

  // Parses requestParams into request and fills the fields from it. False,
  // with no field changed, when requestParams is not a JSON object text; also
  // false when an encrypted upload needs a random key that cannot be made.
  bool ParseRequest();
  // Why the last parse failed; empty after a successful one.
  std::string GetParseError() const { return parseError; }

  // The request's "files" member, or a null value when request is not an
  // object or has none. Valid while request is unchanged.
  const WJsonValue& GetFilesJson() const;
  // request as compact JSON text, empty while it is null ("jsonRequestParams").
  std::wstring GetRequestJsonText() const;
  std::wstring GetLastFolderMonitoringUrl() const { return lastFolderMonitoringUrl; }
  std::string GetScheduleId() const { return scheduleId; }

  WJsonDocument request;  // null until parsed or restored
  bool encryptMetaData = false;
  bool encryptMetaDataV2 = false;
  bool skipErrorFile = false;
  bool showTransferFileStatus = false;
  bool cancelModifiedUploadFile = false;  // request key "uploadPolicy"
  bool createRootFolder = false;
  bool newRelayTransfer = false;
  bool mergeTransfer = false;  // request key "isMerge"
  std::wstring lastFolderMonitoringUrl;
  std::string scheduleId;
  bool realTimeSchedule = false;  // request key "isRealTimeSchedule"

 protected:
  // An upload that asks for encryption must never run with a missing,
  // malformed or all-zero key: unless key is 32 and iv 16 bytes and key is
  // not all zero, both are replaced by random bytes. No-op without security.
  // False when the random generator fails (key and iv are then emptied).
  bool EnsureUploadFileKey();
  void SetParseError(const std::string& text) { parseError = text; }

 private:
  // The "advanced"."integrity" rule.
  void ApplyIntegrity(const WJsonValue& integrity);
  // The steps of ParseRequest, in the order it runs them; each reads its
  // group of request keys into the fields.
  void ReadServersAndPaths(const WJsonValue& r);
  void ReadFileFilter(const WJsonValue& r);
  void ReadAdvanced(const WJsonValue& r);
  void ReadTransferOptions(const WJsonValue& r);
  void ReadTimeout(const WJsonValue& r);
  void ReadCallbackAndRetries(const WJsonValue& r);
  void ReadJobFlags(const WJsonValue& r);
  void ReadCompletionAndSchedule(const WJsonValue& r);
  void CopyJsonMembers(const WJsonValue& r);

  std::string parseError;
};
