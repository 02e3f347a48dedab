#pragma once
// The resume list and the file questions of a page, shared by the two page
// APIs ("/webpage" and the WebSocket module). The service runs as a system
// service and may not see the user's files (a drive the user mounted), so
// each file question is tried in the service first and then asked of the
// user's tray program. The service looks with the rights of the account
// that asks (its connection's owner), never its own: what that account may
// not see is asked of its tray, as a file the service cannot see. The
// modules only read their own form of the request,
// keep their own waiting rules and wrap the outcome in their own answer.
#include <string>

#include "common/JsonValue.h"
#include "platform/FileAccount.h"

namespace page_queries {

// What a page asks of its site's stored transfer.
struct ResumeQuery {
  std::string origin;  // the asking page's; empty for a local program
  std::string domain;  // as the page named it
  std::string resumeId;
  bool isUpload = false;
};
ResumeQuery ReadResumeQuery(const WJsonValue& request, const std::string& origin);

// True when the page may see the stored resume list it names: a page only
// its own site's (its origin, or its host named bare); a local program
// (no origin) any.
bool MayUseDomain(const ResumeQuery& query);

enum class ResumeAnswer {
  kNone,     // nothing stored (or an empty transferId or file list)
  kAnswer,   // `param` holds the answer's JSON text
  kStopped,  // the local HTTP server began to stop during the file check
};
// Looks the stored transfer up (under the page's site, else under the
// domain text as named, where an earlier version kept a bare host's rows)
// and, for an upload, checks each of its
// files (asking the tray program for those the service cannot see). The
// answer text: "transferId", "resumeId" when asked with one, "files" (a
// JSON text: a download's as stored, an upload's with "isRemove" added to
// each element) and, for an upload, "isChangeFile".
ResumeAnswer BuildResumeAnswer(const ResumeQuery& query, const std::wstring& userName,
                               const velo::platform::FileAccount& account, std::string& param);
// Forgets the stored transfer (in both places); the store's result. Both
// see only rows of the account's own transfers (page_job_owner): another
// account's answer as rows that are not there.
bool RemoveResume(const ResumeQuery& query, const std::wstring& userName,
                  const velo::platform::FileAccount& account);

// An existing folder opened by the user's tray program; false without
// asking the tray for anything else.
bool OpenFolder(const std::wstring& userName, const velo::platform::FileAccount& account,
                const std::wstring& folderPath);
bool ExistPath(const std::wstring& userName, const velo::platform::FileAccount& account, const std::wstring& path);
bool CheckImageFile(const std::wstring& userName, const velo::platform::FileAccount& account,
                    const std::wstring& path);

}  // namespace page_queries
