/*
 * Carries a page's start, state, steer and add-files requests to the activation manager. A start
 * passes its checks in a fixed order: the transferID (for a download the folder as well), then the
 * info's own reading of the request, the manager, and last the claim of the id for the page's
 * account. The first check that fails returns its refusal and nothing is pushed. The other calls
 * look the job up by transferID and account together. No state is kept here; the manager is
 * fetched for each call.
 */
#include "server/PageTransferRequests.h"

#include <boost/make_shared.hpp>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "common/UuidHelper.h"
#include "page/upload/ActivateTransferManagerThread.h"
#include "transfer/model/WebpageDownloadTransferInfo.h"
#include "transfer/model/WebpageTransferInfo.h"
#include "tray/VelotrayManager.h"

namespace page_transfer {
namespace {

// May hold null, so each caller tests it before use. Callers keep the shared pointer in a local,
// which holds the manager alive for all the calls they make on it.
boost::shared_ptr<CActivateTransferManagerThread> Activation() {
  return CActivateTransferManagerThread::GetInstance();
}

// A folder the page may have its files written to.
bool IsUsableFolder(const std::wstring& path) { return !path.empty() && !IsProtectedFolderPath(path); }

// The transferID becomes the page account's, unless another account's job,
// records or logs hold it.
Refusal Claim(const boost::shared_ptr<CActivateTransferManagerThread>& activation, const Page& page,
              const std::string& transferId) {
  // kTaken leaves the switch for the return below it, so a value that none of the cases names
  // would also be refused as a taken id.
  switch (activation->ClaimPageTransferId(transferId, page.account)) {
    case CActivateTransferManagerThread::PageClaim::kClaimed:
      return Refusal::kNone;
    case CActivateTransferManagerThread::PageClaim::kBound:
      return Refusal::kJobBound;
    case CActivateTransferManagerThread::PageClaim::kTaken:
      break;
  }
  return Refusal::kTransferIdTaken;
}

// The common end of both download starts; the callers have checked the folder and the transferId
// by then. The claim comes after the reading and the manager test, so a request that fails either
// of those claims no id.
Refusal Queue(const Page& page, const std::string& transferId, const std::wstring& requestText, bool useExecute) {
  auto info = boost::make_shared<CWebpageDownloadTransferInfo>(transferId);
  // The info's fields are filled before ParseWebpageRequest, which takes no arguments and so has
  // only the info itself to work from.
  info->requestParams = requestText;
  info->SetOrigin(page.origin);
  info->SetReferer(page.referer);
  info->SetUserName(page.userName);
  info->requester = page.account;
  // Only carried: whether a finished file is opened is the download's to
  // decide.
  info->useExecute = useExecute;
  if (!info->ParseWebpageRequest()) return Refusal::kRequestNotRead;
  const auto activation = Activation();
  if (!activation) return Refusal::kNoManager;
  // An account at its bound of page jobs leaves here with kJobBound: nothing is pushed, although
  // AnsweredAsQueued is true for it.
  if (const Refusal refusal = Claim(activation, page, transferId); refusal != Refusal::kNone) return refusal;
  activation->PushWebpageDownload(info);
  return Refusal::kNone;
}

}  // namespace

bool AnsweredAsQueued(Refusal refusal) { return refusal == Refusal::kNone || refusal == Refusal::kJobBound; }

// Only reads the member. The start functions put the result through IsPlainFolderName before they
// use it.
std::string TransferIdOf(const WJsonValue& request) {
  return WJsonValueToString(WJsonMember(request, L"transferID"), "");
}

// Takes the same steps as Queue, with an upload info and the upload push. Only the transferID is
// taken from `request`; everything else comes from requestText, so the two must be the same
// request.
Refusal QueueUpload(const Page& page, const WJsonValue& request, const std::wstring& requestText) {
  const std::string transferId = TransferIdOf(request);
  // The transferId names the job's log and state folders: only a plain
  // name is taken.
  if (!IsPlainFolderName(transferId)) return Refusal::kBadTransferId;
  auto info = boost::make_shared<CWebpageTransferInfo>(transferId);
  info->requestParams = requestText;
  info->SetOrigin(page.origin);
  info->SetReferer(page.referer);
  info->SetUserName(page.userName);
  info->requester = page.account;
  if (!info->ParseWebpageRequest()) return Refusal::kRequestNotRead;
  const auto activation = Activation();
  if (!activation) return Refusal::kNoManager;
  if (const Refusal refusal = Claim(activation, page, transferId); refusal != Refusal::kNone) return refusal;
  activation->PushWebpageUpload(info);
  return Refusal::kNone;
}

Refusal QueueDownload(const Page& page, const WJsonValue& request, const std::wstring& requestText) {
  const std::wstring folder = WJsonValueToWString(WJsonMember(request, L"downloadPath"), L"");
  // Tested apart from IsUsableFolder, which is false for an empty path too: a missing folder must
  // give kNoFolder and not kProtectedFolder.
  if (folder.empty()) return Refusal::kNoFolder;
  if (!IsUsableFolder(folder)) return Refusal::kProtectedFolder;
  const std::string transferId = TransferIdOf(request);
  if (!IsPlainFolderName(transferId)) return Refusal::kBadTransferId;
  // A missing "useExecute" counts as false here, while QueueImmediateOpen passes true whatever the
  // page sent.
  return Queue(page, transferId, requestText, WJsonValueToBool(WJsonMember(request, L"useExecute"), false));
}

// Changes the caller's document: once the checks have passed, it has one more "downloadPath"
// member, even when Queue then refuses the start.
Refusal QueueImmediateOpen(const Page& page, WJsonDocument& request) {
  // A parsed request may also be an array, and a member can be added to an object only.
  if (!request.IsObject()) return Refusal::kRequestNotRead;
  const std::wstring pagePath = WJsonValueToWString(WJsonMember(request, L"downloadPath"), L"");
  // The page may leave its folder out, but one it names is checked all the same, because it stays
  // ahead of the added one and is the one read.
  if (!pagePath.empty() && IsProtectedFolderPath(pagePath)) return Refusal::kProtectedFolder;
  const std::string transferId = TransferIdOf(request);
  if (!IsPlainFolderName(transferId)) return Refusal::kBadTransferId;
  const std::wstring temporary = CVelotrayManager::GetInstance()->GetTempDirectoryPath(page.userName);
  // An empty answer and a protected folder both end here, before a path is joined to it.
  if (!IsUsableFolder(temporary)) return Refusal::kProtectedFolder;
  // The new UUID gives each request a folder of its own, so files of the same name from two
  // requests do not meet.
  const std::wstring folder = JoinPathW(temporary, CreateUuidW());
  auto& allocator = request.GetAllocator();
  request.AddMember(WJsonValue(L"downloadPath", allocator), WJsonValue(folder.c_str(), allocator), allocator);
  // The text is written from the document only now, so that it carries the added folder; the job
  // reads this text, not the document.
  return Queue(page, transferId, WJsonToText(request), true);
}

StateAnswer ReadState(const std::string& transferId, bool upload, const velo::platform::FileAccount& account,
                      std::wstring& stateText) {
  const auto activation = Activation();
  if (!activation) return StateAnswer::kUnknown;
  const bool known = upload ? activation->GetWebpageUploadState(transferId, account, stateText)
                            : activation->GetWebpageDownloadState(transferId, account, stateText);
  if (!known) return StateAnswer::kUnknown;
  // A job that is known but gave no text has only been queued so far; the empty text is the sole
  // sign of it.
  return stateText.empty() ? StateAnswer::kQueued : StateAnswer::kKnown;
}

// True means that the request was queued for a registered job, not that the job has already paused
// or ended; the manager's loop acts on it later.
bool SteerTransfer(const std::string& transferId, const std::wstring& controlId, Steer steer,
                   const velo::platform::FileAccount& account) {
  const auto activation = Activation();
  if (!activation) return false;
  // Picks both the registry to ask and the kind of info to build. A new upload value of Steer must
  // be added here, or it would be treated as a download.
  const bool upload = steer == Steer::kUploadCancel || steer == Steer::kUploadPause;
  const bool registered = upload ? activation->HasWebpageUploadThread(transferId, account)
                                 : activation->HasWebpageDownloadThread(transferId, account);
  if (!registered) return false;
  // The manager needs only the transferId of the queued request, and a
  // cancel the page's control id for the job's last report.
  boost::shared_ptr<CTransferBaseInfo> info;
  if (upload)
    info = boost::make_shared<CWebpageTransferInfo>(transferId);
  else
    info = boost::make_shared<CWebpageDownloadTransferInfo>(transferId);
  // The loop looks again when it takes the request: it acts only on a job
  // of this account, whatever the registry holds by then.
  ActivateRequest request;
  // The request shares the info with the local pointer, so a controlId set in the switch below
  // still reaches the manager.
  request.info = info;
  request.asker = account;
  switch (steer) {
    case Steer::kUploadCancel:
      info->controlId = controlId;
      request.type = CActivateTransferManagerThread::kRequestWebpageUploadCancel;
      break;
    case Steer::kUploadPause:
      request.type = CActivateTransferManagerThread::kRequestWebpageUploadPause;
      break;
    case Steer::kDownloadCancel:
      info->controlId = controlId;
      request.type = CActivateTransferManagerThread::kRequestWebpageDownloadCancel;
      break;
    case Steer::kDownloadPause:
      request.type = CActivateTransferManagerThread::kRequestWebpageDownloadPause;
      break;
  }
  activation->PushRequest(std::move(request));
  return true;
}

bool AddUploadFiles(const std::string& transferId, std::string requestText,
                    const velo::platform::FileAccount& account) {
  const auto activation = Activation();
  // The null test must come first, as the look-up is made through the pointer. The account is part
  // of the look-up and is passed again with the batch itself.
  if (!activation || !activation->HasWebpageUploadThread(transferId, account)) return false;
  return activation->AddWebpageUploadFiles(transferId, std::move(requestText), account);
}

}  // namespace page_transfer
