// The MFT messages' JSON texts against texts written by hand from the
// protocol: member order, string and boolean forms, the members that come
// and go, and the order of "ExtraData".
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <functional>
#include <string>

#include "common/StringConvert.h"
#include "transfer/job/MFTTransferInfo.h"
#include "transfer/model/UploadFileInfo.h"

namespace {

namespace pt = boost::posix_time;

// Builds MFT messages by hand and compares the JSON they write, character by character, with fixed
// protocol texts. Start() and Status() return filled messages, and kStartMembers and kStatusHead
// hold the text those values give; a case changes a few fields and appends the rest of its text. A
// value changed in a builder therefore has to be changed in its text as well. The remaining tests
// check the helpers for seconds, transfer time and action names on their own.
const pt::ptime kEpoch(boost::gregorian::date(1970, 1, 1));

boost::shared_ptr<CMFTStartTransferInfo> Start() {
  auto m = boost::make_shared<CMFTStartTransferInfo>();
  m->transferId = "t-1";
  m->product = L"VELOTRA NX";
  m->userId = L"user1";
  m->isUpload = true;
  m->isHighSpeedMode = true;
  m->ipAddress = L"10.0.0.2";
  m->macAddress = L"AA:BB:CC:DD:EE:FF";
  m->browserVersion = L"Chrome";
  m->gmt = L"GMT+09:00";
  m->serverId = L"s1";
  m->serverHost = L"h1";
  m->serverGroupId = L"g1";
  // Written as 1: the half second is cut off.
  m->startTime = kEpoch + pt::milliseconds(1500);
  return m;
}

// Left without its closing brace, so that a case can either end the object here or go on with
// ExtraData.
const char kStartMembers[] =
    R"({"Action":"StartTransfer","Product":"VELOTRA NX","UserID":"user1","TransferId":"t-1","IsUpload":"true",)"
    R"("IsSecurity":"false","HighSpeedMode":"true","IP_Address":"10.0.0.2","Mac_Address":"AA:BB:CC:DD:EE:FF",)"
    R"("OS_Version":"","Browser_Version":"Chrome","GMT":"GMT+09:00","Version":"","UpdateDate":"","ServerId":"s1",)"
    R"("ServerHost":"h1","ServerGroupId":"g1","StartTime":1)";

// The values are chosen for their edges: a negative speed, the largest unsigned 64-bit byte count,
// and quotes in the error message that have to be escaped.
boost::shared_ptr<CMFTTransferStatusInfo> Status(int status, bool upload) {
  auto m = boost::make_shared<CMFTTransferStatusInfo>(upload);
  m->transferId = "t-1";
  m->transferStatus = status;
  m->transferSpeed = -3;
  m->transferPercent = 42;
  m->transferBytes = 18446744073709551615ULL;
  m->totalFileCount = 12;
  m->transferringFileCount = 3;
  m->serverId = L"s";
  m->serverHost = L"h";
  m->serverGroupId = L"g";
  m->errorType = L"Curl";
  m->errorCode = -28;
  m->errorMessage = L"timed \"out\"";
  return m;
}

// Ends in a comma because TransferTime is present in some cases and missing in others. Speed,
// percent and byte counts are strings in this protocol, and "12/3" is the total file count
// followed by the files in transfer.
const char kStatusHead[] =
    R"({"Action":"TransferStatus","TransferId":"t-1","TransferSpeed":"-3","TransferPercent":"42",)"
    R"("TransferBytes":"18446744073709551615","TotalBytes":"0","ServerId":"s","ServerHost":"h",)"
    R"("ServerGroupId":"g","TransferFileCount":"12/3",)";

struct Case {
  const char* name;
  // A function and not a finished message, so each one is built only when its row runs.
  std::function<boost::shared_ptr<CMFTTransferInfo>()> make;
  std::string json;  // UTF-8
};

TEST(MFTTransferInfoTest, EachMessageWritesTheProtocolText) {
  const Case cases[] = {
      {"start message without extra data ends with StartTime", [] { return Start(); },
       std::string(kStartMembers) + "}"},
      {"start message: extra data in UTF-16 order, the emoji before the fullwidth A",
       [] {
         auto m = Start();
         m->isSecurity = true;
         m->isUpload = false;
         m->extraData[L"b"] = L"2";
         m->extraData[L"a"] = L"1";
         m->extraData[L"\uFF21"] = L"fullwidth";
         // In UTF-16 this emoji begins with the surrogate D83D, which sorts before FF21, although
         // its code point is the larger one. Comparing by code point, as a 32-bit wchar_t would,
         // gives the opposite order.
         m->extraData[L"\U0001F600"] = L"q\"\\\n";
         return m;
       },
       R"({"Action":"StartTransfer","Product":"VELOTRA NX","UserID":"user1","TransferId":"t-1","IsUpload":"false",)"
       R"("IsSecurity":"true","HighSpeedMode":"true","IP_Address":"10.0.0.2","Mac_Address":"AA:BB:CC:DD:EE:FF",)"
       R"("OS_Version":"","Browser_Version":"Chrome","GMT":"GMT+09:00","Version":"","UpdateDate":"","ServerId":"s1",)"
       R"("ServerHost":"h1","ServerGroupId":"g1","StartTime":1,)"
       "\"ExtraData\":{\"a\":\"1\",\"b\":\"2\",\"\xF0\x9F\x98\x80\":\"q\\\"\\\\\\n\",\"\xEF\xBC\xA1\":\"fullwidth\"}}"},
      {"server info reads its file's values",
       [] {
         auto file = boost::make_shared<CUploadFileInfo>();
         file->SetUniqueId("f-9");
         file->SetServerHost(L"host-a");
         file->SetServerId(L"server-a");
         file->SetServerGroupId(L"group-a");
         file->SetServerLatitude(L"37.5");
         file->SetServerLongitude(L"127.0");
         auto m = boost::make_shared<CMFTServerInfo>();
         m->transferId = "t-1";
         m->fileInfo = file;
         m->serverResponseTime = L"12";
         // Must not show up in the expected text: a server message does not write its extra data.
         m->extraData[L"left"] = L"out";
         return m;
       },
       R"({"Action":"TransferServerInfo","TransferId":"t-1","FileId":"f-9","ServerHost":"host-a",)"
       R"("ServerId":"server-a","ServerGroupId":"group-a","ServerLatitude":"37.5","ServerLongitude":"127.0",)"
       R"("ServerResponseTime":"12"})"},
      {"status 1: TransferTime 0, no EndTime, no errorInfo, IsUpload a boolean", [] { return Status(1, true); },
       std::string(kStatusHead) + R"("TransferTime":0,"TransferStatus":"transferring","IsUpload":true})"},
      {"status 5: times, then errorInfo before IsUpload",
       [] {
         auto m = Status(5, false);
         // 90.999999 s, one microsecond short of 91, is written as 90.
         m->SetTransferTime(kEpoch, kEpoch + pt::microseconds(90999999));
         m->endTime = kEpoch + pt::milliseconds(1500);
         return m;
       },
       std::string(kStatusHead) +
           R"("TransferTime":90,"EndTime":1,"TransferStatus":"transferError",)"
           R"("errorInfo":{"errorType":"Curl","errorCode":-28,"errorMessage":"timed \"out\""},"IsUpload":false})"},
      {"status 7 without a first start: no TransferTime, an empty status text",
       [] {
         auto m = Status(7, true);
         // A start that is not a time makes the transfer time special as well, and the member is
         // then left out instead of being written as 0.
         m->SetTransferTime(pt::ptime(pt::not_a_date_time));
         return m;
       },
       std::string(kStatusHead) + R"("TransferStatus":"","IsUpload":true})"},
      {"status 2 with its end time", [] {
         auto m = Status(2, true);
         m->endTime = pt::ptime(boost::gregorian::date(2026, 1, 2), pt::hours(3));
         return m;
       },
       std::string(kStatusHead) + R"("TransferTime":0,"EndTime":1767322800,"TransferStatus":"transferComplete","IsUpload":true})"},
      {"base message, transferId from UTF-8, extra data only when not empty",
       [] {
         auto m = boost::make_shared<CMFTTransferInfo>();
         m->transferId = "t-\xC3\xA9";
         return m;
       },
       "{\"Action\":\"StartTransfer\",\"TransferId\":\"t-\xC3\xA9\"}"},
      {"base message with extra data",
       [] {
         auto m = boost::make_shared<CMFTTransferInfo>();
         m->transferId = "t";
         m->extraData[L"UserPart"] = L"p";
         return m;
       },
       R"({"Action":"StartTransfer","TransferId":"t","ExtraData":{"UserPart":"p"}})"},
  };
  for (const Case& c : cases) {
    auto message = c.make();
    // Old text in the message, to show that WriteJson replaces it and does not append.
    message->jsonText = L"earlier text";
    message->WriteJson();
    EXPECT_EQ(WideToUtf8(message->jsonText), c.json) << c.name;
    // MakeJson must return the same text as WriteJson stored, so the two ways to the JSON cannot
    // drift apart.
    EXPECT_EQ(message->MakeJson(), message->jsonText) << c.name;
  }
}

