#include "server/VeloWebsocketModule.h"

#include <iterator>

#include <rapidjson/document.h>

#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "server/PageRequestParams.h"
#include "server/StartTray.h"
#include "service/VelosvcConstants.h"
#include "tray/TrayAnswerDispatch.h"
#include "tray/VelotrayManager.h"

namespace {

// How a row's handler result becomes the answer written now.
enum class Answer {
  kNone,        // nothing now; the tray's answer comes later
  kFalseFails,  // true: nothing now; false: result reply false
  kCode,        // result reply with the handler's result and error code
  kResult,      // result reply with the handler's result
  kOwn,         // what the handler put in `reply` (maybe nothing)
  kAlwaysTrue,  // result reply true, whatever the handler did
  kOwnOrFalse,  // true: what the handler put in `reply`; false: result reply false
};

// One message as the handlers take it.
struct Call {
  const WJsonDocument& document;
  const std::wstring& text;
  const boost::shared_ptr<CTrayPageSession>& session;
  const std::wstring& uuid;
  const std::wstring& action;
  int code = 0;
};

using Handler = bool (*)(CVeloWebsocketModule& module, Call& call);

struct Row {
  const wchar_t* action;
  bool trayFirst;
  Answer answer;
  Handler run;  // null: not built, nothing is written
  // May wait for the tray program (without starting it): a tray query, or
  // the state or files of a transfer the tray runs.
  bool asksTray = false;
};

bool Version(CVeloWebsocketModule& module, Call& call) {
  module.reply = CVeloWebsocketModule::MakeTextValueAnswer(call.uuid, call.action, true, WideToUtf8(kVelosvcVersion));
  return true;
}

bool TrayVersion(CVeloWebsocketModule& module, Call& call) {
  std::wstring error;
  std::wstring version = CVelotrayManager::GetInstance()->GetTrayVersion(module.UserName(), error);
  // No version: "info parsing failed" when the tray answered without one,
  // empty when no tray could be had.
  if (version.empty()) version = error;
  module.reply = CVeloWebsocketModule::MakeTextValueAnswer(call.uuid, call.action, true, WideToUtf8(version));
  return true;
}

// The table in the order the names are compared.
const Row kRows[] = {
    {L"openFileDialog", true, Answer::kNone,
     [](CVeloWebsocketModule& m, Call& c) { return m.OpenFileDialog(c.document, c.session); }},
    {L"directoryDialog", true, Answer::kNone,
     [](CVeloWebsocketModule& m, Call& c) { return m.DirectoryDialog(c.document, c.session); }},
    {L"downloadPathDialog", true, Answer::kFalseFails,
     [](CVeloWebsocketModule& m, Call& c) { return m.DownloadPathDialog(c.document, c.session); }},
    {L"addLocalFiles", true, Answer::kNone,
     [](CVeloWebsocketModule& m, Call& c) { return m.AddLocalFiles(c.document, c.session); }},
    {L"upload", false, Answer::kCode,
     [](CVeloWebsocketModule& m, Call& c) { return m.Upload(c.document, c.text, c.code); }},
    {L"uploadState", false, Answer::kOwnOrFalse,
     [](CVeloWebsocketModule& m, Call& c) { return m.UploadState(c.document); }, true},
    {L"uploadCancel", false, Answer::kOwn,
     [](CVeloWebsocketModule& m, Call& c) { return m.UploadCancel(c.document); }},
    {L"uploadPause", false, Answer::kOwn,
     [](CVeloWebsocketModule& m, Call& c) { return m.UploadPause(c.document); }},
    {L"addUploadFiles", false, Answer::kResult,
     [](CVeloWebsocketModule& m, Call& c) { return m.AddUploadFiles(c.document, c.text); }, true},
    {L"download", false, Answer::kCode,
     [](CVeloWebsocketModule& m, Call& c) { return m.Download(c.document, c.text, c.code); }},
    {L"downloadState", false, Answer::kOwnOrFalse,
     [](CVeloWebsocketModule& m, Call& c) { return m.DownloadState(c.document); }, true},
    {L"downloadCancel", false, Answer::kOwn,
     [](CVeloWebsocketModule& m, Call& c) { return m.DownloadCancel(c.document); }},
    {L"downloadPause", false, Answer::kOwn,
     [](CVeloWebsocketModule& m, Call& c) { return m.DownloadPause(c.document); }},
    {L"immediateOpen", false, Answer::kCode,
     [](CVeloWebsocketModule& m, Call& c) { return m.ImmediateOpen(c.document, c.code); }, true},
    {L"getDownloadPath", true, Answer::kFalseFails,
     [](CVeloWebsocketModule& m, Call& c) { return m.GetDownloadPath(c.document, c.session); }},
    {L"showDropZone", true, Answer::kNone,
     [](CVeloWebsocketModule& m, Call& c) { return m.ShowDropZone(c.document, c.session); }},
    {L"hideDropZone", true, Answer::kAlwaysTrue,
     [](CVeloWebsocketModule& m, Call& c) { return m.HideDropZone(c.document); }},
    {L"existDropZone", true, Answer::kOwn,
     [](CVeloWebsocketModule& m, Call& c) { return m.ExistDropZone(c.document, c.session); }},
    {L"getResumeListInfo", false, Answer::kOwnOrFalse,
     [](CVeloWebsocketModule& m, Call& c) { return m.GetResumeListInfo(c.document); }, true},
    {L"removeResumeListInfo", false, Answer::kResult,
     [](CVeloWebsocketModule& m, Call& c) { return m.RemoveResumeListInfo(c.document); }},
    {L"openFolder", false, Answer::kResult,
     [](CVeloWebsocketModule& m, Call& c) { return m.OpenFolder(c.document); }, true},
    {L"existPath", false, Answer::kResult,
     [](CVeloWebsocketModule& m, Call& c) { return m.ExistPath(c.document); }, true},
    {L"checkImageFile", false, Answer::kResult,
     [](CVeloWebsocketModule& m, Call& c) { return m.CheckImageFile(c.document); }, true},
    {L"version", false, Answer::kOwn, Version},
    {L"trayVersion", false, Answer::kOwn, TrayVersion},
};

}  // namespace

