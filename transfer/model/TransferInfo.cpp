/*
 * Turns the JSON text of a transfer request into typed fields, and moves those fields to and from
 * the columns of a stored record. ParseRequest parses into a local document, swaps it into request
 * once it has proved to be an object, and then lets the Read steps fill the fields from it; the
 * file key check comes last because it depends on what those steps read. FromRecordJson and
 * ToRecordColumns work from one shared field table, so a column is written and read under the same
 * name and form. Parse and key failures come back as false, with the reason in parseError.
 */
#include "transfer/model/TransferInfo.h"

#include <algorithm>

#include "common/CryptoHelper.h"
#include "common/SecureRandom.h"
#include "common/BoundedJson.h"
#include "transfer/model/RecordProtection.h"
#include "transfer/model/TransferRecordField.h"

namespace {

using Info = CTransferInfo;
using F = RecordForm;

// Sizes in bytes of the decoded values, not of their Base64 text; EnsureUploadFileKey accepts a
// pair only when both match exactly.
constexpr size_t kFileKeySize = 32;
constexpr size_t kFileIvSize = 16;

// Columns of the request row beside the base columns. "jsonRequestParams" is
// handled on its own: its empty and unparsable texts keep the document.
const RecordField<Info> kRequestFields[] = {
    {"encryptMetaData", F::kDecimal, &Info::encryptMetaData},
    {"encryptMetaDataV2", F::kDecimal, &Info::encryptMetaDataV2},
    {"skipErrorFile", F::kDecimal, &Info::skipErrorFile},
    {"showTransferFileStatus", F::kDecimal, &Info::showTransferFileStatus},
    {"cancelModifiedUploadFile", F::kDecimal, &Info::cancelModifiedUploadFile},
    {"createRootFolder", F::kDecimal, &Info::createRootFolder},
    {"newRelayTransfer", F::kDecimal, &Info::newRelayTransfer},
    {"mergeTransfer", F::kDecimal, &Info::mergeTransfer},
    {"lastFolderMonitoringUrl", F::kProtected, &Info::lastFolderMonitoringUrl},
    {"scheduleId", F::kPlain, &Info::scheduleId},
    {"realTimeSchedule", F::kDecimal, &Info::realTimeSchedule},
};
constexpr const char* kRequestJsonKey = "jsonRequestParams";

// The object test must come first, since looking up a member is defined only for objects. A member
// that is present but null still counts as present.
bool Has(const WJsonValue& object, const wchar_t* name) {
  return object.IsObject() && object.FindMember(name) != object.MemberEnd();
}
std::wstring Text(const WJsonValue& object, const wchar_t* name) {
  return WJsonValueToWString(WJsonMember(object, name), L"");
}
std::string Utf8Text(const WJsonValue& object, const wchar_t* name) {
  return WJsonValueToString(WJsonMember(object, name), "");
}
bool Bool(const WJsonValue& object, const wchar_t* name, bool defaultValue) {
  return WJsonValueToBool(WJsonMember(object, name), defaultValue);
}
int32_t Int(const WJsonValue& object, const wchar_t* name, int32_t defaultValue) {
  return WJsonValueToInt(WJsonMember(object, name), defaultValue);
}

// Deep copy of a request member into its own document; null when missing.
void CopyMember(const WJsonValue& object, const wchar_t* name, WJsonDocument& target) {
  // The copy uses its own allocator, so target stays valid after request is replaced. The swap
  // also drops what target held, so a member missing from this request does not leave the one of
  // an earlier parse behind.
  WJsonDocument copy;
  CopyWJsonValue(WJsonMember(object, name), copy, copy.GetAllocator());
  target.Swap(copy);
}

// The match is exact and case-sensitive: "sha1" is known, while "SHA1" is not and ApplyIntegrity
// turns it into md5.
bool IsKnownChecksum(const std::wstring& mode) { return mode == L"crc32" || mode == L"md5" || mode == L"sha1"; }

}  // namespace

CTransferInfo::CTransferInfo() { transferInfoType = TRANSFER_INFO_UPLOAD; }

CTransferInfo::CTransferInfo(const std::string& id) : CTransferBaseInfo(id) {
  transferInfoType = TRANSFER_INFO_UPLOAD;
}

CTransferInfo::~CTransferInfo() = default;

