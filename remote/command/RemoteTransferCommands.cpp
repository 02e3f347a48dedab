/*
 * Turns remote transfer commands into requests to the transfer manager and answers each with a
 * result. Upload and Download build a job description from the command's parameters and push it,
 * while pause, resume and cancel each share one helper, in which a flag picks the side and only
 * the job's id is sent on. Cancelling a job that is not running, and retrying one, go to the retry
 * manager instead. Both managers are looked up on each call and may be null. The answers tell
 * whether a request was accepted, not how the transfer ended.
 */
#include "remote/command/RemoteTransferCommands.h"

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/UuidHelper.h"
#include "notify/RetryTransferManagerThread.h"
#include "page/download/ActivateDownloadTransferThread.h"
#include "page/upload/ActivateTransferManagerThread.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/model/TransferDownloadInfo.h"
#include "transfer/model/TransferInfo.h"

namespace {

using Manager = boost::shared_ptr<CActivateTransferManagerThread>;

// An absent id comes back as an empty string. Upload and Download replace it with a new UUID; the
// other handlers pass it on as it is.
std::string TransferId(const RemoteCommandArgs& args) {
  return WJsonValueToString(WJsonMember(args.param, L"transferID"), "");
}
std::wstring WideMember(const RemoteCommandArgs& args, const wchar_t* name) {
  return WJsonValueToWString(WJsonMember(args.param, name), L"");
}
// Lets the id lists be shorter than the server list: with three servers and two ids, index 2 is
// past the end and the third server gets an empty id.
std::wstring EntryOr(const std::vector<std::wstring>& list, size_t index) {
  return index < list.size() ? list[index] : std::wstring();
}

// The control tests and requests: the manager's test for a running job,
// and the request that goes with a new info carrying only the id.
template <class Info>
boost::shared_ptr<Info> IdOnly(const std::string& transferId) {
  return boost::make_shared<Info>(transferId);
}

// Cancels a running job through the transfer manager, which is also told whether to stop retries.
// With no running job, the id may still be waiting for a retry, so the retry manager is asked to
// stop or remove it.
void Cancel(CExecuteCommandThread& command, const RemoteCommandArgs& args, bool upload) {
  const std::string id = TransferId(args);
  const bool stopRetry = WJsonValueToBool(WJsonMember(args.param, L"stopRetryTransfer"), false);
  const Manager manager = CActivateTransferManagerThread::GetInstance();
  // A null manager counts as no running job, which sends the cancel on to the retry manager.
  const bool running = manager && (upload ? manager->HasUploadThread(id) : manager->HasDownloadThread(id));
  if (running) {
    if (upload)
      manager->PushUploadCancel(IdOnly<CTransferInfo>(id), true, stopRetry);
    else
      manager->PushDownloadCancel(IdOnly<CTransferDownloadInfo>(id), true, stopRetry);
  } else if (const auto retry = CRetryTransferManagerThread::GetInstance()) {
    if (stopRetry)
      retry->StopRetryTransfer(id);
    else
      retry->RemoveRetryTransfer(Utf8ToWide(id));
  }
  // The answer is true whatever was found, so cancelling an unknown or finished transfer counts as
  // success, unlike in Pause and Resume.
  command.SendResultBool(true);
}

// Only a running job can be paused. The answer says whether one was found and the request pushed,
// not that the job has already stopped.
void Pause(CExecuteCommandThread& command, const RemoteCommandArgs& args, bool upload) {
  const std::string id = TransferId(args);
  const Manager manager = CActivateTransferManagerThread::GetInstance();
  const bool running = manager && (upload ? manager->HasUploadThread(id) : manager->HasDownloadThread(id));
  if (running) {
    if (upload)
      manager->PushUploadPause(IdOnly<CTransferInfo>(id));
    else
      manager->PushDownloadPause(IdOnly<CTransferDownloadInfo>(id));
  }
  command.SendResultBool(running);
}

// Unlike Pause, this also accepts an id that has no running job but is recorded in the store.
// Without a manager the answer is false and the store is not asked.
void Resume(CExecuteCommandThread& command, const RemoteCommandArgs& args, bool upload) {
  const std::string id = TransferId(args);
  const Manager manager = CActivateTransferManagerThread::GetInstance();
  // The store is asked only when no job runs.
  const bool known = manager && ((upload ? manager->HasUploadThread(id) : manager->HasDownloadThread(id)) ||
                                 CTransferInfoDBManager::GetInstance()->SelectTransferBaseInfo(id));
  if (known) {
    if (upload)
      manager->PushUploadResume(IdOnly<CTransferInfo>(id));
    else
      manager->PushDownloadResume(IdOnly<CTransferDownloadInfo>(id));
  }
  command.SendResultBool(known);
}

}  // namespace

