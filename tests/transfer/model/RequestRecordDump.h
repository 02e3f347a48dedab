/*
 * Turns a transfer record into a map from field name to text, so that two records can be compared
 * key by key and a mismatch named in the failure message. The T overloads render single members,
 * and the record functions stack on one another: StoredFields fills the map for a CTransferInfo,
 * AllFields adds the rest, and the overloads for derived records start from their base's dump and
 * add their own members. Differences takes two finished maps and returns an empty string when they
 * agree. A member with no line here never reaches the comparison, so a new field has to be added
 * by hand.
 */
#pragma once
// Field-by-field text dumps of the transfer request records, written out member
// by member here (not through the record's own column table), so that tests
// compare what the records hold, independently of how they store it.
#include <map>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "transfer/model/TransferDownloadInfo.h"
#include "transfer/model/TransferInfo.h"
#include "transfer/model/WebpageDownloadTransferInfo.h"
#include "transfer/model/WebpageTransferInfo.h"

namespace reqdump {

using Dump = std::map<std::string, std::string>;

// The overload is chosen by the member's type. Pass a std::wstring or std::string, not a bare
// literal: a pointer converts to bool before it converts to a string class, so a literal would
// come out as "true". An unsigned 32-bit member fits several overloads equally well and does not
// compile without a cast.
inline std::string T(const std::wstring& s) { return WideToUtf8(s); }
inline std::string T(const std::string& s) { return s; }
inline std::string T(bool b) { return b ? "true" : "false"; }
inline std::string T(int32_t n) { return std::to_string(n); }
inline std::string T(int64_t n) { return std::to_string(n); }
inline std::string T(uint64_t n) { return std::to_string(n); }
// The text carries fractional seconds when they are not zero, so times that differ by less than a
// second still differ in the dump. An unset time gives its special name, not-a-date-time.
inline std::string T(const boost::posix_time::ptime& t) { return boost::posix_time::to_simple_string(t); }
inline std::string T(const WJsonValue& v) { return v.IsNull() ? "null" : WideToUtf8(WJsonToText(v)); }
// Two digits a byte, high half first: 0xA5 gives kDigits[10] and kDigits[5], "a5". The loop
// variable is unsigned because a plain char from 0x80 up may be negative, and its shifted value
// would then index before the table.
inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The fields the store keeps for a CTransferInfo (base and request row).
inline Dump StoredFields(const CTransferInfo& i) {
  // The keys are the names that Differences prints. Each must be used once, since a second
  // assignment to the same key replaces the first value without notice.
  Dump d;
  d["transferId"] = T(i.transferId);
  d["action"] = T(i.action);
  d["transferServer"] = T(i.transferServer);
  d["monitorServer"] = T(i.monitorServer);
  d["responseServer"] = T(i.responseServer);
  d["rootPath"] = T(i.rootPath);
  d["savePath"] = T(i.savePath);
  d["dataSubDir"] = T(i.dataSubDir);
  d["monitoringPath"] = T(i.monitoringPath);
  d["userId"] = T(i.userId);
  d["userPart"] = T(i.userPart);
  d["serverHost"] = T(i.serverHost);
  d["serverId"] = T(i.serverId);
  d["serverGroupId"] = T(i.serverGroupId);
  // The cast settles on the int32_t overload, so the dump shows the value's number.
  d["duplicationFile"] = T(static_cast<int32_t>(i.duplicationFile));
  d["targetSubMode"] = T(i.targetSubMode);
  d["inputDir"] = T(i.inputDir);
  d["specificFile"] = T(static_cast<int32_t>(i.specificFile));
  d["regularExpression"] = T(i.regularExpression);
  d["ignoreCase"] = T(i.ignoreCase);
  d["security"] = T(i.security);
  d["postData"] = T(i.postData);
  d["customHeader"] = T(i.customHeader);
  d["product"] = T(i.product);
  d["integritySlice"] = T(i.integritySlice);
  d["integrityFile"] = T(i.integrityFile);
  d["requestParams"] = T(i.requestParams);
  d["callbackUrl"] = T(i.callbackUrl);
  d["callbackExecute"] = T(i.callbackExecute);
  d["callbackRequestBody"] = T(i.callbackRequestBody);
  d["custom"] = T(i.custom);
  d["transferInfoType"] = T(i.transferInfoType);
  d["firstTransferTime"] = T(i.firstTransferTime);
  d["lastTransferTime"] = T(i.lastTransferTime);
  d["retryTransferCount"] = T(i.retryTransferCount);
  d["isRetryTransfer"] = T(i.isRetryTransfer);
  d["isUpload"] = T(i.isUpload);
  d["isStream"] = T(i.isStream);
  d["isHighSpeed"] = T(i.isHighSpeed);
  d["domain"] = T(i.domain);
  d["sliceSize"] = T(i.sliceSize);
  d["sessionCount"] = T(i.sessionCount);
  d["optimizationSession"] = T(i.optimizationSession);
  d["checkOptimizationSessionTime"] = T(i.checkOptimizationSessionTime);
  d["optimizationSessionCount"] = T(i.optimizationSessionCount);
  d["isSliceTransfer"] = T(i.isSliceTransfer);
  d["isViaTransfer"] = T(i.isViaTransfer);
  d["isPresignedUrl"] = T(i.isPresignedUrl);
  d["socketTimeoutSecond"] = T(i.socketTimeoutSecond);
  d["socketTimeoutSecondsPerBytes"] = T(i.socketTimeoutSecondsPerBytes);
  d["socketTimeoutBytes"] = T(i.socketTimeoutBytes);
  d["nId"] = T(i.nId);
  d["nPass"] = T(i.nPass);
  d["origin"] = T(i.origin);
  d["referer"] = T(i.referer);
  d["cookie"] = T(i.cookie);
  d["isProxy"] = T(i.isProxy);
  d["retryCount"] = T(i.retryCount);
  d["retryDelay"] = T(i.retryDelay);
  d["limitRate"] = T(i.limitRate);
  d["fileListUrl"] = T(i.fileListUrl);
  d["serverInfoUrl"] = T(i.serverInfoUrl);
  d["targetDeviceId"] = T(i.targetDeviceId);
  d["charset"] = T(i.charset);
  d["isSentFileInfoList"] = T(i.isSentFileInfoList);
  d["isStopRetry"] = T(i.isStopRetry);
  d["maxRetryTransferCount"] = T(i.maxRetryTransferCount);
  d["safeRelayTransfer"] = T(i.safeRelayTransfer);
  d["attachFileSize"] = T(i.attachFileSize);
  d["mrtVersion2"] = T(i.mrtVersion2);
  d["useSendTransferCompleted"] = T(i.useSendTransferCompleted);
  d["transferCompletedUrl"] = T(i.transferCompletedUrl);
  d["maxFileCount"] = T(i.maxFileCount);
  d["maxTotalFileSize"] = T(i.maxTotalFileSize);
  // Key and IV go through Hex, not T, because T would pass their raw bytes unchanged into a
  // failure message, where they may not be printable.
  d["key"] = Hex(i.key);
  d["iv"] = Hex(i.iv);
  d["sendLogUrl"] = T(i.sendLogUrl);
  d["isCompress"] = T(i.isCompress);
  d["userName"] = T(i.userName);
  // Request row.
  d["request"] = T(i.request);
  d["encryptMetaData"] = T(i.encryptMetaData);
  d["encryptMetaDataV2"] = T(i.encryptMetaDataV2);
  d["skipErrorFile"] = T(i.skipErrorFile);
  d["showTransferFileStatus"] = T(i.showTransferFileStatus);
  d["cancelModifiedUploadFile"] = T(i.cancelModifiedUploadFile);
  d["createRootFolder"] = T(i.createRootFolder);
  d["newRelayTransfer"] = T(i.newRelayTransfer);
  d["mergeTransfer"] = T(i.mergeTransfer);
  d["lastFolderMonitoringUrl"] = T(i.lastFolderMonitoringUrl);
  d["scheduleId"] = T(i.scheduleId);
  d["realTimeSchedule"] = T(i.realTimeSchedule);
  return d;
}

// Every field of a CTransferInfo, stored or not.
inline Dump AllFields(const CTransferInfo& i) {
  // The eight members added below are missing from StoredFields, so a comparison made through
  // StoredFields alone does not notice when they differ.
  Dump d = StoredFields(i);
  d["viaUrl"] = T(i.viaUrl);
  d["resume"] = T(i.resume);
  d["whiteList"] = T(i.whiteList);
  d["nextTransferTime"] = T(i.nextTransferTime);
  d["resumeId"] = T(i.resumeId);
  d["isSpeedCheck"] = T(i.isSpeedCheck);
  d["useDb"] = T(i.useDb);
  d["lastFiles"] = T(i.lastFiles);
  return d;
}

inline Dump AllFields(const CTransferDownloadInfo& i) {
  // The cast selects the overload for the base record. Without it the call would match this same
  // function again and recurse without end.
  Dump d = AllFields(static_cast<const CTransferInfo&>(i));
  d["useDownloadAction"] = T(i.useDownloadAction);
  d["useDownloadFileSliceCompleted"] = T(i.useDownloadFileSliceCompleted);
  d["downloadSliceInfoUrl"] = T(i.downloadSliceInfoUrl);
  d["relayTransferId"] = T(i.relayTransferId);
  return d;
}

// Gives "[1,3]" for the set 1 and 3, and "[]" for an empty one. The comma test works because out
// holds just the opening bracket, size 1, before the first number. A set iterates in ascending
// order, so the order of insertion does not affect the text.
inline std::string IndexText(const std::set<int32_t>& indexes) {
  std::string out = "[";
  for (int32_t n : indexes) out += (out.size() > 1 ? "," : "") + std::to_string(n);
  return out + "]";
}

// Takes a non-const reference, unlike the other overloads, as it locks two mutexes inside the
// record. A const record would match an overload for a base class instead and lose the fields
// added here. The caller must hold neither mutex, since boost::mutex is not recursive and the lock
// would never be granted.
inline Dump AllFields(CWebpageTransferInfo& i) {
  Dump d = AllFields(static_cast<const CTransferInfo&>(i));
  d["boxId"] = T(i.boxId);
  d["language"] = T(i.language);
  d["resource"] = T(i.resource);
  d["virtualTransfer"] = T(i.virtualTransfer);
  d["useSmoothGraph"] = T(i.useSmoothGraph);
  d["massFileTransfer"] = T(i.massFileTransfer);
  d["hideClientPath"] = T(i.hideClientPath);
  d["totalFileSize"] = T(i.totalFileSize);
  d["browserCheckTime"] = T(i.browserCheckTime);
  d["karmoECM"] = T(i.karmoECM);
  // karmoECMUpload is dereferenced whatever karmoECM says, so the record must have that object
  // even when the flag is false.
  d["ecm.user"] = T(i.karmoECMUpload->user);
  d["ecm.regfolUrl"] = T(i.karmoECMUpload->regfolUrl);
  d["ecm.authSettingUrl"] = T(i.karmoECMUpload->authSettingUrl);
  d["ecm.docTitle"] = T(i.karmoECMUpload->GetDocTitle());
  d["ecm.isMulti"] = T(i.karmoECMUpload->isMulti);
  d["ecm.isAvailableZipUpload"] = T(i.karmoECMUpload->isAvailableZipUpload);
  {
    // The lock covers both the null check and the reads through the pointer, so the watermark
    // can't be swapped in between by code that takes the same lock. The block ends before the
    // thumbnails are read, so the two locks are never held together here. An absent watermark
    // reads "none", which differs from one with empty fields because that still has its bars.
    boost::lock_guard<boost::mutex> lock(i.watermarkLock);
    d["watermark"] = i.watermark ? T(i.watermark->url) + "|" + T(i.watermark->positionX) + "|" +
                                       T(i.watermark->positionY) + "|" + IndexText(i.watermark->indexes)
                                 : "none";
  }
  {
    boost::lock_guard<boost::mutex> lock(i.thumbnailLock);
    std::string list;
    // Thumbnails are written in list order, so the same entries in another order count as a
    // difference. An empty list gives an empty string.
    for (const auto& t : i.thumbnails) {
      list += "(" + T(t.width) + "x" + T(t.height) + "," + T(t.baseLine) + "," + IndexText(t.indexes) + ")";
    }
    d["thumbnails"] = list;
  }
  return d;
}

inline Dump AllFields(const CWebpageDownloadTransferInfo& i) {
  // Casting to the download record, not to CTransferInfo, brings in both lower layers: that
  // overload adds the download fields on top of the common ones.
  Dump d = AllFields(static_cast<const CTransferDownloadInfo&>(i));
  d["downloadPath"] = T(i.downloadPath);
  d["useExecute"] = T(i.useExecute);
  d["language"] = T(i.language);
  d["resource"] = T(i.resource);
  d["virtualTransfer"] = T(i.virtualTransfer);
  d["downloadIntegrity"] = T(i.downloadIntegrity);
  d["downloadIntegrityFile"] = T(i.downloadIntegrityFile);
  d["useOpenFolder"] = T(i.useOpenFolder);
  d["massFileTransfer"] = T(i.massFileTransfer);
  d["browserCheckTime"] = T(i.browserCheckTime);
  d["totalFileSize"] = T(i.totalFileSize);
  d["karmoECM"] = T(i.karmoECM);
  d["downloadUseDb"] = T(i.downloadUseDb);
  return d;
}

// Text of the keys whose values differ, for failure messages.
inline std::string Differences(const Dump& expected, const Dump& actual) {
  // Two passes are needed. The first walks the expected keys and finds changed or absent values;
  // the second finds keys that only the actual dump has. A changed sliceSize gives the line "
  // sliceSize: expected [10] got [20]".
  std::string out;
  for (const auto& [key, value] : expected) {
    const auto it = actual.find(key);
    // The marker keeps an absent key apart from a key whose value is an empty string.
    const std::string other = it == actual.end() ? "<missing>" : it->second;
    if (other != value) out += "  " + key + ": expected [" + value + "] got [" + other + "]\n";
  }
  for (const auto& [key, value] : actual) {
    if (expected.find(key) == expected.end()) out += "  " + key + ": unexpected [" + value + "]\n";
  }
  return out;
}

}  // namespace reqdump
