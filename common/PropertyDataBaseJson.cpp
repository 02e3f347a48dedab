// The JSON forms of the job options: the "property.conf" form read by
// FromJson and the full and short forms written by ToJson.
#include "common/PropertyDataBase.h"

#include "common/StringConvert.h"

namespace {

// Returns a reference to a shared null value for a missing key, so callers can convert or test the
// result without a separate check. The object argument must really be a JSON object, because
// FindMember requires one; FromJson checks that before its first call. The reference stays valid
// only while the object is alive and unmodified.
const WJsonValue& Member(const WJsonValue& object, const wchar_t* key) {
  static const WJsonValue kNull;
  const auto it = object.FindMember(key);
  return it == object.MemberEnd() ? kNull : it->value;
}

// Each reader keeps the current value as the default, so a missing member or
// one that does not convert leaves the option unchanged.
void Read(const WJsonValue& object, const wchar_t* key, std::string& option) {
  // The overload is chosen by the C++ type of the option, so changing a member's type in the class
  // also changes which conversion its JSON value goes through.
  option = WJsonValueToString(Member(object, key), option);
}
void Read(const WJsonValue& object, const wchar_t* key, std::wstring& option) {
  option = WJsonValueToWString(Member(object, key), option);
}
void Read(const WJsonValue& object, const wchar_t* key, bool& option) {
  option = WJsonValueToBool(Member(object, key), option);
}
void Read(const WJsonValue& object, const wchar_t* key, int32_t& option) {
  option = WJsonValueToInt(Member(object, key), option);
}
void Read(const WJsonValue& object, const wchar_t* key, int64_t& option) {
  option = WJsonValueToInt64(Member(object, key), option);
}
void Read(const WJsonValue& object, const wchar_t* key, uint64_t& option) {
  option = WJsonValueToUint64(Member(object, key), option);
}

// These bits are shared by GetLogLevel, SetLogLevel and FromJson, and they travel between programs
// as "logLevel", so their values must stay the same on both sides.
constexpr uint64_t kLogBasicAndHttp = 0x1;
constexpr uint64_t kLogDebug = 0x2;
constexpr uint64_t kLogMT = 0x4;
constexpr uint64_t kLogDetail = 0x10000;

}  // namespace

// One bit stands for both basicLog and httpLog, so either of them sets it. Debug and detail
// together give 0x2 | 0x10000 = 0x10002. Passing a level on through SetLogLevel therefore turns
// both basic switches on even when just one was set.
uint64_t CPropertyDataBase::GetLogLevel() const {
  return (basicLog || httpLog ? kLogBasicAndHttp : 0) | (debugLog ? kLogDebug : 0) | (MTLog ? kLogMT : 0) |
         (isDetailLog ? kLogDetail : 0);
}

// Assigns every switch, so a bit that is absent turns its log off; FromJson, by contrast, can only
// turn logs on. Bits other than the four known ones are ignored.
void CPropertyDataBase::SetLogLevel(uint64_t level) {
  basicLog = httpLog = (level & kLogBasicAndHttp) != 0;
  debugLog = (level & kLogDebug) != 0;
  MTLog = (level & kLogMT) != 0;
  isDetailLog = (level & kLogDetail) != 0;
}

namespace {

// Replacement for secrets in log output; an empty value stays empty so the
// log still tells whether one was given.
const wchar_t kMasked[] = L"********";

// Appends members to a JSON object owned by the caller. It keeps references only, so the object
// and the allocator must outlive it, and the value must already be an object. AddMember does not
// look for an existing key, so adding a key twice would write it twice.
class Writer {
 public:
  Writer(WJsonValue& object, WJsonDocument::AllocatorType& allocator)
      : object_(object), allocator_(allocator) {}

  void Add(const wchar_t* key, const std::wstring& text) {
    // StringRef stores the key as a pointer without copying, so keys must be string literals or
    // otherwise outlive the document. The text is copied into the allocator, which lets callers
    // pass temporaries such as the result of Utf8ToWide.
    object_.AddMember(rapidjson::StringRef(key), WJsonValue(text.c_str(), text.size(), allocator_),
                      allocator_);
  }
  void Add(const wchar_t* key, const std::string& utf8) { Add(key, Utf8ToWide(utf8)); }
  void Add(const wchar_t* key, bool flag) { Put(key, WJsonValue(flag)); }
  void Add(const wchar_t* key, int32_t number) { Put(key, WJsonValue(number)); }
  void Add(const wchar_t* key, int64_t number) { Put(key, WJsonValue(number)); }
  void Add(const wchar_t* key, uint64_t number) { Put(key, WJsonValue(number)); }
  // Takes the value by copy of the handle because AddMember moves its content out and leaves a
  // null behind; the parameter absorbs that instead of a caller's variable.
  void Put(const wchar_t* key, WJsonValue value) {
    object_.AddMember(rapidjson::StringRef(key), value, allocator_);
  }
  void AddTable(const wchar_t* key, const SpeedRangeList& table) {
    WJsonValue array(rapidjson::kArrayType);
    for (const auto& range : table) {
      // A fresh value is needed for each row, since PushBack moves the band into the array.
      WJsonValue band;
      WriteSpeedRange(range, allocator_, band);
      array.PushBack(band, allocator_);
    }
    Put(key, std::move(array));
  }

