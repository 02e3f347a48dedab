/*
 * Moves a transfer record between its fields and their stored texts through one table,
 * kBaseFields, which ties each record key to a text form and a member. FromRecordJson and
 * ToRecordColumns both work from that table, so one row serves reading and writing alike. The
 * transferId row stands first because the protected forms depend on that field: columns replayed
 * in table order then decrypt. The other methods convert the JSON fields to and from text, apply
 * request words and keep the transfer times.
 */
#include "transfer/model/TransferBaseInfo.h"

#include <cwctype>

#include "common/BoundedJson.h"
#include "transfer/model/TransferRecordField.h"

namespace {

using Base = CTransferBaseInfo;
using F = RecordForm;

// The stored columns of the base record. Fields without a row (viaUrl,
// resume, whiteList, nextTransferTime, resumeId, isSpeedCheck, useDb,
// lastFiles) come from the request again when a stored transfer is parsed.
const RecordField<Base> kBaseFields[] = {
    {"transferId", F::kPlain, &Base::transferId},
    {"action", F::kPlain, &Base::action},
    {"transferServer", F::kProtected, &Base::transferServer},
    {"monitorServer", F::kProtectedUrl, &Base::monitorServer},
    {"responseServer", F::kProtected, &Base::responseServer},
    {"rootPath", F::kProtected, &Base::rootPath},
    {"savePath", F::kProtected, &Base::savePath},
    {"dataSubDir", F::kPlain, &Base::dataSubDir},
    {"monitoringPath", F::kProtected, &Base::monitoringPath},
    {"userId", F::kPlain, &Base::userId},
    {"userPart", F::kPlain, &Base::userPart},
    {"serverHost", F::kPlain, &Base::serverHost},
    {"serverId", F::kPlain, &Base::serverId},
    {"serverGroupId", F::kPlain, &Base::serverGroupId},
    {"duplicationFile", F::kDecimal, &Base::duplicationFile},
    {"targetSubMode", F::kPlain, &Base::targetSubMode},
    {"inputDir", F::kProtected, &Base::inputDir},
    {"specificFile", F::kDecimal, &Base::specificFile},
    {"regularExpression", F::kPlain, &Base::regularExpression},
    {"ignoreCase", F::kDecimal, &Base::ignoreCase},
    {"security", F::kDecimal, &Base::security},
    {"postData", F::kProtectedJson, &Base::postData},
    {"customHeader", F::kProtectedJson, &Base::customHeader},
    {"product", F::kPlain, &Base::product},
    {"integritySlice", F::kPlain, &Base::integritySlice},
    {"integrityFile", F::kPlain, &Base::integrityFile},
    {"requestParams", F::kProtected, &Base::requestParams},
    {"callbackUrl", F::kProtected, &Base::callbackUrl},
    {"callbackExecute", F::kProtected, &Base::callbackExecute},
    {"callbackRequestBody", F::kProtected, &Base::callbackRequestBody},
    {"mftExtraData", F::kProtectedJson, &Base::custom},
    {"transferInfoType", F::kDecimal, &Base::transferInfoType},
    {"firstTransferTime", F::kTime, &Base::firstTransferTime},
    {"lastTransferTime", F::kTime, &Base::lastTransferTime},
    {"retryTransferCount", F::kDecimal, &Base::retryTransferCount},
    {"isRetryTransfer", F::kDecimal, &Base::isRetryTransfer},
    {"isUpload", F::kDecimal, &Base::isUpload},
    {"isStream", F::kDecimal, &Base::isStream},
    {"isHighSpeed", F::kDecimal, &Base::isHighSpeed},
    {"domain", F::kProtected, &Base::domain},
    {"sliceSize", F::kDecimal, &Base::sliceSize, BadNumber::kKeep},
    {"sessionCount", F::kDecimal, &Base::sessionCount, BadNumber::kKeep},
    {"optimizationSession", F::kDecimal, &Base::optimizationSession},
    {"checkOptimizationSessionTime", F::kDecimal, &Base::checkOptimizationSessionTime},
    {"optimizationSessionCount", F::kDecimal, &Base::optimizationSessionCount},
    {"isSliceTransfer", F::kDecimal, &Base::isSliceTransfer},
    {"isViaTransfer", F::kDecimal, &Base::isViaTransfer},
    {"isPresignedUrl", F::kDecimal, &Base::isPresignedUrl},
    {"socketTimeoutSecond", F::kDecimal, &Base::socketTimeoutSecond, BadNumber::kKeep},
    {"socketTimeoutSecondsPerBytes", F::kDecimal, &Base::socketTimeoutSecondsPerBytes, BadNumber::kKeep},
    {"socketTimeoutBytes", F::kUnsignedDecimal, &Base::socketTimeoutBytes, BadNumber::kKeep},
    {"nId", F::kProtected, &Base::nId},
    {"nPass", F::kProtected, &Base::nPass},
    {"origin", F::kProtected, &Base::origin},
    {"referer", F::kProtected, &Base::referer},
    {"cookie", F::kProtected, &Base::cookie},
    {"isProxy", F::kDecimal, &Base::isProxy},
    {"retryCount", F::kDecimal, &Base::retryCount, BadNumber::kReset, 10},
    {"retryDelay", F::kDecimal, &Base::retryDelay, BadNumber::kReset, 5},
    {"limitRate", F::kDecimal, &Base::limitRate},
    {"fileListUrl", F::kProtected, &Base::fileListUrl},
    {"serverInfoUrl", F::kProtected, &Base::serverInfoUrl},
    {"targetDeviceId", F::kProtected, &Base::targetDeviceId},
    {"charset", F::kPlainKeepEmpty, &Base::charset},
    {"isSentFileInfoList", F::kDecimal, &Base::isSentFileInfoList},
    {"isStopRetry", F::kDecimal, &Base::isStopRetry},
    {"maxRetryTransferCount", F::kDecimal, &Base::maxRetryTransferCount},
    {"safeRelayTransfer", F::kDecimal, &Base::safeRelayTransfer},
    {"attachFileSize", F::kDecimal, &Base::attachFileSize, BadNumber::kReset, 0},
    {"mrtVersion2", F::kDecimal, &Base::mrtVersion2},
    {"useSendTransferCompleted", F::kDecimal, &Base::useSendTransferCompleted},
    {"transferCompletedUrl", F::kProtected, &Base::transferCompletedUrl},
    {"maxFileCount", F::kUnsignedDecimal, &Base::maxFileCount, BadNumber::kKeep},
    {"maxTotalFileSize", F::kUnsignedDecimal, &Base::maxTotalFileSize, BadNumber::kKeep},
    // A random key made for an encrypted upload is not in the request text, so
    // a resumed job needs it from the store to keep encrypting with it.
    {"key", F::kProtectedBytes, &Base::key},
    {"iv", F::kProtectedBytes, &Base::iv},
    {"sendLogUrl", F::kProtected, &Base::sendLogUrl},
    {"isCompress", F::kDecimal, &Base::isCompress},
    {"userName", F::kProtected, &Base::userName},
};

// A null document, an array or a plain number gives empty text, while an empty object is still an
// object and gives its own text. A caller can therefore tell "nothing set" from "set but empty".
std::wstring ObjectText(const WJsonDocument& value) {
  return value.IsObject() ? WJsonToText(value) : std::wstring();
}

}  // namespace