// Takes one column per call. The base class sees every key first, then the document column is
// handled here, and the rest goes through the field table. The document is decrypted with
// transferId, which ToRecordColumns also passes when encrypting, so the id must be set before this
// column arrives.
void CTransferInfo::FromRecordJson(const std::string& key, const std::string& value) {
  CTransferBaseInfo::FromRecordJson(key, value);
  if (key == kRequestJsonKey) {
    const std::wstring text = value.empty() ? std::wstring() : DecryptRecordText(transferId, value);
    if (text.empty()) return;
    WJsonDocument parsed;
    // Parsing into a local document and swapping only on success keeps the current request intact
    // when the stored text is damaged.
    if (ParseBoundedWJson(text, parsed)) request.Swap(parsed);
    return;
  }
  ReadRecordField(kRequestFields, *this, key, value);
}

RecordColumns CTransferInfo::ToRecordColumns() const {
  RecordColumns columns = CTransferBaseInfo::ToRecordColumns();
  // A null request is stored as the encryption of an empty text; reading it back ends at the
  // empty-text return, so the document stays as it was.
  columns.emplace_back(kRequestJsonKey, EncryptRecordText(transferId, GetRequestJsonText()));
  WriteRecordFields(kRequestFields, *this, columns);
  return columns;
}

const WJsonValue& CTransferInfo::GetFilesJson() const { return WJsonMember(request, L"files"); }

std::wstring CTransferInfo::GetRequestJsonText() const {
  return request.IsNull() ? std::wstring() : WJsonToText(request);
}

// A valid pair that is already present is kept, so a second ParseRequest on a request that names
// no key goes on with the random pair made by the first. Otherwise key and iv are replaced
// together: a 32-byte key with a 12-byte iv loses both.
bool CTransferInfo::EnsureUploadFileKey() {
  if (!security) return true;
  // An empty key also gives true here, because all_of holds for an empty range.
  const bool zeroKey = std::all_of(key.begin(), key.end(), [](char c) { return c == 0; });
  if (key.size() == kFileKeySize && iv.size() == kFileIvSize && !zeroKey) return true;
  key = SecureRandomString(kFileKeySize);
  iv = SecureRandomString(kFileIvSize);
  // The sizes are tested again because a result of the wrong length is how a failed generator
  // shows. Both values are then emptied, so no half-made pair remains.
  if (key.size() == kFileKeySize && iv.size() == kFileIvSize) return true;
  key.clear();
  iv.clear();
  parseError = "no random file key could be made for the encrypted upload";
  return false;
}

// Accepts an object with type and mode, or a bare string that is the type and implies md5. For
// example, "both" sets md5 for slices and file, while type "block" with mode "sha1" sets
// integritySlice to sha1 and leaves integrityFile alone. A value of another JSON type changes
// nothing.
void CTransferInfo::ApplyIntegrity(const WJsonValue& integrity) {
  std::wstring type;
  std::wstring mode;
  if (integrity.IsObject()) {
    type = Text(integrity, L"type");
    mode = Text(integrity, L"mode");
  } else if (integrity.IsString()) {
    type = WJsonValueToWString(integrity, L"");
    mode = L"md5";
  } else {
    return;
  }
  if (!IsKnownChecksum(mode)) mode = L"md5";
  if (type == L"block") {
    integritySlice = mode;
  } else if (type == L"file") {
    integrityFile = mode;
  } else if (type == L"both") {
    integritySlice = mode;
    integrityFile = mode;
  } else {
    // An unlisted or missing type switches both checksums off, whatever the mode says.
    integritySlice.clear();
    integrityFile.clear();
  }
}

// The servers, the paths and the target rule.
void CTransferInfo::ReadServersAndPaths(const WJsonValue& r) {
  action = Text(r, L"action");
  transferServer = Text(r, L"transferServer");
  viaUrl = Text(r, L"viaUrl");
  monitorServer = Text(r, L"monitorServer");
  // An address that IsHttpUrl rejects is treated as if none had been given.
  if (!IsHttpUrl(monitorServer)) monitorServer.clear();
  responseServer = Text(r, L"responseServer");
  monitoringPath = Text(r, L"MonitoringPath");
  rootPath = Text(r, L"rootpath");
  savePath = Text(r, L"savepath");
  userId = Text(r, L"userid");
  userPart = Text(r, L"UserPart");
  serverId = Text(r, L"ServerId");
  serverGroupId = Text(r, L"ServerGroupId");
  SetDuplicationFile(Text(r, L"target-action"));
  targetSubMode = Text(r, L"target-submode");
  inputDir = Text(r, L"target-submode-cus");
}

