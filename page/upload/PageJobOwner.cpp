#include "page/upload/PageJobOwner.h"

#include <unistd.h>

#include <filesystem>

#include "common/PathHelper.h"
#include "common/VeloTransferLog.h"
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

bool Claim(const std::string& transferId, const FileAccount& asker) {
  if (!UserOf(asker)) return false;
  const auto store = CTransferInfoDBManager::GetInstance();
  if (const auto recorded = store->SelectTransferOwner(transferId)) return MayAct(FromStored(recorded), asker);
  std::error_code ec;
  const bool leftBehind =
      store->HasTransferFolder(transferId) || store->SelectTransferBaseInfo(transferId) ||
      std::filesystem::exists(JoinPathA(CVeloLog::LogFolderA(), CVeloTransferLog::TransferFolderName(transferId)), ec);
  if (leftBehind && !MayAct(FileAccount::Service(), asker)) return false;
  store->InsertTransferOwner(transferId, asker.ToText());
  return true;
}

}  // namespace page_job_owner