CTransferBaseInfo::CTransferBaseInfo() = default;

// Only the id is set here; the other fields start from their initializers in the class, such as
// retryCount 10 and charset "UTF-8". With the id in place, protected columns can be restored at
// once.
CTransferBaseInfo::CTransferBaseInfo(const std::string& id) : transferId(id) {}

CTransferBaseInfo::~CTransferBaseInfo() = default;

void CTransferBaseInfo::SetDuplicationFile(const std::wstring& word) {
  // Without this return an absent word would reach the fallback below and replace an earlier
  // choice, such as "overwrite", with numbering.
  if (word.empty()) return;
  duplicationFile = DuplicationFileFromWord(word, DUPLICATION_NUMBERING);
}

std::wstring CTransferBaseInfo::GetRequestParams() const { return requestParams; }

// The row's BadNumber entry decides what a malformed number does: "abc" for retryCount gives 10,
// for sliceSize it keeps the present value, and for limitRate it throws. The exception passes
// through to the caller, and keys handled before it stay set, so the record is then only partly
// restored.
void CTransferBaseInfo::FromRecordJson(const std::string& key, const std::string& value) {
  ReadRecordField(kBaseFields, *this, key, value);
}

// Protected columns are enciphered under the transferId held at this moment. If the id changes
// later, columns written earlier no longer decrypt under the new one, so they have to be written
// again together with it.
RecordColumns CTransferBaseInfo::ToRecordColumns() const {
  RecordColumns columns;
  WriteRecordFields(kBaseFields, *this, columns);
  return columns;
}

std::wstring CTransferBaseInfo::GetCustomHeaderText() const { return ObjectText(customHeader); }
std::wstring CTransferBaseInfo::GetPostDataText() const { return ObjectText(postData); }
std::wstring CTransferBaseInfo::GetCustomText() const { return ObjectText(custom); }

// Empty text is not valid JSON, so passing it to one of these three setters gives a null value,
// unlike SetCharset, where empty text keeps what is there.
void CTransferBaseInfo::SetCustomHeaderText(const std::wstring& text) { ParseBoundedWJson(text, customHeader); }
void CTransferBaseInfo::SetPostDataText(const std::wstring& text) { ParseBoundedWJson(text, postData); }
void CTransferBaseInfo::SetCustomText(const std::wstring& text) { ParseBoundedWJson(text, custom); }

void CTransferBaseInfo::SetCharset(const std::string& text) {
  if (!text.empty()) charset = text;
}

void CTransferBaseInfo::InitTransferTimes() {
  // firstTransferTime doubles as the mark that the transfer has run. It is a stored column, so a
  // restored transfer keeps its original start, and a later call leaves lastTransferTime alone
  // too.
  if (!firstTransferTime.is_not_a_date_time()) return;
  firstTransferTime = boost::posix_time::microsec_clock::universal_time();
  // The clock is read a second time, so the two times can differ by some microseconds even on the
  // first run; do not test them for equality to detect it.
  lastTransferTime = boost::posix_time::microsec_clock::universal_time();
}

void CTransferBaseInfo::SetNextTransferTime(int32_t seconds) {
  // lastTransferTime must be set first, for instance by InitTransferTimes: adding seconds to
  // not_a_date_time gives not_a_date_time again. With a last time of 10:00:00, 90 seconds gives
  // 10:01:30.
  nextTransferTime = lastTransferTime + boost::posix_time::seconds(seconds);
}

bool CTransferBaseInfo::IsHttpUrl(const std::wstring& url) {
  std::wstring head = url.substr(0, 8);
  for (wchar_t& c : head) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return head.rfind(L"http://", 0) == 0 || head.rfind(L"https://", 0) == 0;
}
