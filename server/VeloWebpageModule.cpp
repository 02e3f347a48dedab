#include "server/VeloWebpageModule.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloJsonWriter.h"
#include "server/HttpConnection.h"
#include "server/ReplyTexts.h"
#include "service/VelosvcConstants.h"
#include "tray/VelotrayManager.h"

namespace {

// What runs before a row's handler.
enum class Before { kNone, kStartTrayNoReply, kNoReply, kErrorZero, kStartTray, kStartTrayHideAnswer, kReplyFlag };

struct Row {
  const wchar_t* action;
  Before before;
  // The row's work: false fails the request. Null: not built, fails.
  bool (*run)(CVeloWebpageModule& module, const std::wstring& param, bool& reply);
  bool localOnly;  // counts only from 127.0.0.1
};

bool Version(CVeloWebpageModule& module, const std::wstring&, bool&) {
  module.answer = CVeloWebpageModule::MakeVersionAnswer(kVelosvcVersion);
  return true;
}

bool TrayVersion(CVeloWebpageModule& module, const std::wstring&, bool&) {
  std::wstring error;
  module.answer = CVeloWebpageModule::MakeVersionAnswer(
      CVelotrayManager::GetInstance()->GetTrayVersion(module.UserName(), error));
  return true;
}

// The table in the order the names are compared.
const Row kRows[] = {
    {L"openFileDialog", Before::kStartTrayNoReply, nullptr, false},
    {L"directoryDialog", Before::kStartTrayNoReply, nullptr, false},
    {L"downloadPathDialog", Before::kStartTrayNoReply, nullptr, false},
    {L"addLocalFiles", Before::kStartTrayNoReply, nullptr, false},
    {L"upload", Before::kErrorZero, nullptr, false},
    {L"uploadState", Before::kNoReply, nullptr, false},
    {L"uploadCancel", Before::kNoReply, nullptr, false},
    {L"uploadPause", Before::kNoReply, nullptr, false},
    {L"addUploadFiles", Before::kNone, nullptr, false},
    {L"download", Before::kErrorZero, nullptr, false},
    {L"downloadState", Before::kNoReply, nullptr, false},
    {L"downloadCancel", Before::kNoReply, nullptr, false},
    {L"downloadPause", Before::kNoReply, nullptr, false},
    {L"immediateOpen", Before::kErrorZero, nullptr, true},
    {L"getDownloadPath", Before::kStartTray, nullptr, false},
    {L"showDropZone", Before::kStartTrayNoReply, nullptr, false},
    {L"hideDropZone", Before::kStartTrayHideAnswer, nullptr, false},
    {L"existDropZone", Before::kStartTray, nullptr, false},
    {L"getResumeListInfo", Before::kReplyFlag, nullptr, false},
    {L"removeResumeListInfo", Before::kNone, nullptr, false},
    {L"openFolder", Before::kNone, nullptr, false},
    {L"existPath", Before::kNone, nullptr, false},
    {L"checkImageFile", Before::kNone, nullptr, false},
    {L"version", Before::kNone, Version, false},
    {L"trayVersion", Before::kNone, TrayVersion, false},
};

template <class Fill>
std::string CompactJson(Fill fill) {
  rapidjson::StringBuffer buffer;
  CVeloJsonWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  fill(writer);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

template <class Writer>
void WriteText(Writer& writer, const std::wstring& text) {
  const std::string utf8 = WideToUtf8(text);
  writer.String(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size()));
}

}  // namespace

std::string CVeloWebpageModule::MakeResultAnswer(bool value, int error) {
  return CompactJson([&](auto& writer) {
    writer.Key("value");
    writer.Bool(value);
    if (error != 0) {
      writer.Key("error");
      writer.Int(error);
    }
  });
}

std::string CVeloWebpageModule::MakeValueAnswer(const std::wstring& key, const std::wstring& text) {
  return CompactJson([&](auto& writer) {
    writer.Key("value");
    writer.Bool(true);
    const std::string name = WideToUtf8(key);
    writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    WriteText(writer, text);
  });
}

std::string CVeloWebpageModule::MakeVersionAnswer(const std::wstring& text) {
  return CompactJson([&](auto& writer) {
    writer.Key("value");
    WriteText(writer, text);
  });
}

const std::wstring& CVeloWebpageModule::UserName() {
  if (!userNameKnown) {
    userName = GetPortOwnerUserName(remotePort, localPort);
    userNameKnown = true;
  }
  return userName;
}

void CVeloWebpageModule::StartTrayIfNeeded() {
  const boost::shared_ptr<CVelotrayManager> tray = CVelotrayManager::GetInstance();
  if (tray->IsExistProcess(UserName())) return;
  tray->RemoveTrayPort(UserName());
  // Starts the tray with the service's launch arguments and waits, bounded,
  // for its port report.
  tray->EnsureTrayRunning(UserName());
}

bool CVeloWebpageModule::Process(CHttpConnection& connection) {
  const std::wstring param = GetFormValue(L"_param");
  const std::wstring action = GetFormValue(L"_action");
  const bool local = remoteAddress == "127.0.0.1";
  const Row* row = nullptr;
  for (const Row& candidate : kRows) {
    if (action != candidate.action) continue;
    if (candidate.localOnly && !local) continue;
    row = &candidate;
    break;
  }
  if (row == nullptr || row->run == nullptr) return false;
  bool reply = true;
  switch (row->before) {
    case Before::kStartTrayNoReply:
      StartTrayIfNeeded();
      reply = false;
      break;
    case Before::kNoReply:
      reply = false;
      break;
    case Before::kStartTray:
      StartTrayIfNeeded();
      break;
    case Before::kStartTrayHideAnswer:
      StartTrayIfNeeded();
      answer = MakeResultAnswer(true, 0);
      break;
    case Before::kNone:
    case Before::kErrorZero:
    case Before::kReplyFlag:
      break;
  }
  if (!row->run(*this, param, reply)) return false;
  if (reply) connection.Write(SuccessReplyText(corsOrigin, answer));
  return true;
}
