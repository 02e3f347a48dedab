/*
 * Runs one remote command from its parsed envelope to its encrypted reply. Start puts
 * ExecuteCommand on a detached thread, which decides from the stored paired and temporary ids
 * whether the action may run and then calls its handler, mostly found in a process-wide table.
 * Handlers answer through SendResult, and the finish callback follows once the handler has
 * returned, unless a search asked to stay open. The callback and the observer must be set before
 * Start, because the thread reads them without a lock.
 */
#include "remote/ExecuteCommandThread.h"

#include <algorithm>
#include <map>
#include <shared_mutex>

#include <rapidjson/document.h>

#include "common/BoundedJson.h"
#include "common/CryptoHelper.h"
#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "remote/RealTimeScheduleManager.h"
#include "remote/SailsFrame.h"
#include "remote/WebsocketSailsClient.h"
#include "service/VelosvcConfig.h"
#include "transfer/job/JobThread.h"

namespace {

// The table, in its order. "register" and "getTempId" are reached only
// through the pairing gate; the lookup of the other actions starts after them.
const std::vector<std::wstring> kActionNames = {
    L"register", L"getTempId", L"existdir", L"existdirOrigin", L"existdirDestination", L"upload",
    L"uploadCancel", L"uploadPause", L"uploadResume", L"download", L"downloadCancel", L"downloadPause",
    L"downloadResume", L"addDownloadFiles", L"retryTransfer", L"disconnect", L"fileCount", L"fileSearch",
    L"fileSearchV1", L"fileSearchV2", L"createFolder", L"copyFiles", L"cutFiles", L"renameFile",
    L"removeFiles", L"getDiskCapacity", L"getDefaultPathOfStart", L"getDefaultPathOfTarget", L"checkConnect",
    L"addPortMapping", L"uploadSpeedCheck", L"downloadSpeedCheck", L"uploadSpeedCheckV2",
    L"downloadSpeedCheckV2", L"checkRelayServer", L"insertKey", L"removeKey", L"getKey",
    L"insertDirectoryMonitor", L"removeDirectoryMonitor", L"updateAgent", L"getMonitoringInfo",
    L"removeSchedule"};

// An index into kActionNames, so the two gated names must stay in front: 0 is "register", 1 is
// "getTempId", 2 is "existdir". A new name put before them would move "getTempId" to index 2 and
// into the general lookup.
constexpr size_t kFirstTableAction = 2;  // "existdir"

// The search handlers decide themselves whether the command stays open.
bool IsSearchAction(const std::wstring& action) {
  return action == L"fileSearch" || action == L"fileSearchV1" || action == L"fileSearchV2";
}

// These are the only actions that a PC without a paired id runs for a command addressed to its
// temporary id.
bool IsExistDirAction(const std::wstring& action) {
  return action == L"existdir" || action == L"existdirOrigin" || action == L"existdirDestination";
}

// The action table: the handlers of this library from the start, the others
// as the libraries above register them.
struct ActionTable {
  // Lookups hold this shared and can run side by side; RegisterAction holds it exclusively.
  std::shared_mutex mutex;
  std::map<std::wstring, RemoteCommandHandler> handlers;  // guarded by mutex

