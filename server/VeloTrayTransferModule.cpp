/*
 * Turns a tray program's form post into calls on the activation manager. Process reads action,
 * type and id once, then the matching branch sets `done` from the manager's own verdict, or to
 * true where the work is only queued or looked up. The success reply is written in one place at
 * the end, so each refusal leaves the connection unwritten for the router.
 */
#include "server/VeloTrayTransferModule.h"

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include "common/StringConvert.h"
#include "notify/RelayFileListManagerThread.h"
#include "page/upload/ActivateTransferManagerThread.h"
#include "server/HttpConnection.h"
#include "server/ReplyTexts.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/model/TransferInfo.h"

int CVeloTrayTransferModule::ParseTransferType(const std::wstring& text) {
  try {
    // The whole text must be a number that fits an int: "3" gives 3, while "", "3x" and
    // "99999999999" throw and end as 0.
    return boost::lexical_cast<int>(text);
  } catch (const boost::bad_lexical_cast&) {
    return 0;
  }
}

bool CVeloTrayTransferModule::Process(CHttpConnection& connection) {
  const std::wstring action = GetFormValue(L"_action");
  const int kind = ParseTransferType(GetFormValue(L"_transferType"));
  const std::string transferId = WideToUtf8(GetFormValue(L"_transferId"));
  const auto activation = CActivateTransferManagerThread::GetInstance();
  if (!activation) return false;
  bool done = false;
  if (action == L"resultStart" || action == L"resultCompleted") {
    done = activation->OnTrayResultCompleted(kind, transferId, GetFormValue(L"_param"), trayAccount);
  } else if (action == L"resultCancel") {
    done = activation->OnTrayResultCancel(kind, transferId, GetFormValue(L"_param"), trayAccount);
  } else if (action == L"resultError") {
    done = activation->OnTrayResultError(kind, transferId, GetFormValue(L"_param"), trayAccount);
  } else if (action == L"resultPause") {
    done = activation->OnTrayResultPause(kind, transferId, trayAccount);
  } else if (action == L"eraseTransferThread") {
    // Another account's running job is no job of this tray's.
    const std::optional<std::wstring> jobTray = activation->TrayAccountOfJob(kind, transferId);
    // When TrayAccountOfJob returns nothing, the comparison is skipped and the erase goes ahead; a
    // poster without an account is refused in either case.
    if (trayAccount.empty() || (jobTray && *jobTray != trayAccount)) return false;
    auto info = boost::make_shared<CTransferInfo>(transferId);
    info->transferInfoType = kind;
    // The relay list the transfer still owes its receiver outlives the
    // thread: the relay list manager delivers it.
    if (const auto store = CTransferInfoDBManager::GetInstance())
      if (const auto relay = store->SelectRelayFileList(transferId))
        if (const auto relayManager = CRelayFileListManagerThread::GetInstance())
          relayManager->AddRelayFileList(relay);
    // Comes after the relay hand-over, so the list is passed on before the thread can be dropped.
    // A missing store, list or relay manager skips only the hand-over, not the erase.
    activation->PushEraseTransferThread(info);
    done = true;
  } else if (action == L"getDownloadTransferIds") {
    answer = activation->GetDownloadTransferIds(transferId);
    done = true;
  }
  if (!done) return false;
  connection.Write(SuccessReplyText(std::string(), answer));
  return true;
}
