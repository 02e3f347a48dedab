// The JSON texts of the MFT messages. Members are written in the order the
// MFT server's protocol lists them; numbers that the protocol carries as
// texts are written as texts, the times as JSON integers.
#include "transfer/job/MFTTransferInfo.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <utility>
#include <vector>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "common/Utf16Less.h"
#include "common/VeloJsonWriter.h"
#include "transfer/model/TransferFileInfo.h"

namespace {

using WBuffer = rapidjson::GenericStringBuffer<WJsonEncoding>;
using WWriter = CVeloJsonWriter<WBuffer, WJsonEncoding, WJsonEncoding>;

// One compact JSON object; the members are written by the caller.
class MessageWriter {
 public:
  // The root object is opened here and closed in Finish, so each message must call Finish exactly
  // once, after its last member.
  MessageWriter() : writer(buffer) { writer.StartObject(); }

  // The value goes out with its explicit length, so the text does not end at an embedded null
  // character, while the key is read as a null-terminated string.
  void Text(const wchar_t* key, const std::wstring& value) {
    writer.Key(key);
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  }
  // Writes the quoted text "true" or "false", not a JSON literal. The start message carries its
  // flags this way; Boolean below writes the literal.
  void Flag(const wchar_t* key, bool value) { Text(key, value ? L"true" : L"false"); }
  template <class Number>
  void NumberText(const wchar_t* key, Number value) {
    // The number becomes a quoted text in decimal, so a percent of 57 is written as "57" with its
    // quotes.
    Text(key, std::to_wstring(value));
  }
  void Integer(const wchar_t* key, int64_t value) {
    writer.Key(key);
    writer.Int64(value);
  }
  void Boolean(const wchar_t* key, bool value) {
    writer.Key(key);
    writer.Bool(value);
  }
  // "ExtraData" with its names in UTF-16 order; nothing when empty.
  void ExtraData(const std::map<std::wstring, std::wstring>& extraData) {
    // Without entries the member is left out altogether instead of being written as an empty
    // object.
    if (extraData.empty()) return;
    std::vector<const std::pair<const std::wstring, std::wstring>*> entries;
    for (const auto& entry : extraData) entries.push_back(&entry);
    // Where wchar_t has 32 bits the map puts U+FF5E before U+1F600, but in UTF-16 the latter
    // starts with the unit D83D, which is below FF5E, so it must come first. Sorting pointers
    // leaves the map untouched and copies no strings.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto* a, const auto* b) { return CompareUtf16(a->first, b->first) < 0; });
    writer.Key(L"ExtraData");
    writer.StartObject();
    for (const auto* entry : entries) Text(entry->first.c_str(), entry->second);
    writer.EndObject();
  }
  // For nested objects. Whoever starts one through this writer must end it before Finish, which
  // closes just one level.
  WWriter& Raw() { return writer; }

  std::wstring Finish() {
    writer.EndObject();
    // GetSize counts bytes.
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
  }

 private:
  // Must stay declared before writer: members are built in declaration order, and the writer is
  // constructed on this buffer.
  WBuffer buffer;
  WWriter writer;
};

// Indexed directly by the status code, so the order must match the enum from kStart (0) to kError
// (5).
const wchar_t* const kStatusTexts[] = {L"transferStart",  L"transferring",  L"transferComplete",
                                       L"transferCancel", L"transferPause", L"transferError"};

const boost::posix_time::ptime& Epoch() {
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return epoch;
}

}  // namespace

// Codes 4 and 12 to 15 share one action name; which state such a message reports is told by its
// "TransferStatus" member, not by the name.
std::wstring GetMFTActionName(int32_t action) {
  switch (action) {
    case MFT_ACTION_START_TRANSFER:
      return MFT_NAME_START_TRANSFER;
    case MFT_ACTION_START_UPLOAD_FILE_INFO:
      return MFT_NAME_START_UPLOAD_FILE_INFO;
    case MFT_ACTION_START_DOWNLOAD_FILE_INFO:
      return MFT_NAME_START_DOWNLOAD_FILE_INFO;
    case MFT_ACTION_DOWNLOAD_COMPLETE_FILE_INFO:
      return MFT_NAME_DOWNLOAD_COMPLETE_FILE_INFO;
    case MFT_ACTION_TRANSFER_STATUS:
    case MFT_ACTION_TRANSFER_COMPLETE:
    case MFT_ACTION_TRANSFER_CANCEL:
    case MFT_ACTION_TRANSFER_ERROR:
    case MFT_ACTION_TRANSFER_PAUSE:
      return MFT_NAME_TRANSFER_STATUS;
    case MFT_ACTION_TRANSFER_SERVER_INFO:
      return MFT_NAME_TRANSFER_SERVER_INFO;
    case MFT_ACTION_TRANSFER_FILE_LIST_INFO:
      return MFT_NAME_TRANSFER_FILE_LIST_INFO;
    case MFT_ACTION_UPLOAD_COMPLETE_FILE_INFO:
      return MFT_NAME_UPLOAD_COMPLETE_FILE_INFO;
    default:
      return std::wstring();
  }
}

// The time must not be special (not-a-date-time or infinite), because the difference would then
// hold no usable count. The callers in this file test is_special first.
int64_t ToUnixSeconds(const boost::posix_time::ptime& time) {
  // C++ division truncates toward zero, as the protocol counts.
  return (time - Epoch()).total_microseconds() / 1000000;
}