  // No lock is needed while filling the map, since the table is not visible to other threads until
  // its constructor has ended.
  ActionTable() {
    handlers[L"insertKey"] = [](CExecuteCommandThread& c, const RemoteCommandArgs& a) { c.InsertKey(a.param); };
    handlers[L"removeKey"] = [](CExecuteCommandThread& c, const RemoteCommandArgs& a) { c.RemoveKey(a.param); };
    handlers[L"getKey"] = [](CExecuteCommandThread& c, const RemoteCommandArgs& a) { c.GetKey(a.param); };
    handlers[L"disconnect"] = [](CExecuteCommandThread& c, const RemoteCommandArgs& a) { c.Disconnect(a.param); };
    handlers[L"insertDirectoryMonitor"] = [](CExecuteCommandThread& c, const RemoteCommandArgs& a) {
      c.InsertDirectoryMonitor(a.param);
    };
    handlers[L"removeDirectoryMonitor"] = [](CExecuteCommandThread& c, const RemoteCommandArgs& a) {
      c.RemoveDirectoryMonitor(a.param);
    };
    handlers[L"removeSchedule"] = [](CExecuteCommandThread& c, const RemoteCommandArgs& a) {
      RemoveScheduleCommand(c, WJsonValueToString(WJsonMember(a.param, L"scheduleId"), ""));
    };
  }
};

ActionTable& Table() {
  // Built on the first call. C++ lets one thread construct it while others wait, so each caller
  // finds the built-in handlers in place.
  static ActionTable table;
  return table;
}

// Members of the reply's secrets that the DEBUG line does not show.
const std::vector<std::string> kLoggedResultSecrets = {"info"};

std::wstring InnerReply(const std::wstring& uuid, const std::wstring& deviceId, const std::wstring& action,
                        const std::wstring& result) {
  WJsonDocument reply;
  reply.SetObject();
  auto& allocator = reply.GetAllocator();
  // The allocator form copies the text into the document, while the member names are literals and
  // are only referenced.
  reply.AddMember(L"uuid", WJsonValue(uuid.c_str(), allocator), allocator);
  reply.AddMember(L"deviceId", WJsonValue(deviceId.c_str(), allocator), allocator);
  reply.AddMember(L"action", WJsonValue(action.c_str(), allocator), allocator);
  reply.AddMember(L"result", WJsonValue(result.c_str(), allocator), allocator);
  return WJsonToText(reply);
}

}  // namespace

// uuid_ is read from the parameter and not from command_, which is still empty while the
// initialiser list runs.
CExecuteCommandThread::CExecuteCommandThread(std::wstring userName, const WJsonValue& command)
    : userName_(std::move(userName)), uuid_(WJsonValueToString(WJsonMember(command, L"uuid"), "")) {
  CopyWJsonValue(command, command_, command_.GetAllocator());
}

void CExecuteCommandThread::SetFinishCallback(FinishCallback callback) { finish_ = std::move(callback); }

void CExecuteCommandThread::Start() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  // thread_ stays set after the detach and after the body has ended, so it doubles as the mark
  // that the command was started. If no thread could be made it stays empty, and the call throws
  // below.
  if (thread_) return;
  boost::shared_ptr<CExecuteCommandThread> self = shared_from_this();
  // The thread's own pointer goes when the body returns, on the thread, so
  // the object outlives every use its thread makes of it.
  thread_ = StartJobThread([self]() mutable {
    self->ExecuteCommand();
    self.reset();
  });
  if (!thread_) throw boost::thread_resource_error();
  thread_->detach();
}

const std::vector<std::wstring>& CExecuteCommandThread::ActionNames() { return kActionNames; }

bool CExecuteCommandThread::RegisterAction(const std::wstring& action, RemoteCommandHandler handler) {
  // The name list never changes after it is built, so it is searched without the lock. A
  // misspelled action is refused here instead of sitting in the table where no command could reach
  // it.
  if (std::find(kActionNames.begin(), kActionNames.end(), action) == kActionNames.end()) return false;
  ActionTable& table = Table();
  std::unique_lock<std::shared_mutex> lock(table.mutex);
  if (handler)
    table.handlers[action] = std::move(handler);
  else
    table.handlers.erase(action);
  return true;
}

RemoteCommandHandler CExecuteCommandThread::FindHandler(const std::wstring& action) {
  ActionTable& table = Table();
  std::shared_lock<std::shared_mutex> lock(table.mutex);
  const auto found = table.handlers.find(action);
  // The handler is returned as a copy, so the lock is free before it runs. A long transfer does
  // not block RegisterAction, and replacing an action leaves a command that is already running it
  // undisturbed.
  return found == table.handlers.end() ? RemoteCommandHandler() : found->second;
}

