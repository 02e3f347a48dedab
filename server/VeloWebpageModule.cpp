/*
 * Answers a page's form posts by looking the action up in one table, kRows. Process takes the
 * parameter text, finds the first row that fits, does the preparation the row's Before value asks
 * for and calls its handler. A handler either leaves text in `answer` for Process to write, or
 * deals with the connection itself, in which case `reply` is false. HandToTray serves requests the
 * tray answers later: it parks the connection, registers it under the page's id and only then
 * tells the tray. A false result from Process leaves the failure reply to the router.
 */
#include "server/VeloWebpageModule.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include <boost/make_shared.hpp>

#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloJsonWriter.h"
#include "server/HttpConnection.h"
#include "server/ReplyTexts.h"
#include "server/ServerParkedRequest.h"
#include "server/StartTray.h"
#include "service/VelosvcConfig.h"
#include "service/VelosvcConstants.h"
#include "tray/VelotrayManager.h"

namespace {

// What runs before a row's handler.
enum class Before { kNone, kStartTrayNoReply, kNoReply, kErrorZero, kStartTray, kStartTrayHideAnswer, kReplyFlag };

using Run = bool (*)(CVeloWebpageModule& module, CHttpConnection& connection, const std::wstring& param,
                     bool& reply);

// A new action needs a row and, if it never waits for the tray, an entry in WaitsOnAccount's list
// as well. Process relies on `before` matching the handler: one that writes its own reply must sit
// under a value that clears `reply`, or clear it itself, or the connection is written twice.
struct Row {
  const wchar_t* action;
  Before before;
  // The row's work: false fails the request. Null: not built, fails.
  Run run;
  bool localOnly;  // counts only from 127.0.0.1
};

bool Version(CVeloWebpageModule& module, CHttpConnection&, const std::wstring&, bool&) {
  module.answer = CVeloWebpageModule::MakeVersionAnswer(kVelosvcVersion);
  return true;
}

// The error text of the look-up is dropped and the page gets just the text that came back. The row
// asks for no tray start first.
bool TrayVersion(CVeloWebpageModule& module, CHttpConnection&, const std::wstring&, bool&) {
  std::wstring error;
  module.answer = CVeloWebpageModule::MakeVersionAnswer(
      CVelotrayManager::GetInstance()->GetTrayVersion(module.UserName(), error));
  return true;
}

// Rows whose handler writes its own answer or hands the connection on.
template <bool (CVeloWebpageModule::*Dialog)(CHttpConnection&, const std::wstring&)>
bool ConnectionRow(CVeloWebpageModule& module, CHttpConnection& connection, const std::wstring& param, bool&) {
  // The method is a template argument, so each one yields a plain function that fits Run. The
  // reply flag goes unused: the rows built on this already have it cleared by their Before value.
  return (module.*Dialog)(connection, param);
}

// The file questions answer the bare texts "true" and "false".
template <bool (CVeloWebpageModule::*Question)(const std::wstring&)>
bool BareRow(CVeloWebpageModule& module, CHttpConnection&, const std::wstring& param, bool&) {
  // A "false" is an answer, not a failure, so the request counts as handled either way.
  module.answer = (module.*Question)(param) ? "true" : "false";
  return true;
}

bool GetDownloadPathRow(CVeloWebpageModule& module, CHttpConnection&, const std::wstring& param, bool&) {
  std::wstring path;
  module.answer = module.GetDownloadPath(param, path) ? CVeloWebpageModule::MakeValueAnswer(L"path", path)
                                                      : CVeloWebpageModule::MakeResultAnswer(false, 0);
  return true;
}

bool HideDropZoneRow(CVeloWebpageModule& module, CHttpConnection&, const std::wstring& param, bool&) {
  // The text to send was set under kStartTrayHideAnswer before this call; false drops it and
  // leaves the failure reply.
  return module.HideDropZone(param);
}

bool ExistDropZoneRow(CVeloWebpageModule& module, CHttpConnection&, const std::wstring& param, bool&) {
  module.answer = CVeloWebpageModule::MakeResultAnswer(module.ExistDropZone(param), 0);
  return true;
}

bool GetResumeListInfoRow(CVeloWebpageModule& module, CHttpConnection& connection, const std::wstring& param,
                          bool& reply) {
  // A false result has two outcomes. With `reply` still true, as for an empty uuid, this text is
  // written. Once the request was parked, `reply` is false and the text set here goes nowhere,
  // since the parked request carries the answer.
  if (!module.GetResumeListInfo(connection, param, reply))
    module.answer = CVeloWebpageModule::MakeResultAnswer(false, 0);
  return true;
}

bool RemoveResumeListInfoRow(CVeloWebpageModule& module, CHttpConnection&, const std::wstring& param, bool&) {
  module.answer = CVeloWebpageModule::MakeResultAnswer(module.RemoveResumeListInfo(param), 0);
  return true;
}

// The start rows answer {"value":true}, or false with the error number.
template <bool (CVeloWebpageModule::*Start)(const std::wstring&, int&)>
bool StartRow(CVeloWebpageModule& module, CHttpConnection&, const std::wstring& param, bool&) {
  int error = 0;
  const bool started = (module.*Start)(param, error);
  // A refusal with error 2 gives {"value":false,"error":2}; one that leaves the error at 0 gives
  // {"value":false}.
  module.answer = CVeloWebpageModule::MakeResultAnswer(started, started ? 0 : error);
  return true;
}

// A batch of files may be as large as a request may be: its text is read
// as it came, never as a wide copy.
bool AddUploadFilesRow(CVeloWebpageModule& module, CHttpConnection&, const std::wstring&, bool&) {
  module.answer = CVeloWebpageModule::MakeResultAnswer(module.AddUploadFiles(std::move(module.paramText)), 0);
  return true;
}

using M = CVeloWebpageModule;

// The table in the order the names are compared.
const Row kRows[] = {
    {L"openFileDialog", Before::kStartTrayNoReply, ConnectionRow<&M::OpenFileDialog>, false},
    {L"directoryDialog", Before::kStartTrayNoReply, ConnectionRow<&M::DirectoryDialog>, false},
    {L"downloadPathDialog", Before::kStartTrayNoReply, ConnectionRow<&M::DownloadPathDialog>, false},
    {L"addLocalFiles", Before::kStartTrayNoReply, ConnectionRow<&M::AddLocalFiles>, false},
    {L"upload", Before::kErrorZero, StartRow<&M::Upload>, false},
    {L"uploadState", Before::kNoReply, ConnectionRow<&M::UploadState>, false},
    {L"uploadCancel", Before::kNoReply, ConnectionRow<&M::UploadCancel>, false},
    {L"uploadPause", Before::kNoReply, ConnectionRow<&M::UploadPause>, false},
    {L"addUploadFiles", Before::kNone, AddUploadFilesRow, false},
    {L"download", Before::kErrorZero, StartRow<&M::Download>, false},
    {L"downloadState", Before::kNoReply, ConnectionRow<&M::DownloadState>, false},
    {L"downloadCancel", Before::kNoReply, ConnectionRow<&M::DownloadCancel>, false},
    {L"downloadPause", Before::kNoReply, ConnectionRow<&M::DownloadPause>, false},
    {L"immediateOpen", Before::kErrorZero, StartRow<&M::ImmediateOpen>, true},
    {L"getDownloadPath", Before::kStartTray, GetDownloadPathRow, false},
    {L"showDropZone", Before::kStartTrayNoReply, ConnectionRow<&M::ShowDropZone>, false},
    {L"hideDropZone", Before::kStartTrayHideAnswer, HideDropZoneRow, false},
    {L"existDropZone", Before::kStartTray, ExistDropZoneRow, false},
    {L"getResumeListInfo", Before::kReplyFlag, GetResumeListInfoRow, false},
    {L"removeResumeListInfo", Before::kNone, RemoveResumeListInfoRow, false},
    {L"openFolder", Before::kNone, BareRow<&M::OpenFolder>, false},
    {L"existPath", Before::kNone, BareRow<&M::ExistPath>, false},
    {L"checkImageFile", Before::kNone, BareRow<&M::CheckImageFile>, false},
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

const PortOwner& CVeloWebpageModule::Owner() {
  return connectionOwner ? connectionOwner->Get() : CConnectionOwner::Unknown();
}

const std::wstring& CVeloWebpageModule::UserName() { return Owner().userName; }

const velo::platform::FileAccount& CVeloWebpageModule::Account() { return Owner().account; }

// The leading :: picks the free function; without it the name would find this member, which takes
// no argument.
bool CVeloWebpageModule::StartTrayIfNeeded() { return ::StartTrayIfNeeded(UserName()); }

boost::shared_ptr<CTrayParkedRequest> CVeloWebpageModule::Park(CHttpConnection& connection) {
  return boost::make_shared<CServerParkedRequest>(connection, corsOrigin);
}

void CVeloWebpageModule::WaitAnswered(const boost::shared_ptr<CTrayParkedRequest>& parked) {
  // The cast is unchecked: the request must have been made as a CServerParkedRequest, as Park
  // does.
  WaitUnparked(server, boost::static_pointer_cast<CServerParkedRequest>(parked));
}

bool CVeloWebpageModule::HandToTray(
    CHttpConnection& connection, const std::wstring& uuid,
    const std::function<bool(boost::shared_ptr<CTrayParkedRequest>)>& handOver) {
  const boost::shared_ptr<CTrayParkedRequest> parked = Park(connection);
  // Parked before the tray hears of it: an account at its bound of parked
  // requests is refused at once, and the tray shows nothing.
  if (!ParkWith(server, connection, boost::static_pointer_cast<CServerParkedRequest>(parked))) return false;
  const boost::shared_ptr<CVelotrayManager> tray = CVelotrayManager::GetInstance();
  const std::wstring user = UserName();
  // Registered before the hand-over, because the tray may post its answer under the id as soon as
  // it hears of the request.
  tray->AddWaitingHttpRequest(user, uuid, parked);
  // Answered (or failed): the id no longer leads to this connection.
  parked->WhenAnswered([tray, user, uuid, weak = boost::weak_ptr<CTrayParkedRequest>(parked)] {
    if (const auto answered = weak.lock()) tray->ForgetWaitingHttpRequest(user, uuid, answered);
  });
  // Not taken: its one reply is the failure reply, which also lets go of
  // the parked connection.
  if (!handOver(parked)) parked->Fail();
  WaitAnswered(parked);
  // True even when the hand-over failed: the connection is already the parked request's to answer,
  // and false would let the router write a second reply.
  return true;
}

bool CVeloWebpageModule::WaitsOnAccount() {
  const std::wstring action = GetFormValue(L"_action");
  // The rows that neither ask the tray nor wait for it: they only queue,
  // look up or read the service's own stores.
  static const wchar_t* const kQuick[] = {L"upload",         L"download",      L"uploadCancel",
                                          L"uploadPause",    L"downloadCancel", L"downloadPause",
                                          L"removeResumeListInfo", L"version"};
  // An action not listed, an unknown one included, counts as waiting, so a forgotten entry costs a
  // turn on the account's lane but does not hold up a shared worker.
  for (const wchar_t* quick : kQuick)
    if (action == quick) return false;
  return true;
}

bool CVeloWebpageModule::Process(CHttpConnection& connection) {
  paramText = TakeFormValueUtf8(L"_param");
  const std::wstring action = GetFormValue(L"_action");
  const bool local = connection.FromThisMachine();
  const Row* row = nullptr;
  for (const Row& candidate : kRows) {
    if (action != candidate.action) continue;
    // Skips the row and searches on: "immediateOpen" from another machine finds no other row and
    // ends in the failure reply, like an unknown action.
    if (candidate.localOnly && !local) continue;
    row = &candidate;
    break;
  }
  if (row == nullptr || row->run == nullptr) return false;
  std::wstring param;
  // Only the file batch stays UTF-8, and its handler gets an empty `param`; for the other rows the
  // wide copy takes the place of the text.
  if (row->run != AddUploadFilesRow) {
    param = Utf8ToWide(paramText);
    paramText = std::string();
  }
  bool reply = true;
  // A row that needs the user's tray fails as that row fails when no tray
  // could be had: the dialogs and hideDropZone with the failure reply,
  // getDownloadPath and existDropZone with {"value":false}.
  switch (row->before) {
    case Before::kStartTrayNoReply:
      if (!StartTrayIfNeeded()) return false;
      reply = false;
      break;
    case Before::kNoReply:
      reply = false;
      break;
    case Before::kStartTray:
      if (!StartTrayIfNeeded()) {
        // Written here because the handler is not run; returning true keeps the router from adding
        // a failure reply.
        connection.Write(SuccessReplyText(corsOrigin, MakeResultAnswer(false, 0)));
        return true;
      }
      break;
    case Before::kStartTrayHideAnswer:
      if (!StartTrayIfNeeded()) return false;
      answer = MakeResultAnswer(true, 0);
      break;
    // These need no preparation: StartRow begins its error at 0 itself, and kReplyFlag leaves
    // `reply` true for the handler to clear.
    case Before::kNone:
    case Before::kErrorZero:
    case Before::kReplyFlag:
      break;
  }
  if (!row->run(*this, connection, param, reply)) return false;
  // Tested after the handler ran, as getResumeListInfo may have cleared it through the reference.
  if (reply) connection.Write(SuccessReplyText(corsOrigin, answer));
  return true;
}
