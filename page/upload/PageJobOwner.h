#pragma once
// Whose a page job is. Every upload and download a page starts (a plain
// one or one for the ECM server) belongs to the account of the connection
// that started it, and only that account may see its state, pause, cancel,
// resume or add files to it, or start its transferID anew; to any other
// account the job is not there. The page modules (HTTP and WebSocket), the
// activation manager and the stored owner record all judge by these few
// rules, so one account is never told apart from another in two ways.
//
// An account is its user id: the groups it was given at one login may
// differ at the next, the account stays the same. A job of the service's
// own rights (the dispatch server's commands, and a transfer stored by an
// earlier version, which recorded no owner) is root's: no ordinary account
// reaches it. The account nobody could be found for reaches no job and
// starts none (it may read and write nothing anyway).
#include <optional>
#include <string>

#include "platform/FileAccount.h"

namespace page_job_owner {

// True when `asker` may act on a job that `owner` started.
bool MayAct(const velo::platform::FileAccount& owner, const velo::platform::FileAccount& asker);
// The same where no asker is the service's own look-up, which reaches
// every job.
bool MayAct(const velo::platform::FileAccount& owner, const velo::platform::FileAccount* asker);

// The owner a stored record names; a transfer that has stored state but
// no owner record is the service's own (see above).
velo::platform::FileAccount FromStored(const std::optional<std::string>& stored);

// Whether `asker` may start a page job under the transferID. A job still
// registered is judged by its own requester (the activation manager's
// part); this looks at what outlives a job: the owner recorded in the
// transfer store, else the transfer's store folder, records or log folder
// (the log upload of a failed run sends that whole folder), which without
// an owner record are the service's own. When the asker may, it is
// recorded as the owner unless one is already. Callers serialise their
// claims, so that two accounts never both take a free transferID.
bool Claim(const std::string& transferId, const velo::platform::FileAccount& asker);

}  // namespace page_job_owner
