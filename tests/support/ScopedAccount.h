#pragma once
// An ordinary desktop account made for one test (useradd), with its own
// group and a home of its own (0700) below a folder the test gives, removed
// again (userdel) when the object goes, after every process still running as
// it has been ended. For the tests of what the agent does for an account
// other than root's; making one needs root, so such a test skips (with the
// reason) when Made() is false.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace velo::test {

class ScopedAccount {
 public:
  // homes: the folder that receives the account's home (its own name below
  // it); it must be passable for every account.
  explicit ScopedAccount(const std::filesystem::path& homes);
  // An account whose home lies in "home" below a test's root, the root and
  // that folder made passable for every account first (so the account
  // reaches its home and what the test lays out for it below the root).
  static std::unique_ptr<ScopedAccount> BelowRoot(const std::filesystem::path& root);
  ~ScopedAccount();
  ScopedAccount(const ScopedAccount&) = delete;
  ScopedAccount& operator=(const ScopedAccount&) = delete;

  // Whether the account exists; otherwise why not.
  bool Made() const { return made_; }
  const std::string& failure() const { return failure_; }

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::filesystem::path& home() const { return home_; }
  // "uid:gid", as page_client's --as takes it.
  std::string Ids() const;
  // Gives a file or folder made by the test to the account (never through
  // a link); false when it could not.
  bool Own(const std::filesystem::path& path) const;

 private:
  bool made_ = false;
  std::string failure_;
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::filesystem::path home_;
};

}  // namespace velo::test
