#pragma once
// The transfer requests of a page, shared by the two page APIs ("/webpage"
// and the WebSocket module): each takes the parsed request and queues it
// with the activation manager or reads the manager's registry. The modules
// only read their own form of the request and wrap the outcome in their own
// answer, so both APIs refuse and queue the same requests the same way.
#include <string>

#include "common/JsonValue.h"
#include "platform/FileAccount.h"

namespace page_transfer {

// Who asks: the page's origin and referer and the account that owns the
// page's connection, by name and with its rights (with which the job opens
// every file the page names).
struct Page {
  const std::string& origin;
  const std::string& referer;
  const std::wstring& userName;
  const velo::platform::FileAccount& account;
};

// Why a start request was not queued.
enum class Refusal {
  kNone,              // queued
  kNoFolder,          // a download without "downloadPath"
  kProtectedFolder,   // a system folder, or no usable temporary folder
  kBadTransferId,     // the transferID is no plain name
  kTransferIdTaken,   // another account's job, records or logs hold the
                      // transferID
  kRequestNotRead,    // the info could not read the request
  kNoManager,         // the activation manager is gone (service ending)
  kJobBound,          // the account has its bound of page jobs: the start
                      // cannot run
};

// Whether the page is answered as for a start it queued: one queued, or one
// that cannot run for its account's bound of page jobs. Such a start is
// answered as the activation manager answers a start whose job cannot run:
// taken, and then unknown to the state answers (a transferID never
// started), nothing queued.
bool AnsweredAsQueued(Refusal refusal);

// The request's "transferID" (UTF-8), empty when missing.
std::string TransferIdOf(const WJsonValue& request);

// A page upload of the request; requestText is what the job reads its
// options from.
Refusal QueueUpload(const Page& page, const WJsonValue& request, const std::wstring& requestText);
// A page download into the request's "downloadPath".
Refusal QueueDownload(const Page& page, const WJsonValue& request, const std::wstring& requestText);
// A download into a new folder below the page user's temporary folder (the
// tray names it), opened once it arrived. The folder is added to the end of
// `request`, so a folder the page named itself stays first and is the one
// read.
Refusal QueueImmediateOpen(const Page& page, WJsonDocument& request);

enum class StateAnswer {
  kUnknown,  // no such page job, queued or running
  kQueued,   // queued, no state of its own yet: the page is told "Ready"
  kKnown,    // stateText holds the job's state answer
};
// Every look-up and request below acts on a job of the asking account
// only; another account's job answers as a transferID never started.
StateAnswer ReadState(const std::string& transferId, bool upload, const velo::platform::FileAccount& account,
                      std::wstring& stateText);

enum class Steer { kUploadCancel, kUploadPause, kDownloadCancel, kDownloadPause };
// Queues the pause or cancel when a page job of the id is registered, and
// tells whether one is. controlId is carried by a cancel only.
bool SteerTransfer(const std::string& transferId, const std::wstring& controlId, Steer steer,
                   const velo::platform::FileAccount& account);

// Hands a later batch of files to a running page upload; false when there
// is none, or when the batch comes from another account than the upload's
// (its files would be read with the upload's rights). The request text
// (UTF-8, as PickMembers left it) is what the job reads the batch from.
bool AddUploadFiles(const std::string& transferId, std::string requestText,
                    const velo::platform::FileAccount& account);

}  // namespace page_transfer
