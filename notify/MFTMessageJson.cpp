#include "notify/MFTMessageJson.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "transfer/job/MFTTransferInfo.h"

namespace {

using WBuffer = rapidjson::GenericStringBuffer<WJsonEncoding>;
using WWriter = rapidjson::Writer<WBuffer, WJsonEncoding, WJsonEncoding>;

const wchar_t* const kStatusWords[] = {L"transferStart",    L"transferring",  L"transferComplete",
                                       L"transferCancel",   L"transferPause", L"transferError"};

void Member(WWriter& writer, const wchar_t* key, const std::wstring& value) {
  writer.Key(key);
  writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

template <class Number>
void NumberText(WWriter& writer, const wchar_t* key, Number value) {
  Member(writer, key, std::to_wstring(value));
}

int64_t WholeSeconds(const boost::posix_time::time_duration& duration) {
  return duration.total_microseconds() / 1000000;
}

void WriteStatus(WWriter& writer, const CMFTTransferStatusInfo& status) {
  Member(writer, L"Action", L"TransferStatus");
  Member(writer, L"TransferId", Utf8ToWide(status.transferId));
  NumberText(writer, L"TransferSpeed", status.transferSpeed);
  NumberText(writer, L"TransferPercent", status.transferPercent);
  NumberText(writer, L"TransferBytes", status.transferBytes);
  NumberText(writer, L"TotalBytes", status.totalBytes);
  Member(writer, L"ServerId", status.serverId);
  Member(writer, L"ServerHost", status.serverHost);
  Member(writer, L"ServerGroupId", status.serverGroupId);
  Member(writer, L"TransferFileCount",
         std::to_wstring(status.totalFileCount) + L"/" + std::to_wstring(status.transferringFileCount));
  if (!status.transferTime.is_special()) {
    writer.Key(L"TransferTime");
    writer.Int64(WholeSeconds(status.transferTime));
  }
  if (!status.endTime.is_special()) {
    writer.Key(L"EndTime");
    writer.Int64(WholeSeconds(status.endTime - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1))));
  }
  const bool known = status.transferStatus >= 0 && status.transferStatus <= 5;
  Member(writer, L"TransferStatus", known ? kStatusWords[status.transferStatus] : L"");
  if (status.transferStatus == CMFTTransferStatusInfo::kError) {
    writer.Key(L"errorInfo");
    writer.StartObject();
    Member(writer, L"errorType", status.errorType);
    writer.Key(L"errorCode");
    writer.Int(status.errorCode);
    Member(writer, L"errorMessage", status.errorMessage);
    writer.EndObject();
  }
  writer.Key(L"IsUpload");
  writer.Bool(status.isUpload);
}

void WriteBase(WWriter& writer, const CMFTTransferInfo& message) {
  Member(writer, L"Action", L"StartTransfer");
  Member(writer, L"TransferId", Utf8ToWide(message.transferId));
  if (message.extraData.empty()) return;
  writer.Key(L"ExtraData");
  writer.StartObject();
  for (const auto& [name, value] : message.extraData) Member(writer, name.c_str(), value);
  writer.EndObject();
}

}  // namespace

std::wstring MakeMFTMessageJson(const CMFTTransferInfo& message) {
  WBuffer buffer;
  WWriter writer(buffer);
  writer.StartObject();
  if (const auto* status = dynamic_cast<const CMFTTransferStatusInfo*>(&message))
    WriteStatus(writer, *status);
  else
    WriteBase(writer, message);
  writer.EndObject();
  return std::wstring(buffer.GetString(), buffer.GetSize());
}
