/*
 * Recognises a tray store left by the older layout and carries the install secret to that tray as
 * one text. The store is first judged by which files exist, then a few coded rows are read under
 * the account's rights and deciphered with this process's secret. The last two functions are a
 * pair: one joins secret and address text, the other splits them again.
 */
#include "store/OlderTrayStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "common/BoundedJson.h"
#include "common/InstallSecret.h"
#include "common/PathHelper.h"
#include "store/TransferStoreNames.h"
#include "transfer/model/RecordProtection.h"

namespace {

namespace n = store_names;
namespace vp = velo::platform;

// The hand-over text has no separator: its first 32 bytes are the secret and the rest is the
// address text, so both sides must agree on this length.
constexpr size_t kSecretSize = 32;
// A few rows tell: every request row of such a store is keyed alike.
constexpr int kRowsLooked = 16;

std::string StoreFile(const std::string& stateFolder) {
  return JoinPathA(JoinPathA(stateFolder, n::FOLDER_TRANSFER_INFO), n::FILE_TRANSFER_INFO);
}

std::string OwnSecretFile(const std::string& stateFolder) {
  return JoinPathA(JoinPathA(stateFolder, "keys"), "record.key");
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Only ENOENT counts as absent. Another failure, such as denied access, leaves the question open,
// and the store is then not taken for an older one.
bool IsAbsent(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// The transferIds and coded request texts of the first request rows; read
// read-only, nothing followed at the file itself.
std::vector<std::pair<std::string, std::string>> CodedRequests(const std::string& file) {
  std::vector<std::pair<std::string, std::string>> found;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    // SQLite can hand back a connection even when the open fails, so it is closed here too;
    // closing a null one does nothing.
    sqlite3_close(db);
    return found;
  }
  sqlite3_busy_timeout(db, 500);
  const std::string sql = std::string("SELECT ") + n::COLUMN_TRANSFER_ID + ", requestParams FROM " +
                          n::TABLE_TRANSFER_BASE_INFO + " LIMIT " + std::to_string(kRowsLooked);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      const auto* coded = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
      // Both texts are copied at once, because the column pointers are valid only until the next
      // step.
      if (id != nullptr && coded != nullptr && *coded != '\0') found.emplace_back(id, coded);
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return found;
}

}  // namespace

bool IsOlderLayoutTrayStore(const std::string& stateFolder) {
  return !stateFolder.empty() && IsRegularFile(StoreFile(stateFolder)) && IsAbsent(OwnSecretFile(stateFolder));
}

bool IsTrayStoreKeyedWithInstallSecret(const std::string& stateFolder, const vp::FileAccount& account) {
  if (stateFolder.empty() || account.IsNobody()) return false;
  std::vector<std::pair<std::string, std::string>> requests;
  {
    // Only the account's own files are read, with its rights; nothing is
    // logged meanwhile.
    vp::FileAccountScope scope(account);
    if (!scope.ok() || !IsOlderLayoutTrayStore(stateFolder)) return false;
    requests = CodedRequests(StoreFile(stateFolder));
  }
  // One matching row is enough. A deciphered text counts only if it parses as a JSON object, so
  // being non-empty alone proves nothing.
  for (const auto& [transferId, coded] : requests) {
    const std::string text = DecryptRecordString(transferId, coded);
    rapidjson::Document request;
    if (!text.empty() && ParseBoundedJson(text, request) && request.IsObject()) return true;
  }
  return false;
}

std::string InstallSecretHandOverText() {
  std::string secret, mac;
  if (!GetInstallSecret(secret) || secret.size() != kSecretSize || !GetInstallMacText(mac)) return {};
  std::string text = secret + mac;
  std::fill(secret.begin(), secret.end(), '\0');
  return text;
}

bool ReadInstallSecretHandOver(const std::string& text, std::string* secret, std::string* macText) {
  // A text of exactly 32 bytes is refused, since nothing is left for the address. The outputs are
  // written only after both checks pass.
  if (text.size() <= kSecretSize || !IsUsableMacText(text.substr(kSecretSize))) return false;
  *secret = text.substr(0, kSecretSize);
  *macText = text.substr(kSecretSize);
  return true;
}