 private:
  WJsonValue& object_;
  WJsonDocument::AllocatorType& allocator_;
};

// Entries come out in the set's sorted order, so the same list gives the same log text: "b" and
// "a" become "a, b". An empty set gives an empty text.
std::wstring JoinWhiteList(const std::set<std::string>& whiteList) {
  std::string joined;
  for (const auto& entry : whiteList) {
    if (!joined.empty()) joined += ", ";
    joined += entry;
  }
  return Utf8ToWide(joined);
}

}  // namespace

// Works as an overlay: values that are not objects change nothing, and calling it again applies a
// second source on top of the first. The log switches are read from "logLevel" alone; the separate
// "basicLog", "httpLog", "debugLog" and "MTLog" keys that ToJson writes are not read here.
void CPropertyDataBase::FromJson(const WJsonValue& value) {
  if (!value.IsObject()) return;
  Read(value, L"transferName", transferName);
  Read(value, L"charset", charset);
  Read(value, L"userAgent", userAgent);
  Read(value, L"cookie", cookie);
  Read(value, L"JSessionId", JSessionId);
  Read(value, L"browserInfo", browserInfo);
  Read(value, L"downloadType", downloadType);
  Read(value, L"transferBufferSize", transferBufferSize);
  Read(value, L"uss", uss);
  Read(value, L"dss", dss);
  Read(value, L"attachFileSize", attachFileSize);
  Read(value, L"usc", usc);
  Read(value, L"dsc", dsc);
  Read(value, L"autoSetting", autoSetting);
  Read(value, L"optimizationSession", optimizationSession);
  Read(value, L"checkOptimizationSessionTime", checkOptimizationSessionTime);
  Read(value, L"optimizationSessionCount", optimizationSessionCount);
  Read(value, L"limitRate", limitRate);
  Read(value, L"connectTimeoutSecond", connectTimeoutSecond);
  Read(value, L"socketTimeoutSecond", socketTimeoutSecond);
  Read(value, L"socketTimeoutSecondsPerBytes", socketTimeoutSecondsPerBytes);
  Read(value, L"socketTimeoutBytes", socketTimeoutBytes);
  Read(value, L"lowSpeedTimeoutSecond", lowSpeedTimeoutSecond);
  Read(value, L"useProxy", useProxy);
  Read(value, L"proxyUserID", proxyUserID);
  Read(value, L"proxyPassword", proxyPassword);
  Read(value, L"integritySlice", integritySlice);
  Read(value, L"integrityFile", integrityFile);
  Read(value, L"downloadIntegrity", downloadIntegrity);
  Read(value, L"downloadIntegrityFile", downloadIntegrityFile);

  // The level only switches logs on: a switch already on stays on.
  const uint64_t logLevel = WJsonValueToUint64(Member(value, L"logLevel"), 0);
  // A level of 0x10002 turns on debugLog and isDetailLog and leaves the other switches as they
  // were. A missing or unconvertible level counts as 0 and changes nothing.
  if (logLevel & kLogBasicAndHttp) basicLog = httpLog = true;
  if (logLevel & kLogDebug) debugLog = true;
  if (logLevel & kLogMT) MTLog = true;
  if (logLevel & kLogDetail) isDetailLog = true;

  Read(value, L"isMrtVersion2", isMrtVersion2);
  Read(value, L"isMultipartMrt", isMultipartMrt);
  Read(value, L"resumeInfoPath", resumeInfoPath);
  Read(value, L"transferStatusDelay", transferStatusDelay);
  Read(value, L"speedCheckTimeout", speedCheckTimeout);
  Read(value, L"speedCheckTime", speedCheckTime);
  Read(value, L"retryTransferCount", retryTransferCount);
  Read(value, L"retryTransferDelay", retryTransferDelay);
  Read(value, L"disableClientIO", disableClientIO);
  Read(value, L"disableServerIO", disableServerIO);
  Read(value, L"disableDB", disableDB);
  Read(value, L"limiteWriteBufferSize", limiteWriteBufferSize);
  Read(value, L"uploadDiscount", uploadDiscount);
  Read(value, L"downloadDiscount", downloadDiscount);
  Read(value, L"multiAdapter", multiAdapter);
  Read(value, L"viaTransfer", viaTransfer);
  Read(value, L"hideClientPath", hideClientPath);
  Read(value, L"s3Transfer", s3Transfer);
  Read(value, L"preSignedUrl", preSignedUrl);
  Read(value, L"checkAnotherProcess", checkAnotherProcess);
  Read(value, L"useSendTransferCompleted", useSendTransferCompleted);
  Read(value, L"mtInterval", mtInterval);

  // The two tables are replaced independently, so a file may give one and keep the built-in other.
  const WJsonValue& speedCheckData = Member(value, L"speedCheckData");
  if (speedCheckData.IsObject()) {
    const WJsonValue& sessionInfo = Member(speedCheckData, L"speedCheckSessionInfo");
    if (!sessionInfo.IsNull()) {
      // Cleared first so that the built-in bands do not remain beside the configured ones. A
      // missing key or an explicit null never gets here and keeps the current table.
      speedCheckSessionInfo.clear();
      ParseSpeedRangeList(speedCheckSessionInfo, sessionInfo);
    }
    const WJsonValue& sliceInfo = Member(speedCheckData, L"speedCheckSliceInfo");
    if (!sliceInfo.IsNull()) {
      speedCheckSliceInfo.clear();
      ParseSpeedRangeList(speedCheckSliceInfo, sliceInfo);
    }
  }
}