// "send-filetype": which files of the folder are sent.
void CTransferInfo::ReadFileFilter(const WJsonValue& r) {
  // There is no default branch: a missing or unlisted value leaves specificFile as it was.
  const std::wstring sendFileType = Text(r, L"send-filetype");
  if (sendFileType == L"size") {
    specificFile = SPECIFIC_FILE_SIZE;
  } else if (sendFileType == L"new") {
    specificFile = SPECIFIC_FILE_NEW;
  } else if (sendFileType == L"name") {
    specificFile = SPECIFIC_FILE_NAME;
  } else if (sendFileType == L"realTime") {
    specificFile = SPECIFIC_FILE_REAL_TIME;
  }
}

// "advanced": security, the given file key and the integrity rule.
void CTransferInfo::ReadAdvanced(const WJsonValue& r) {
  // Without "advanced", security, key and iv keep their values; with it, a missing "security" sets
  // the flag to false.
  if (Has(r, L"advanced")) {
    const WJsonValue& advanced = WJsonMember(r, L"advanced");
    security = Bool(advanced, L"security", false);
    if (Has(advanced, L"key") && Has(advanced, L"iv")) {
      std::string decodedKey = Base64Decode(Utf8Text(advanced, L"key"));
      std::string decodedIv = Base64Decode(Utf8Text(advanced, L"iv"));
      // The pair is taken over only when both parts decode to something, so a given key is not
      // combined with an older iv. Lengths are not checked here; EnsureUploadFileKey does that for
      // uploads with security on.
      if (!decodedKey.empty() && !decodedIv.empty()) {
        key.swap(decodedKey);
        iv.swap(decodedIv);
      }
    }
    if (Has(advanced, L"integrity")) ApplyIntegrity(WJsonMember(advanced, L"integrity"));
  }
}

// The transfer's mode, slices and sessions.
void CTransferInfo::ReadTransferOptions(const WJsonValue& r) {
  regularExpression = Text(r, L"send-filetype-cus");
  ignoreCase = Bool(r, L"ignoreCase", false);
  resume = Bool(r, L"resume", false);
  isHighSpeed = Bool(r, L"isHighSpeed", true);
  product = Text(r, L"product");

  sliceSize = WJsonValueToInt64(WJsonMember(r, L"sliceSize"), 0);
  sessionCount = Int(r, L"sessionCount", 0);
  optimizationSession = Bool(r, L"optimizationSession", false);
  // This field and the next pass their current value as the default, so a missing key keeps it,
  // whereas most keys here fall back to a fixed value.
  checkOptimizationSessionTime = Int(r, L"checkOptimizationSessionTime", checkOptimizationSessionTime);
  optimizationSessionCount = Int(r, L"optimizationSessionCount", optimizationSessionCount);
  isSliceTransfer = Bool(r, L"isSliceTransfer", false);
  isViaTransfer = Bool(r, L"isViaTransfer", false);
  isPresignedUrl = Bool(r, L"isPresignedUrl", false);
}

// "timeout": the socket's bounds.
void CTransferInfo::ReadTimeout(const WJsonValue& r) {
  if (Has(r, L"timeout")) {
    const WJsonValue& timeout = WJsonMember(r, L"timeout");
    socketTimeoutSecond = Int(timeout, L"minSeconds", socketTimeoutSecond);
    // A 32-bit number widened with its sign, as the request has always meant it.
    const int32_t bytes = Int(timeout, L"bytes", static_cast<int32_t>(socketTimeoutBytes));
    // The step through int64_t extends the sign: -1 becomes 18446744073709551615, not 4294967295.
    socketTimeoutBytes = static_cast<uint64_t>(static_cast<int64_t>(bytes));
    // The default passes through uint32_t so that a negative current value survives the round
    // trip: -1 becomes 4294967295 here and -1 again below. Of a larger number only the low 32 bits
    // are kept, so 4294967297 gives 1.
    const uint64_t seconds = WJsonValueToUint64(WJsonMember(timeout, L"seconds"),
                                                static_cast<uint64_t>(static_cast<uint32_t>(socketTimeoutSecondsPerBytes)));
    socketTimeoutSecondsPerBytes = static_cast<int32_t>(static_cast<uint32_t>(seconds));
  }
}