CVeloWebsocketModule::CVeloWebsocketModule(std::string origin, std::string referer,
                                           std::shared_ptr<CConnectionOwner> connectionOwner)
    : origin(std::move(origin)), referer(std::move(referer)), connectionOwner(std::move(connectionOwner)) {}

std::string CVeloWebsocketModule::MakeResultAnswer(const std::wstring& uuid, const std::wstring& action,
                                                   bool success, int code) {
  return TrayPageResultReply(WideToUtf8(uuid), WideToUtf8(action), success, code);
}

std::string CVeloWebsocketModule::MakeObjectValueAnswer(const std::wstring& uuid, const std::wstring& action,
                                                        bool success, const std::wstring& key,
                                                        const std::wstring& text) {
  return TrayPageMemberReply(WideToUtf8(uuid), WideToUtf8(action), success, WideToUtf8(key), WideToUtf8(text));
}

std::string CVeloWebsocketModule::MakeTextValueAnswer(const std::wstring& uuid, const std::wstring& action,
                                                      bool success, const std::string& text) {
  return TrayPageValueReply(WideToUtf8(uuid), WideToUtf8(action), success, text);
}

std::string CVeloWebsocketModule::MakeParseFailureAnswer() { return "{\"result\":{\"success\":false}}"; }

const PortOwner& CVeloWebsocketModule::Owner() {
  return connectionOwner ? connectionOwner->Get() : CConnectionOwner::Unknown();
}

const std::wstring& CVeloWebsocketModule::UserName() { return Owner().userName; }

const velo::platform::FileAccount& CVeloWebsocketModule::Account() { return Owner().account; }

bool CVeloWebsocketModule::StartTrayIfNeeded() { return ::StartTrayIfNeeded(UserName()); }

std::string CVeloWebsocketModule::Process(const std::string& message,
                                          const boost::shared_ptr<CTrayPageSession>& session) {
  Read(message);
  return Run(session);
}

void CVeloWebsocketModule::Read(const std::string& message) {
  // The root must be an object or an array, with nothing but white space
  // after it.
  text_ = Utf8ToWide(message);
  parsed_ = page_params::Parse(text_, document_);
  if (!parsed_) return;
  // An array root has no members: no action matches.
  uuid_ = WJsonValueToWString(WJsonMember(document_, L"uuid"), L"");
  action_ = WJsonValueToWString(WJsonMember(document_, L"action"), L"");
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (action_ == kRows[i].action) {
      row_ = static_cast<int>(i);
      break;
    }
  }
}

bool CVeloWebsocketModule::AsksTray() const {
  if (!parsed_ || row_ < 0) return false;
  const Row& row = kRows[row_];
  // "trayVersion" asks a running tray without starting it.
  return row.run != nullptr && (row.trayFirst || row.asksTray || row.run == &TrayVersion);
}

std::string CVeloWebsocketModule::MakeBusyAnswer() const {
  return MakeResultAnswer(uuid_, action_, false, 0);
}

std::string CVeloWebsocketModule::Run(const boost::shared_ptr<CTrayPageSession>& session) {
  if (!parsed_) {
    reply = MakeParseFailureAnswer();
    return reply;
  }
  if (row_ < 0 || kRows[row_].run == nullptr) return reply;
  const Row* row = &kRows[row_];
  const std::wstring& uuid = uuid_;
  const std::wstring& action = action_;
  if (row->answer == Answer::kAlwaysTrue) reply = MakeResultAnswer(uuid, action, true, 0);
  Call call{document_, text_, session, uuid, action};
  // A tray that could not be started fails the request as its handler
  // would, without handing anything on.
  const bool handled = (!row->trayFirst || StartTrayIfNeeded()) && row->run(*this, call);
  switch (row->answer) {
    case Answer::kNone:
    case Answer::kOwn:
    case Answer::kAlwaysTrue:
      break;
    case Answer::kFalseFails:
      if (!handled) reply = MakeResultAnswer(uuid, action, false, 0);
      break;
    case Answer::kCode:
      reply = MakeResultAnswer(uuid, action, handled, handled ? 0 : call.code);
      break;
    case Answer::kResult:
      reply = MakeResultAnswer(uuid, action, handled, 0);
      break;
    case Answer::kOwnOrFalse:
      if (!handled) reply = MakeResultAnswer(uuid, action, false, 0);
      break;
  }
  return reply;
}
