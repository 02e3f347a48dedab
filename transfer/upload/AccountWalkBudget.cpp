#include "transfer/upload/AccountWalkBudget.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "common/VeloLog.h"
#include "platform/FileAccount.h"

namespace {

namespace fs = std::filesystem;

std::mutex& TotalsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Owner -> entries its jobs hold; guarded by TotalsMutex. An owner whose
// jobs hold nothing has no entry.
std::map<std::string, uint64_t>& Totals() {
  static std::map<std::string, uint64_t> totals;
  return totals;
}

}  // namespace

std::string CAccountWalkBudget::OwnerOf(const velo::platform::FileAccount& account) {
  // The same key as the account's log budget: the service's own walks are
  // unbounded.
  return CVeloLog::BudgetName(account);
}

uint64_t CAccountWalkBudget::HeldBy(const std::string& owner) {
  std::lock_guard<std::mutex> lock(TotalsMutex());
  const auto found = Totals().find(owner);
  return found == Totals().end() ? 0 : found->second;
}

CAccountWalkBudget::Share::Share(std::string owner) : owner(std::move(owner)) {}

CAccountWalkBudget::Share::~Share() {
  if (owner.empty() || taken == 0) return;
  std::lock_guard<std::mutex> lock(TotalsMutex());
  const auto found = Totals().find(owner);
  if (found == Totals().end()) return;
  found->second -= std::min(found->second, taken);
  if (found->second == 0) Totals().erase(found);
}

bool CAccountWalkBudget::Share::Take(uint64_t entries) {
  if (owner.empty()) return true;
  std::lock_guard<std::mutex> lock(TotalsMutex());
  uint64_t& held = Totals()[owner];
  if (entries > kMaxEntriesPerAccount || held > kMaxEntriesPerAccount - entries) {
    if (held == 0) Totals().erase(owner);
    return false;
  }
  held += entries;
  taken += entries;
  return true;
}

CAccountWalkBudget::TreeCount CAccountWalkBudget::CountTree(const std::string& folder,
                                                            const velo::platform::FileAccount& account,
                                                            uint64_t limit) {
  TreeCount count;
  const auto deadline = std::chrono::steady_clock::now() + kMaxCountTime;
  std::error_code ec;
  // Each step with the account's rights, as the walk makes it; the listing
  // gives each entry's kind, so nothing is looked at one by one.
  const auto look = [&](auto call) { return velo::platform::LookAsAccount(account, ec, call); };
  fs::recursive_directory_iterator it = look(
      [&] { return fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec); });
  for (const fs::recursive_directory_iterator end; it != end;) {
    if (++count.entries > limit) {
      count.complete = false;
      return count;
    }
    // The clock is read every few entries: a listing costs more than that.
    if ((count.entries & 63) == 0 && std::chrono::steady_clock::now() >= deadline) {
      count.complete = false;
      count.timedOut = true;
      return count;
    }
    look([&] {
      it.increment(ec);
      return true;
    });
    // A folder that cannot be read further ends the count there: the walk
    // itself then fails on it.
    if (ec) break;
  }
  return count;
}