void CPropertyDataBase::ToJson(WJsonValue& value, WJsonDocument::AllocatorType& allocator,
                               bool full) const {
  // Drops whatever the value held before, so a reused value does not collect duplicate keys.
  value.SetObject();
  Writer out(value, allocator);
  out.Add(L"transferName", transferName);
  out.Add(L"charset", charset);
  out.Add(L"userAgent", userAgent);
  out.Add(L"cookie", cookie);
  out.Add(L"JSessionId", JSessionId);
  out.Add(L"browserInfo", browserInfo);
  out.Add(L"downloadType", downloadType);
  out.Add(L"transferBufferSize", transferBufferSize);

  // This group depends on the detail log switch and not on the full argument, so either form may
  // carry or lack it. Readers of the result must not count on these keys being present.
  if (isDetailLog) {
    out.Add(L"origin", origin);
    out.Add(L"referer", referer);
    out.Add(L"uss", uss);
    out.Add(L"dss", dss);
    out.Add(L"usc", usc);
    out.Add(L"dsc", dsc);
    out.Add(L"optimizationSession", optimizationSession);
    out.Add(L"checkOptimizationSessionTime", checkOptimizationSessionTime);
    out.Add(L"optimizationSessionCount", optimizationSessionCount);
    out.Add(L"attachFileSize", attachFileSize);
    out.Add(L"multiAdapter", multiAdapter);
    out.Add(L"viaTransfer", viaTransfer);
  }

  out.Add(L"autoSetting", autoSetting);
  out.Add(L"limitRate", limitRate);
  out.Add(L"maxFileCount", maxFileCount);
  out.Add(L"maxTotalFileSize", maxTotalFileSize);
  out.Add(L"connectTimeoutSecond", connectTimeoutSecond);
  out.Add(L"socketTimeoutSecond", socketTimeoutSecond);
  out.Add(L"socketTimeoutSecondsPerBytes", socketTimeoutSecondsPerBytes);
  out.Add(L"socketTimeoutBytes", socketTimeoutBytes);
  out.Add(L"lowSpeedTimeoutSecond", lowSpeedTimeoutSecond);
  out.Add(L"integritySlice", integritySlice);
  out.Add(L"integrityFile", integrityFile);
  out.Add(L"downloadIntegrity", downloadIntegrity);
  out.Add(L"downloadIntegrityFile", downloadIntegrityFile);
  out.Add(L"basicLog", basicLog);
  out.Add(L"httpLog", httpLog);
  out.Add(L"debugLog", debugLog);
  out.Add(L"MTLog", MTLog);
  out.Add(L"speedCheckTimeout", speedCheckTimeout);
  out.Add(L"speedCheckTime", speedCheckTime);
  out.Add(L"resumeInfoPath", resumeInfoPath);
  out.Add(L"transferStatusDelay", transferStatusDelay);
  out.Add(L"retryTransferCount", retryTransferCount);
  out.Add(L"retryTransferDelay", retryTransferDelay);
  out.Add(L"whiteList", JoinWhiteList(whiteList));
  out.Add(L"useProxy", useProxy);
  out.Add(L"disableClientIO", disableClientIO);
  out.Add(L"disableServerIO", disableServerIO);
  out.Add(L"disableDB", disableDB);
  out.Add(L"limiteWriteBufferSize", static_cast<uint64_t>(limiteWriteBufferSize));
  out.Add(L"checkAnotherProcess", checkAnotherProcess);
  out.Add(L"useSendTransferCompleted", useSendTransferCompleted);
  out.Add(L"mtInterval", mtInterval);

  // The two forms differ only in this branch. Three keys here have an "is" prefix that FromJson
  // does not look for: "isViaTransfer", "isS3Transfer" and "isPreSignedUrl". With detail logging
  // on, viaTransfer appears under both of its names.
  if (full) {
    out.Add(L"transferId", transferId);
    out.Add(L"MFTServerURL", MFTServerURL);
    out.Add(L"isHighSpeed", isHighSpeed);
    out.Add(L"isCrypt", isCrypt);
    out.Add(L"isEncryptMetaData", isEncryptMetaData);
    out.Add(L"isEncryptMetaDataV2", isEncryptMetaDataV2);
    out.Add(L"isResume", isResume);
    out.Add(L"isDownloadAction", isDownloadAction);
    out.Add(L"isDownloadFileSliceCompleted", isDownloadFileSliceCompleted);
    out.Add(L"isViaTransfer", viaTransfer);
    out.Add(L"hideClientPath", hideClientPath);
    out.Add(L"isS3Transfer", s3Transfer);
    out.Add(L"isPreSignedUrl", preSignedUrl);
  } else {
    out.Add(L"proxyUserID", proxyUserID);
    out.Add(L"proxyPassword", proxyPassword);
    if (!speedCheckSessionInfo.empty()) out.AddTable(L"speedCheckSessionInfo", speedCheckSessionInfo);
    if (!speedCheckSliceInfo.empty()) out.AddTable(L"speedCheckSliceInfo", speedCheckSliceInfo);
  }

  // The pointer is a public member that may be reset, hence the null test; an empty user means no
  // ECM upload was requested and the whole block is left out.
  if (karmoECMUploadInfo && !karmoECMUploadInfo->user.empty()) {
    WJsonValue karmo(rapidjson::kObjectType);
    Writer ecm(karmo, allocator);
    ecm.Add(L"user", karmoECMUploadInfo->user);
    ecm.Add(L"regfolUrl", karmoECMUploadInfo->regfolUrl);
    ecm.Add(L"authSettingUrl", karmoECMUploadInfo->authSettingUrl);
    // Read through its getter because the title can change while the job runs and has its own
    // lock.
    ecm.Add(L"docTitle", karmoECMUploadInfo->GetDocTitle());
    ecm.Add(L"isMulti", karmoECMUploadInfo->isMulti);
    ecm.Add(L"isAvailableZipUpload", karmoECMUploadInfo->isAvailableZipUpload);
    // Moving is enough because karmo was built with the same allocator as the outer object. The
    // ecm writer still refers to karmo, so nothing may be added through it after this.
    out.Put(L"karmoECMUpload", std::move(karmo));
  }
  if (!agentVersion.empty()) out.Add(L"agentVersion", agentVersion);
}

// Masks the finished JSON and not the options, so the job keeps using the real values. Each call
// builds the unmasked form first, and the value must not be logged before this returns.
void CPropertyDataBase::ToLogJson(WJsonValue& value, WJsonDocument::AllocatorType& allocator,
                                  bool full) const {
  ToJson(value, allocator, full);
  // A new secret written by ToJson must be added to this list, or it will reach the logs in clear.
  // Only top-level keys are searched, so a secret inside a nested object would need its own
  // handling.
  for (const wchar_t* key : {L"cookie", L"JSessionId", L"proxyPassword"}) {
    const auto it = value.FindMember(key);
    // The end test matters because the full form has no "proxyPassword" member.
    if (it != value.MemberEnd() && it->value.IsString() && it->value.GetStringLength() > 0) {
      // The mask is referenced, not copied, which works because kMasked lives as long as the
      // program. Its fixed length also keeps the secret's length out of the log.
      it->value.SetString(rapidjson::StringRef(kMasked));
    }
  }
}