// Queues one upload job per server. The server, id and group lists are separate "||" strings
// matched by position: servers "a||b" with ids "1||2" give one job for a with id 1 and one for b
// with id 2.
void CRemoteTransferCommands::Upload(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  const std::wstring servers = WideMember(args, L"transferServer");
  const WJsonValue& files = WJsonMember(args.param, L"files");
  const Manager manager = CActivateTransferManagerThread::GetInstance();
  // Only the type of files is tested here; an empty array passes and is left to ParseRequest.
  if (servers.empty() || !files.IsArray() || !manager) {
    command.SendResultBool(false);
    return;
  }
  const std::vector<std::wstring> serverList = SplitStringW(servers, L"||");
  const std::vector<std::wstring> serverIds = SplitStringW(WideMember(args, L"ServerId"), L"||");
  const std::vector<std::wstring> groupIds = SplitStringW(WideMember(args, L"ServerGroupId"), L"||");
  const std::wstring rootPath = WideMember(args, L"rootpath");
  bool queued = false;
  for (size_t i = 0; i < serverList.size(); ++i) {
    // Without a given id each server's upload gets its own; a given one
    // serves every server.
    std::string id = TransferId(args);
    if (id.empty()) id = CreateUuidA();
    const auto info = boost::make_shared<CTransferInfo>(id);
    // ParseRequest takes no arguments, so the request text has to be in place before the call.
    info->requestParams = args.paramText;
    if (!info->ParseRequest()) continue;
    // Assigned after the parsing, so these per-server values stand over anything ParseRequest may
    // have stored in the same fields.
    info->transferServer = serverList[i];
    info->rootPath = rootPath;
    info->serverId = EntryOr(serverIds, i);
    info->serverGroupId = EntryOr(groupIds, i);
    manager->PushUpload(info);
    // One queued server is enough for a true answer; a server whose request did not parse is
    // skipped without ending the loop.
    queued = true;
  }
  command.SendResultBool(queued);
}

// Queues a single job. When the id is generated here, the answer does not carry it back, as only
// true or false is sent.
void CRemoteTransferCommands::Download(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  std::string id = TransferId(args);
  if (id.empty()) id = CreateUuidA();
  const auto info = boost::make_shared<CTransferDownloadInfo>(id);
  info->requestParams = args.paramText;
  const Manager manager = CActivateTransferManagerThread::GetInstance();
  // The manager is tested first, so nothing is parsed when there is no one to take the job.
  if (!manager || !info->ParseDownloadRequest()) {
    command.SendResultBool(false);
    return;
  }
  manager->PushDownload(info);
  command.SendResultBool(true);
}

// This handler and the five after it only fix the side, true for upload and false for download,
// because a registered action takes just the command and its arguments.
void CRemoteTransferCommands::UploadPause(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  Pause(command, args, true);
}
void CRemoteTransferCommands::DownloadPause(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  Pause(command, args, false);
}
void CRemoteTransferCommands::UploadResume(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  Resume(command, args, true);
}
void CRemoteTransferCommands::DownloadResume(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  Resume(command, args, false);
}
void CRemoteTransferCommands::UploadCancel(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  Cancel(command, args, true);
}
void CRemoteTransferCommands::DownloadCancel(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  Cancel(command, args, false);
}

// Adds files to a download that is already running; unlike the control commands, an unknown id is
// answered with an error message.
void CRemoteTransferCommands::AddDownloadFiles(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  const std::string id = TransferId(args);
  const Manager manager = CActivateTransferManagerThread::GetInstance();
  if (!manager || !manager->HasDownloadThread(id)) {
    command.SendResult(CExecuteCommandThread::MakeResult(false, L"errorMessage", L"not have transfer Id"));
    return;
  }
  // HasMember needs a JSON object, so the type is tested first. isFinish is read only together
  // with fileInfoList: without the list the job is told nothing, and the answer is still true.
  if (args.param.IsObject() && args.param.HasMember(L"fileInfoList")) {
    // A job that ended between the test and the look-up gets nothing. The
    // job is held by its own pointer, so the registry's lock is not held
    // while a tray-run job asks its tray.
    if (const auto job = manager->FindDownloadThread(id))
      job->AddDownloadFiles(args.param[L"fileInfoList"], WJsonValueToBool(WJsonMember(args.param, L"isFinish"), false),
                            args.paramText);
  }
  command.SendResult(CExecuteCommandThread::MakeResult(true));
}

void CRemoteTransferCommands::RetryTransfer(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  const auto retry = CRetryTransferManagerThread::GetInstance();
  // Without a retry manager the answer is false; otherwise it is what the restart reports.
  command.SendResultBool(retry && retry->RestartRetryTransfer(TransferId(args)));
}

// Binds each action name to its handler. The names are part of the agreement with the sender of
// the commands, so changing one here cuts off senders that still use the old one.
void RegisterRemoteTransferCommands() {
  using C = CRemoteTransferCommands;
  CExecuteCommandThread::RegisterAction(L"upload", &C::Upload);
  CExecuteCommandThread::RegisterAction(L"uploadCancel", &C::UploadCancel);
  CExecuteCommandThread::RegisterAction(L"uploadPause", &C::UploadPause);
  CExecuteCommandThread::RegisterAction(L"uploadResume", &C::UploadResume);
  CExecuteCommandThread::RegisterAction(L"download", &C::Download);
  CExecuteCommandThread::RegisterAction(L"downloadCancel", &C::DownloadCancel);
  CExecuteCommandThread::RegisterAction(L"downloadPause", &C::DownloadPause);
  CExecuteCommandThread::RegisterAction(L"downloadResume", &C::DownloadResume);
  CExecuteCommandThread::RegisterAction(L"addDownloadFiles", &C::AddDownloadFiles);
  CExecuteCommandThread::RegisterAction(L"retryTransfer", &C::RetryTransfer);
}