// The callback, the login, the proxy, the retries and the list limits.
void CTransferInfo::ReadCallbackAndRetries(const WJsonValue& r) {
  callbackUrl = Text(r, L"callbackURL");
  callbackExecute = Text(r, L"callbackExecute");
  callbackRequestBody = Text(r, L"callbackRequestBody");
  nId = Text(r, L"nId");
  nPass = Text(r, L"nPass");
  cookie = Utf8Text(r, L"cookie");
  const std::string requestReferer = Utf8Text(r, L"referer");
  // An empty or missing referer keeps the present one, unlike cookie above, which is overwritten
  // either way.
  if (!requestReferer.empty()) referer = requestReferer;

  isProxy = Bool(r, L"useProxy", false);
  isSpeedCheck = Bool(r, L"isSpeedCheck", false);
  retryCount = Int(r, L"retryCount", 10);
  retryDelay = Int(r, L"retryDelay", 5);
  maxRetryTransferCount = Int(r, L"maxRetryTransferCount", 0);
  maxFileCount = WJsonValueToUint64(WJsonMember(r, L"maxFileCount"), 0);
  maxTotalFileSize = WJsonValueToUint64(WJsonMember(r, L"maxTotalFileSize"), 0);
  fileListUrl = Text(r, L"fileListUrl");
  serverInfoUrl = Text(r, L"serverInfoUrl");
  targetDeviceId = Text(r, L"targetDeviceId");
}

// The metadata, error and policy flags, the charset and the rate limit.
void CTransferInfo::ReadJobFlags(const WJsonValue& r) {
  encryptMetaData = Bool(r, L"encryptMetaData", false);
  skipErrorFile = Bool(r, L"skipErrorFile", false);
  showTransferFileStatus = Bool(r, L"showTransferFileStatus", false);
  cancelModifiedUploadFile = Bool(r, L"uploadPolicy", false);

  charset = WJsonValueToString(WJsonMember(r, L"charset"), charset);
  limitRate = Int(r, L"limitRate", 0);
  safeRelayTransfer = Bool(r, L"safeRelayTransfer", false);
  attachFileSize = WJsonValueToInt64(WJsonMember(r, L"attachFileSize"), 0);
  mrtVersion2 = Bool(r, L"mrtVersion2", false);
  encryptMetaDataV2 = Bool(r, L"encryptMetaDataV2", false);
}

// The completion event, the relay, merge and schedule keys.
void CTransferInfo::ReadCompletionAndSchedule(const WJsonValue& r) {
  // Without this member both event fields keep their earlier values.
  if (Has(r, L"transferCompletedEvent")) {
    const WJsonValue& event = WJsonMember(r, L"transferCompletedEvent");
    useSendTransferCompleted = Bool(event, L"use", false);
    transferCompletedUrl = Text(event, L"url");
  }

  lastFiles = Bool(r, L"lastFiles", true);
  domain = Utf8Text(r, L"domain");
  resumeId = Utf8Text(r, L"resumeId");
  createRootFolder = Bool(r, L"createRootFolder", false);
  newRelayTransfer = Bool(r, L"newRelayTransfer", false);
  // The request says "isMerge" where the record column is "mergeTransfer"; the two names are
  // independent and both must stay readable.
  mergeTransfer = Bool(r, L"isMerge", false);
  lastFolderMonitoringUrl = Text(r, L"lastFolderMonitoringUrl");
  scheduleId = Utf8Text(r, L"scheduleId");
  realTimeSchedule = Bool(r, L"isRealTimeSchedule", false);
  sendLogUrl = Text(r, L"sendLogUrl");
  isCompress = Bool(r, L"isCompress", false);
}

// The members kept as JSON for the requests built later.
void CTransferInfo::CopyJsonMembers(const WJsonValue& r) {
  CopyMember(r, L"customHeader", customHeader);
  CopyMember(r, L"postData", postData);
  CopyMember(r, L"whiteList", whiteList);
  CopyMember(r, L"custom", custom);
}

// Both early refusals return before the swap, so they touch nothing but parseError.
bool CTransferInfo::ParseRequest() {
  WJsonDocument parsed;
  std::string error;
  if (!ParseBoundedWJson(requestParams, parsed, &error)) {
    parseError = "request " + error;
    return false;
  }
  // A request is an object; anything else is not a transfer request at all.
  if (!parsed.IsObject()) {
    parseError = "request is not a JSON object";
    return false;
  }
  // Must precede the steps below, because EnsureUploadFileKey may set a new error that has to
  // remain.
  parseError.clear();
  request.Swap(parsed);
  const WJsonValue& r = request;

  ReadServersAndPaths(r);
  ReadFileFilter(r);
  ReadAdvanced(r);
  ReadTransferOptions(r);
  ReadTimeout(r);
  ReadCallbackAndRetries(r);
  ReadJobFlags(r);
  ReadCompletionAndSchedule(r);
  CopyJsonMembers(r);
  // Runs after ReadAdvanced, which supplies security and any given key. A failure here comes late:
  // request and the fields already hold the new values.
  if (isUpload && !EnsureUploadFileKey()) return false;
  return true;
}