void CExecuteCommandThread::ExecuteCommand() {
  if (!command_.IsObject()) return;
  const auto config = CVelosvcConfig::GetInstance();
  // The paired and temporary ids are each read once, so the whole gate below judges by the same
  // values even if the pairing changes meanwhile.
  const std::string pairedId = config->GetUniqueId();
  const std::wstring action = WJsonValueToWString(WJsonMember(command_, L"action"), L"");
  const std::string deviceId = WJsonValueToString(WJsonMember(command_, L"deviceId"), "");
  const std::wstring platformVersion = WJsonValueToWString(WJsonMember(command_, L"platformVersion"), L"");
  const std::string tempId = config->GetRecentValue();
  const std::wstring paramText = WJsonValueToWString(WJsonMember(command_, L"param"), L"");
  // The param document can be large: it lives on the heap, not on the
  // command's small stack.
  const auto param = std::make_unique<WJsonDocument>();
  // A command whose param is empty or does not parse runs no handler and gets no reply, but it is
  // still reported as finished.
  const bool parsed = !paramText.empty() && ParseBoundedWJson(paramText, *param);
  {
    CVeloLog log;
    log.WriteA(CVeloLog::kLine, "executeCommand\t" + pairedId + " - " + tempId + " - " + deviceId + "\r\n");
  }

  bool keepOpen = true;
  if (parsed) {
    // The struct holds references to locals of this function. They are valid while the handler
    // runs; work that goes on after it returns needs its own copies.
    const RemoteCommandArgs args{*param, paramText, platformVersion, keepOpen};
    RemoteCommandHandler handler;
    // "register" and "getTempId" pass only while no paired id is stored. Other actions need a
    // matching deviceId: on a PC paired as "A1", "upload" for "A1" is looked up and "upload" for
    // "B2" is not. On an unpaired PC with temporary id "T7", "existdir" for "T7" is looked up, but
    // "upload" for "T7" is not.
    if (action == L"register" && pairedId.empty()) {
      handler = [](CExecuteCommandThread& c, const RemoteCommandArgs& a) { c.Register(a.param, a.platformVersion); };
    } else if (action == L"getTempId" && pairedId.empty()) {
      handler = FindHandler(action);
    } else if (!pairedId.empty() ? deviceId == pairedId
                                 : (!tempId.empty() && deviceId == tempId && IsExistDirAction(action))) {
      // The search starts at "existdir", so a paired PC that receives "register" with its own id
      // finds no name and runs nothing.
      const auto named = std::find(kActionNames.begin() + kFirstTableAction, kActionNames.end(), action);
      if (named != kActionNames.end()) handler = FindHandler(action);
    }
    if (handler) {
      try {
        handler(*this, args);
      } catch (const std::exception& e) {
        // A handler answers its own failures; anything that still escapes
        // must not end the process with the command half done.
        CVeloLog log;
        log.WriteA(CVeloLog::kLine, "executeCommand " + WideToUtf8(action) + " failed: " + e.what() + "\r\n");
      }
    }
  }
  // The flag counts for the search actions alone; any other action is finished here even if its
  // handler cleared it.
  if (IsSearchAction(action) && !keepOpen) return;
  NotifyFinished();
}

void CExecuteCommandThread::NotifyFinished() {
  // Calling an empty std::function would throw, so a command without a callback simply ends.
  if (finish_) finish_(uuid_);
}

std::wstring CExecuteCommandThread::ReplyDeviceId() {
  // Read again for each reply, so a reply sent after the pairing changed already carries the new
  // id.
  const auto config = CVelosvcConfig::GetInstance();
  const std::string pairedId = config->GetUniqueId();
  return Utf8ToWide(pairedId.empty() ? config->GetRecentValue() : pairedId);
}

