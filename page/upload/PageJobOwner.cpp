#include "page/upload/PageJobOwner.h"

#include <unistd.h>

#include <filesystem>

#include "common/PathHelper.h"
#include "common/VeloTransferLog.h"
#include "notify/SendLogTransferManager.h"
#include "store/TransferInfoDBManager.h"

namespace page_job_owner {

using velo::platform::FileAccount;

namespace {

// The user id an account acts as; nothing for the account of nobody.
std::optional<uid_t> UserOf(const FileAccount& account) {
  switch (account.GetKind()) {
    case FileAccount::Kind::kService:
      return ::geteuid();
    case FileAccount::Kind::kUser:
      return account.Uid();
    case FileAccount::Kind::kNobody:
      break;
  }
  return std::nullopt;
}

}  // namespace

bool MayAct(const FileAccount& owner, const FileAccount& asker) {
  const auto ownerUser = UserOf(owner);
  const auto askerUser = UserOf(asker);
  return ownerUser && askerUser && *ownerUser == *askerUser;
}

bool MayAct(const FileAccount& owner, const FileAccount* asker) { return !asker || MayAct(owner, *asker); }

FileAccount FromStored(const std::optional<std::string>& stored) {
  return stored ? FileAccount::FromText(*stored) : FileAccount::Service();
}

bool Remains(const std::string& transferId) {
  if (CTransferInfoDBManager::GetInstance()->HoldsTransferState(transferId) ||
      CSendLogTransferManager::IsLogQueued(transferId))
    return true;
  std::error_code ec;
  const std::string logs = JoinPathA(CVeloLog::LogFolderA(), CVeloTransferLog::TransferFolderName(transferId));
  // Looked at as a link, not through one: the folder is the service's own.
  return std::filesystem::exists(std::filesystem::symlink_status(logs, ec)) && !ec;
}

bool Claim(const std::string& transferId, const FileAccount& asker) {
  if (!UserOf(asker)) return false;
  const auto store = CTransferInfoDBManager::GetInstance();
  const auto recorded = store->SelectTransferOwner(transferId);
  if (recorded && MayAct(FromStored(recorded), asker)) return true;
  const bool remains = Remains(transferId);
  // Another account's record holds the transferID only while something of
  // its job remains; without a record, what remains is the service's own.
  if (remains && (recorded || !MayAct(FileAccount::Service(), asker))) return false;
  if (recorded && !store->DeleteTransferOwner(transferId)) return false;
  store->InsertTransferOwner(transferId, asker.ToText());
  return true;
}

void Release(const std::string& transferId) {
  const auto store = CTransferInfoDBManager::GetInstance();
  if (store->SelectTransferOwner(transferId) && !Remains(transferId)) store->DeleteTransferOwner(transferId);
}

}  // namespace page_job_owner