// Times before 1970 are cut toward zero too: -1.5 s gives -1, where rounding down would give -2.
TEST(MFTTransferInfoTest, UnixSecondsTruncateTowardZero) {
  EXPECT_EQ(ToUnixSeconds(kEpoch + pt::milliseconds(1500)), 1);
  EXPECT_EQ(ToUnixSeconds(kEpoch - pt::milliseconds(1500)), -1);
  EXPECT_EQ(ToUnixSeconds(kEpoch + pt::microseconds(999999)), 0);
  EXPECT_EQ(ToUnixSeconds(pt::ptime(boost::gregorian::date(2026, 1, 2), pt::hours(3))), 1767322800);
}

TEST(MFTTransferInfoTest, SetTransferTimeCountsFromTheStart) {
  CMFTTransferStatusInfo status(true);
  EXPECT_EQ(status.transferTime, pt::time_duration(0, 0, 0));
  // Without a second argument the time is counted up to now. The clock runs on between the two
  // calls, so only the lower bound of 30 s can be checked.
  const pt::ptime start = pt::microsec_clock::universal_time() - pt::seconds(30);
  status.SetTransferTime(start);
  EXPECT_GE(status.transferTime, pt::seconds(30));
  status.SetTransferTime(pt::ptime(pt::not_a_date_time));
  EXPECT_TRUE(status.transferTime.is_not_a_date_time());
}

// Numbers 12 to 15 share the name of 4, so in the JSON only the TransferStatus member tells
// progress from an end state. Gaps such as 7 and 11, and numbers outside the range such as -1 and
// 16, give an empty name.
TEST(MFTTransferInfoTest, ActionNames) {
  const std::pair<int32_t, const wchar_t*> names[] = {
      {0, L"StartTransfer"},          {1, L"StartUploadFileInfo"},      {2, L"StartDownloadFileInfo"},
      {3, L"DownloadCompleteFileInfo"}, {4, L"TransferStatus"},         {5, L"TransferServerInfo"},
      {6, L"TransferFileListInfo"},   {7, L""},                         {8, L""},
      {9, L""},                       {10, L"UploadCompleteFileInfo"},  {11, L""},
      {12, L"TransferStatus"},        {13, L"TransferStatus"},          {14, L"TransferStatus"},
      {15, L"TransferStatus"},        {16, L""},                        {-1, L""},
  };
  for (const auto& [action, name] : names) EXPECT_EQ(GetMFTActionName(action), name) << action;
}

}  // namespace
