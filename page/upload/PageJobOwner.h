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

// What outlives a page job under the transferID: its state in the transfer
// store (HoldsTransferState: its store folder, record, resume-list row or
// relay file list), its log folder, or a queued upload of that folder (the
// log upload of a failed run sends the whole folder when it comes).
bool Remains(const std::string& transferId);

// Whether `asker` may start a page job under the transferID. A job still
// registered or queued is judged by its own requester (the activation
// manager's part, before this); this looks at what outlives a job. The
// owner recorded in the transfer store holds the transferID while
// something of its job remains (Remains); once nothing does, its record is
// stale and the transferID free. What remains without an owner record (an
// earlier version's) is the service's own. When the asker may, it is
// recorded as the owner unless it is already. Callers serialise their
// claims and releases, so that two accounts never both take a free
// transferID and no release drops the record of a claim under way.
bool Claim(const std::string& transferId, const velo::platform::FileAccount& asker);

// The transferID's owner record goes when nothing of its job remains
// (Remains). The caller has made sure that no job of it is registered or
// queued, and serialises this with the claims.
void Release(const std::string& transferId);

}  // namespace page_job_owner
