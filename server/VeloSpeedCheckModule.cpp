/*
 * Measures the line speed to a server that a page names and answers with the result as JSON.
 * Process copies the request's origin and referer into the job options, then the form's action
 * picks the direction. Both directions run through SpeedCheck, which reads the parameter text,
 * completes the same options object, runs CSpeedCheck and leaves its text in `answer`. Process
 * writes that text last, so a false return leaves the connection unwritten.
 */
#include "server/VeloSpeedCheckModule.h"

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloJsonWriter.h"
#include "server/HttpConnection.h"
#include "server/PageRequestParams.h"
#include "server/ReplyTexts.h"
#include "service/VelosvcConfig.h"
#include "transfer/job/SpeedCheck.h"
#include "transfer/model/FileInfo.h"
#include "tray/VelotrayManager.h"

CVeloSpeedCheckModule::CVeloSpeedCheckModule(std::shared_ptr<CConnectionOwner> connectionOwner)
    : options(CVelosvcConfig::GetInstance()->LoadJobOptions()), connectionOwner(std::move(connectionOwner)) {}

const std::wstring& CVeloSpeedCheckModule::UserName() {
  return (connectionOwner ? connectionOwner->Get() : CConnectionOwner::Unknown()).userName;
}

std::string CVeloSpeedCheckModule::MakeSpeedCheckFailure() { return "{\"value\":false,\"error\":10}"; }

std::vector<std::wstring> CVeloSpeedCheckModule::GetProxyUrlsForUser(const std::wstring& url) {
  return CVelotrayManager::GetInstance()->GetProxyUrlList(UserName(), url);
}

bool CVeloSpeedCheckModule::Process(CHttpConnection& connection) {
  // Set before the dispatch, since CSpeedCheck is handed this same options object; a request
  // without the header keeps the loaded value.
  if (const auto origin = connection.Header("Origin")) options->origin = *origin;
  if (const auto referer = connection.Header("Referer")) options->referer = *referer;
  const std::wstring param = GetFormValue(L"_param");
  const std::wstring action = GetFormValue(L"_action");
  bool handled = false;
  if (action == L"uploadSpeedCheck")
    handled = UploadSpeedCheck(param);
  else if (action == L"downloadSpeedCheck")
    handled = DownloadSpeedCheck(param);
  if (!handled) return false;
  connection.Write(SuccessReplyText(corsOrigin, answer));
  return true;
}

bool CVeloSpeedCheckModule::UploadSpeedCheck(const std::wstring& param) { return SpeedCheck(param, true); }

bool CVeloSpeedCheckModule::DownloadSpeedCheck(const std::wstring& param) { return SpeedCheck(param, false); }

bool CVeloSpeedCheckModule::SpeedCheck(const std::wstring& param, bool upload) {
  WJsonDocument d;
  if (!page_params::Parse(param, d)) return false;
  // The parameter text names its action a second time. A missing or different name starts no
  // measurement, yet counts as handled, so the router adds no failure reply.
  if (WJsonValueToWString(WJsonMember(d, L"action"), L"") != (upload ? L"uploadSpeedCheck" : L"downloadSpeedCheck"))
    return true;  // answered with an empty body

  const auto file = boost::make_shared<CFileInfo>();
  // The speed is kept under the page's first URL (the file's list is kept
  // in its own order).
  std::wstring firstUrl;
  const WJsonValue& url = WJsonMember(d, L"url");
  // For ["", "a", "b"] the file gets all three texts in turn, while firstUrl skips the blank one
  // and becomes "a".
  if (url.IsArray()) {
    for (const auto& one : url.GetArray()) {
      const std::wstring text = WJsonValueToWString(one, L"");
      if (firstUrl.empty()) firstUrl = text;
      file->SetUrl(text);
    }
  } else {
    firstUrl = WJsonValueToWString(url, L"");
    file->SetUrl(firstUrl);
  }
  if (!upload) file->SetFileSize(static_cast<int64_t>(WJsonValueToUint64(WJsonMember(d, L"fileSize"), 0)));
  const int sessionCount = WJsonValueToInt(WJsonMember(d, L"sessionCount"), 1);
  const int speedCheckTime = WJsonValueToInt(WJsonMember(d, L"speedCheckTime"), 1500);
  const int requestDiscount = WJsonValueToInt(WJsonMember(d, L"discount"), 0);
  const bool isSave = WJsonValueToBool(WJsonMember(d, L"isSave"), false);
  const int excludePercent = WJsonValueToInt(WJsonMember(d, L"excludePercent"), 0);
  const int sampleInterval = WJsonValueToInt(WJsonMember(d, L"calculateTransferSpeedTime"), 200);

  options->SetSpeedCheckTime(speedCheckTime);
  const int optionDiscount = upload ? options->uploadDiscount : options->downloadDiscount;
  // With -1 in the options, a request asking for 20 runs with 20; with 0 in the options the same
  // request runs with 0.
  discount = optionDiscount == -1 ? requestDiscount : optionDiscount;
  const WJsonValue& whiteList = WJsonMember(d, L"whiteList");
  if (whiteList.IsArray())
    for (const auto& entry : whiteList.GetArray()) options->whiteList.insert(WJsonValueToString(entry, ""));
  // Overwrites the loaded setting even when the request has no such member, which then reads as
  // false.
  options->useProxy = WJsonValueToBool(WJsonMember(d, L"useProxy"), false);
  if (!upload && WJsonValueToBool(WJsonMember(d, L"isStream"), false)) options->downloadType = "stream";

  CSpeedCheck check(options, file, upload);
  // Capturing `this` holds because `check` is a local of this call and ends before the module
  // does.
  check.proxyLookupCallback = [this](const std::wstring& proxied) { return GetProxyUrlsForUser(proxied); };
  double mbytePerSecond = 0;
  double mbitePerSecond = 0;
  int responseTime = 0;
  if (!check.CheckSpeed(sessionCount, sampleInterval, mbytePerSecond, mbitePerSecond, responseTime,
                        excludePercent, discount)) {
    // A failed measurement is still a handled request: its error text goes out inside the success
    // reply.
    answer = MakeSpeedCheckFailure();
    return true;
  }
  if (isSave && !firstUrl.empty()) {
    const boost::shared_ptr<CVelosvcConfig> config = CVelosvcConfig::GetInstance();
    boost::unique_lock<boost::shared_mutex> lock(config->speedByUrlMutex);
    // Stored in bytes per second with the fraction cut off: 12.5 becomes 12.5 * 1048576 =
    // 13107200. A later saved check of the same URL replaces the value. The exclusive lock is
    // needed because requests on other workers write to the same map.
    config->speedByUrl[firstUrl] = static_cast<uint64_t>(mbytePerSecond * 1024 * 1024);
  }
  rapidjson::StringBuffer buffer;
  CVeloJsonWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("mbytePerSecond");
  writer.Double(mbytePerSecond);
  writer.Key("mbitePerSecond");
  writer.Double(mbitePerSecond);
  writer.Key("responseTime");
  writer.Int(responseTime);
  writer.EndObject();
  answer.assign(buffer.GetString(), buffer.GetSize());
  return true;
}
