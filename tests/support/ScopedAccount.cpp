/*
 * Makes a throwaway system account with useradd and takes it away with userdel. The constructor
 * records an expected obstacle in failure_ and returns, and sets made_ once the account is there;
 * the destructor does nothing without made_. The ids read after useradd serve Own, Ids and the
 * search for processes to end.
 */
#include "tests/support/ScopedAccount.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessControl.h"
#include "platform/ProcessOwner.h"
#include "platform/ProcessSnapshot.h"
#include "tests/support/TestSupport.h"

namespace velo::test {

namespace fs = std::filesystem;

namespace {

constexpr char kUserAdd[] = "/usr/sbin/useradd";
constexpr char kUserDel[] = "/usr/sbin/userdel";

// The processes running as the account: every one of them was started by
// the test (as the account, or by the agent for it).
std::vector<pid_t> ProcessesOf(uid_t uid) {
  std::vector<pid_t> found;
  for (const velo::platform::ProcessEntry& entry : velo::platform::SnapshotProcesses()) {
    std::optional<uid_t> owner;
    // A process can end between the snapshot and this lookup; a throw skips that entry and the
    // search goes on.
    try {
      owner = velo::platform::ProcessUserId(entry.processId);
    } catch (const std::exception&) {
      continue;
    }
    if (owner && *owner == uid) found.push_back(entry.processId);
  }
  return found;
}

}  // namespace

std::unique_ptr<ScopedAccount> ScopedAccount::BelowRoot(const fs::path& root) {
  const fs::path homes = root / "home";
  std::error_code ec;
  fs::permissions(root, fs::perms(0755), ec);
  fs::create_directories(homes, ec);
  fs::permissions(homes, fs::perms(0755), ec);
  return std::make_unique<ScopedAccount>(homes);
}

ScopedAccount::ScopedAccount(const fs::path& homes) {
  if (::geteuid() != 0) {
    failure_ = "making an account needs root";
    return;
  }
  if (::access(kUserAdd, X_OK) != 0 || ::access(kUserDel, X_OK) != 0) {
    failure_ = "useradd and userdel are not installed";
    return;
  }
  static std::atomic<int> made{0};
  // The process id separates test programs running side by side, the counter separates accounts
  // within one: velo4321t0, then velo4321t1.
  name_ = "velo" + std::to_string(::getpid()) + "t" + std::to_string(made++);
  home_ = homes / name_;
  const ProcessResult added = RunProcess(kUserAdd, {"--no-create-home", "--home-dir", home_.string(), "--shell",
                                                    "/bin/sh", "--user-group", name_});
  // getpwnam returns storage that a later call may overwrite, so the ids are copied out below at
  // once.
  const passwd* entry = added.exitCode == 0 ? ::getpwnam(name_.c_str()) : nullptr;
  if (entry == nullptr) {
    failure_ = "useradd " + name_ + " failed: " + added.output;
    return;
  }
  made_ = true;
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  fs::create_directories(home_);
  fs::permissions(home_, fs::perms::owner_all);
  Own(home_);
}

ScopedAccount::~ScopedAccount() {
  if (!made_) return;
  for (const pid_t pid : ProcessesOf(uid_)) ::kill(pid, SIGKILL);
  // SIGKILL does not wait for the end, so a second look waits for those still listed; userdel can
  // refuse an account that processes are using.
  for (const pid_t pid : ProcessesOf(uid_)) velo::platform::WaitProcessEnd(pid, 2000);
  RunProcess(kUserDel, {name_});
}

std::string ScopedAccount::Ids() const { return std::to_string(uid_) + ":" + std::to_string(gid_); }

bool ScopedAccount::Own(const fs::path& path) const { return ::lchown(path.c_str(), uid_, gid_) == 0; }

}  // namespace velo::test
