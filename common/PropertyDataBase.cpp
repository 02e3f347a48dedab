/*
 * Sets up the defaults of a job's options and implements the accessors that do more than return a
 * member. The constructor sends the built-in speed tables through ParseSpeedRangeList, the parser
 * FromJson also uses, so both sources fill the same lists. Lookups answer with an empty text when
 * nothing is stored, and the setters convert or copy their input before storing it.
 */
#include "common/PropertyDataBase.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "common/BoundedJson.h"
#include "common/StringConvert.h"

namespace {

// Built-in speed tables, kept as the JSON text an administrator would write
// in "property.conf" under "speedCheckData".
const wchar_t kDefaultSessionInfo[] =
    L"[{\"minMBytePerSecond\":0,\"maxMBytePerSecond\":1,\"value\":30},"
    L"{\"minMBytePerSecond\":2,\"maxMBytePerSecond\":9,\"value\":25},"
    L"{\"minMBytePerSecond\":10,\"maxMBytePerSecond\":99,\"value\":20},"
    L"{\"minMBytePerSecond\":100,\"maxMBytePerSecond\":99999,\"value\":10}]";
const wchar_t kDefaultSliceInfo[] =
    L"[{\"minMBytePerSecond\":0,\"maxMBytePerSecond\":9999,\"value\":2}]";

// Text that does not parse leaves the list as it was, so an edit that breaks a built-in table
// shows up only as an empty table.
void ParseBuiltInTable(SpeedRangeList& list, const wchar_t* text) {
  WJsonDocument document;
  if (ParseBoundedWJson(text, document)) ParseSpeedRangeList(list, document);
}

}  // namespace

CPropertyDataBase::CPropertyDataBase() {
  // With the error_code overload a failed lookup does not throw; resumeInfoPath then stays empty.
  boost::system::error_code error;
  const auto current = boost::filesystem::current_path(error);
  if (!error) resumeInfoPath = current.wstring();
  ParseBuiltInTable(speedCheckSessionInfo, kDefaultSessionInfo);
  ParseBuiltInTable(speedCheckSliceInfo, kDefaultSliceInfo);
  karmoECMUploadInfo = boost::make_shared<CKarmoECMUploadInfo>();
}

void CPropertyDataBase::GetSpeedCheckData(SpeedRangeList& sessionInfo,
                                          SpeedRangeList& sliceInfo) const {
  sessionInfo = speedCheckSessionInfo;
  sliceInfo = speedCheckSliceInfo;
}

std::wstring CPropertyDataBase::GetParamValue(const std::wstring& name) const {
  const auto it = paramMap.find(name);
  return it == paramMap.end() ? std::wstring() : it->second;
}

std::wstring CPropertyDataBase::GetTransferServer() const {
  return transferServers.empty() ? std::wstring() : *transferServers.begin();
}

// With 30 seconds per 10485760 bytes, a request of 26214400 bytes counts as 3 started units and
// gets 90 seconds; one unit gives 30, which the default base of 60 replaces.
int32_t CPropertyDataBase::GetSocketTimeout(uint64_t bytes) const {
  const int32_t base = socketTimeoutSecond;
  const int32_t per = socketTimeoutSecondsPerBytes;
  if (per <= 0 || socketTimeoutBytes == 0) return base;
  // Rounds up through the remainder, because adding socketTimeoutBytes - 1 first could overflow
  // for huge sizes.
  const uint64_t units = bytes / socketTimeoutBytes + (bytes % socketTimeoutBytes != 0 ? 1 : 0);
  // Very large transfers saturate rather than wrap into a short time-out.
  const uint64_t limit = static_cast<uint64_t>(INT32_MAX);
  // The division tests for overflow before the product is formed, so the result always fits the
  // int32_t cast below.
  const uint64_t seconds =
      units > limit / static_cast<uint64_t>(per) ? limit : units * static_cast<uint64_t>(per);
  return std::max(static_cast<int32_t>(seconds), base);
}

void CPropertyDataBase::SetSpeedCheckTime(int32_t milliseconds) {
  speedCheckTime = milliseconds;
  // Widened to 64 bits so that neither side overflows. With a time-out of 2, a probe time of 2000
  // gives (2000 + 1000) / 1000 = 3 seconds, while 1500 changes nothing.
  const int64_t time = milliseconds;
  if (time >= static_cast<int64_t>(speedCheckTimeout) * 1000)
    speedCheckTimeout = static_cast<int32_t>((time + 1000) / 1000);
}

// Adds to the set without clearing it, so repeated calls accumulate and duplicates collapse. A
// plain URL is not valid JSON and takes the first branch.
void CPropertyDataBase::SetTransferServers(const std::wstring& text) {
  WJsonDocument document;
  if (!ParseBoundedWJson(text, document)) {
    // An empty entry would sort first and hide every real server.
    if (!text.empty()) transferServers.insert(text);
    return;
  }
  if (document.IsArray()) {
    for (const auto& element : document.GetArray()) {
      const std::wstring url = WJsonValueToWString(element, std::wstring());
      if (!url.empty()) transferServers.insert(url);
    }
    return;
  }
  const std::wstring url = WJsonValueToWString(document, std::wstring());
  if (!url.empty()) transferServers.insert(url);
}

void CPropertyDataBase::AddCustomHeader(const std::wstring& name, const std::wstring& value) {
  customHeaderMap[WideToUtf8(name)] = WideToUtf8(value);
}

// iv16 must point to 16 readable bytes. The new array is filled before it replaces metaIv, so
// holders of the earlier array keep their bytes unchanged.
void CPropertyDataBase::SetMetaIv(const unsigned char* iv16) {
  boost::shared_array<unsigned char> copy(new unsigned char[16]);
  std::memcpy(copy.get(), iv16, 16);
  metaIv = copy;
}

void CPropertyDataBase::SetMetaKey(const unsigned char* key32) {
  boost::shared_array<unsigned char> copy(new unsigned char[32]);
  std::memcpy(copy.get(), key32, 32);
  metaKey = copy;
}