bool CExecuteCommandThread::SendResult(const std::wstring& result) {
  const std::wstring uuid = WJsonValueToWString(WJsonMember(command_, L"uuid"), L"");
  const std::wstring action = WJsonValueToWString(WJsonMember(command_, L"action"), L"");
  const std::wstring deviceId = ReplyDeviceId();
  const std::wstring inner = InnerReply(uuid, deviceId, action, result);
  // The observer gets the same text that is encrypted below, before any masking for the log.
  if (replyObserver_) replyObserver_(inner);
  {
    CVeloLog log(false, CVelosvcConfig::GetInstance()->LoadJobOptions());
    // The level is tested first so that the masked reply is built only when it will be written.
    // Masking affects the logged copy alone; inner is sent whole.
    if (log.IsOn(CVeloLog::kDebug)) {
      // A stored key's value is a secret of the dispatch server's.
      const std::wstring logged =
          action == L"getKey"
              ? InnerReply(uuid, deviceId, action,
                           Utf8ToWide(MaskJsonMembers(WideToUtf8(result), kLoggedResultSecrets)))
              : inner;
      log.Write(CVeloLog::kDebug, CVeloLog::kLine, logged + L"\r\n");
    }
  }

  rapidjson::Document envelope;
  envelope.SetObject();
  auto& allocator = envelope.GetAllocator();
  // The uuid is repeated outside the encrypted part, so the envelope names its command even when
  // it carries only an error.
  envelope.AddMember("uuid", rapidjson::Value(WideToUtf8(uuid).c_str(), allocator), allocator);
  const boost::shared_ptr<CWebsocketSailsClient> client = CWebsocketSailsClient::GetInstance();
  // An empty data is the failure mark: it stays empty when the key does not validate or when
  // fetching the key or encrypting throws. The envelope then carries "error" in place of "data".
  std::string data;
  try {
    const CryptoPP::RSA::PublicKey key = client->GetPublicKey();
    if (ValidateRsaKey(key)) data = Base64Encode(RsaEncrypt(WideToUtf8(inner), key, false));
  } catch (const std::exception&) {
    data.clear();
  }
  if (data.empty())
    envelope.AddMember("error", "invalid key", allocator);
  else
    envelope.AddMember("data", rapidjson::Value(data.c_str(), allocator), allocator);
  // The return value is the link's answer for whichever envelope was built, the one with "data" or
  // the one with "error".
  return client->Write(JsonToText(envelope));
}

// Sends the bare text true or false as the result, not the object that MakeResult builds.
bool CExecuteCommandThread::SendResultBool(bool value) { return SendResult(value ? L"true" : L"false"); }

std::wstring CExecuteCommandThread::MakeResult(bool value, const wchar_t* member, const std::wstring& text) {
  WJsonDocument result;
  result.SetObject();
  auto& allocator = result.GetAllocator();
  result.AddMember(L"value", value, allocator);
  // Without a member the text is ignored: MakeResult(true) gives {"value":true}. MakeResult(false,
  // L"errorMessage", L"X") gives {"value":false,"errorMessage":"X"}.
  if (member != nullptr)
    result.AddMember(WJsonValue(member, allocator), WJsonValue(text.c_str(), allocator), allocator);
  return WJsonToText(result);
}

void CExecuteCommandThread::Register(const WJsonValue& param, const std::wstring& platformVersion) {
  const std::wstring url = WJsonValueToWString(WJsonMember(param, L"url"), L"");
  const std::wstring id = WJsonValueToWString(WJsonMember(param, L"UniqueId"), L"");
  const bool ok = !id.empty();
  // The reply goes out before the new id is stored, so ReplyDeviceId still names the temporary id
  // in it. The form depends on platformVersion: a command without one gets the bare true or false,
  // the others get an object that can name the error.
  const bool delivered =
      platformVersion.empty()
          ? SendResultBool(ok)
          : SendResult(ok ? MakeResult(true) : MakeResult(false, L"errorMessage", L"ERROR_REGISTER_NO_DEVICE_ID"));
  // When the link did not take the reply, nothing is stored. The PC stays unpaired, and the gate
  // lets a later "register" through.
  if (!delivered || !ok) return;
  const auto config = CVelosvcConfig::GetInstance();
  config->SetUniqueId(WideToUtf8(id));
  // A command without platformVersion stores the id alone; the command url and the tray popup
  // belong to the newer reply form.
  if (!platformVersion.empty()) {
    config->SetCommandUrl(url);
    CWebsocketSailsClient::GetInstance()->ShowTrayPopup(kTaskBarFrameRegistered);
  }
}