std::wstring CMFTTransferInfo::MakeJson() const {
  MessageWriter json;
  // The action name is fixed per message class; the action field has no influence on the JSON.
  json.Text(L"Action", MFT_NAME_START_TRANSFER);
  json.Text(L"TransferId", Utf8ToWide(transferId));
  json.ExtraData(extraData);
  return json.Finish();
}

std::wstring CMFTStartTransferInfo::MakeJson() const {
  MessageWriter json;
  json.Text(L"Action", MFT_NAME_START_TRANSFER);
  json.Text(L"Product", product);
  json.Text(L"UserID", userId);
  json.Text(L"TransferId", Utf8ToWide(transferId));
  json.Flag(L"IsUpload", isUpload);
  json.Flag(L"IsSecurity", isSecurity);
  json.Flag(L"HighSpeedMode", isHighSpeedMode);
  json.Text(L"IP_Address", ipAddress);
  json.Text(L"Mac_Address", macAddress);
  json.Text(L"OS_Version", osVersion);
  json.Text(L"Browser_Version", browserVersion);
  json.Text(L"GMT", gmt);
  json.Text(L"Version", version);
  json.Text(L"UpdateDate", updateDate);
  json.Text(L"ServerId", serverId);
  json.Text(L"ServerHost", serverHost);
  json.Text(L"ServerGroupId", serverGroupId);
  // A start message without a first-transfer time still carries the member:
  // the protocol has no form without it, and 0 is what an unset time counts.
  json.Integer(L"StartTime", startTime.is_special() ? 0 : ToUnixSeconds(startTime));
  json.ExtraData(extraData);
  return json.Finish();
}

// The file's values are read when the JSON is made, not when the message is filled, so the text
// shows what the file holds at that moment. A missing file gives empty texts, but the members
// stay.
std::wstring CMFTServerInfo::MakeJson() const {
  MessageWriter json;
  json.Text(L"Action", MFT_NAME_TRANSFER_SERVER_INFO);
  json.Text(L"TransferId", Utf8ToWide(transferId));
  json.Text(L"FileId", fileInfo ? Utf8ToWide(fileInfo->GetUniqueId()) : std::wstring());
  json.Text(L"ServerHost", fileInfo ? fileInfo->GetServerHost() : std::wstring());
  json.Text(L"ServerId", fileInfo ? fileInfo->GetServerId() : std::wstring());
  json.Text(L"ServerGroupId", fileInfo ? fileInfo->GetServerGroupId() : std::wstring());
  json.Text(L"ServerLatitude", fileInfo ? fileInfo->GetServerLatitude() : std::wstring());
  json.Text(L"ServerLongitude", fileInfo ? fileInfo->GetServerLongitude() : std::wstring());
  json.Text(L"ServerResponseTime", serverResponseTime);
  return json.Finish();
}

std::wstring CMFTTransferStatusInfo::MakeJson() const {
  MessageWriter json;
  json.Text(L"Action", MFT_NAME_TRANSFER_STATUS);
  json.Text(L"TransferId", Utf8ToWide(transferId));
  json.NumberText(L"TransferSpeed", transferSpeed);
  json.NumberText(L"TransferPercent", transferPercent);
  json.NumberText(L"TransferBytes", transferBytes);
  json.NumberText(L"TotalBytes", totalBytes);
  json.Text(L"ServerId", serverId);
  json.Text(L"ServerHost", serverHost);
  json.Text(L"ServerGroupId", serverGroupId);
  // The total comes first: 10 files with 3 transferring give "10/3".
  json.Text(L"TransferFileCount", std::to_wstring(totalFileCount) + L"/" + std::to_wstring(transferringFileCount));
  // Fractions of a second are cut off, so 90.7 s is written as 90. A duration that was never set
  // is zero and is written as 0; only a special one drops the member.
  if (!transferTime.is_special()) json.Integer(L"TransferTime", transferTime.total_microseconds() / 1000000);
  if (!endTime.is_special()) json.Integer(L"EndTime", ToUnixSeconds(endTime));
  // Guards the table index below. An unknown code still writes "TransferStatus", with an empty
  // text.
  const bool known = transferStatus >= kStart && transferStatus <= kError;
  json.Text(L"TransferStatus", known ? kStatusTexts[transferStatus] : L"");
  // The helpers share one writer, so what they write between StartObject and EndObject lands
  // inside "errorInfo".
  if (transferStatus == kError) {
    WWriter& writer = json.Raw();
    writer.Key(L"errorInfo");
    writer.StartObject();
    json.Text(L"errorType", errorType);
    json.Integer(L"errorCode", errorCode);
    json.Text(L"errorMessage", errorMessage);
    writer.EndObject();
  }
  json.Boolean(L"IsUpload", isUpload);
  return json.Finish();
}

// Takes the system's UTC time; a caller with a clock of its own passes the time to the other
// overload.
void CMFTTransferStatusInfo::SetTransferTime(const boost::posix_time::ptime& start) {
  SetTransferTime(start, boost::posix_time::microsec_clock::universal_time());
}

void CMFTTransferStatusInfo::SetTransferTime(const boost::posix_time::ptime& start,
                                             const boost::posix_time::ptime& utcNow) {
  // Without a first start the difference is not-a-date-time, and the
  // message leaves "TransferTime" out.
  if (start.is_special() || utcNow.is_special()) {
    // Has to be assigned explicitly: a default duration is zero, and MakeJson would write that as
    // a real transfer time of 0.
    transferTime = boost::posix_time::time_duration(boost::posix_time::not_a_date_time);
    return;
  }
  // Both times must be UTC, or the zone offset would end up in the duration. A start later than
  // utcNow gives a negative one.
  transferTime = utcNow - start;
}
