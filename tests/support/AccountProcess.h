#pragma once
// Programs a test runs as another account than its own. Such a program
// reads nothing of the checkout: the checkout may lie in a folder that
// account cannot pass (a clone below a 0700 folder, root's home). The
// program itself lies outside it (a copy in the test's root, a system
// program) or is started by root and takes the account's ids itself
// (page_client --as); what the test's environment names in the checkout is
// copied into a folder of the test's temporary root that every account may
// read, and the environment names the copy instead. Those are the files of
// the sanitizer settings (*SAN_OPTIONS "suppressions=", which
// scripts/test.sh and scripts/tsan.sh point into the checkout): a
// sanitizer that cannot read them ends the program, at its start or at
// its leak check.
//
// Every program a test starts as another account starts through
// AccountProcesses, so no test can forget this. (The service's own tray
// launch, platform's CreateProcessAsUser, builds the tray's environment
// itself and passes none of the test's sanitizer settings; the tray
// program has sanitizer defaults of its own.)
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace velo::test {

// The ids a started program takes: its user, its group and its
// supplementary groups.
struct AccountIds {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // none: every supplementary group dropped
};

// The ids of an account named by its name (with the groups the group
// database gives it) or by "uid:gid" (with no supplementary group, as
// page_client takes them); none when no such account is found.
std::optional<AccountIds> AccountIdsOf(const std::string& account);

class AccountProcesses {
 public:
  // Makes the folder and copies into it what the environment names; throws
  // when a named file cannot be copied.
  AccountProcesses();
  AccountProcesses(const AccountProcesses&) = delete;
  AccountProcesses& operator=(const AccountProcesses&) = delete;

  // The folder of the copies, which every account may read and write
  // (01777): a started program may keep its own files below it. It is
  // removed with the object; a program started and not waited for (Start)
  // is the caller's to end first.
  const std::filesystem::path& place() const { return place_.path(); }

  // Sets (or replaces) a variable of the started programs' environment.
  void SetVariable(const std::string& name, const std::string& value);
  // The started programs' environment, "NAME=value" each.
  const std::vector<std::string>& environment() const { return environment_; }

  // A step the child runs once it has the account's ids, before the
  // program starts: system calls only (the test has threads), ending the
  // child with _exit when it fails.
  using ChildStep = std::function<void()>;

  // Starts the program in the folder with the environment, as the account
  // when `ids` are given (the child takes them first), else with this
  // process's own ids (a program started by root that takes the account's
  // ids itself). Its standard output and error go to `output` when it is
  // not -1. The pid, or -1 when no child could be made; a child that
  // cannot take the ids ends with 126, one whose program does not start
  // with 127.
  pid_t Start(const std::optional<AccountIds>& ids, const std::filesystem::path& program,
              const std::vector<std::string>& args, const ChildStep& step = {}, int output = -1) const;

  // Runs it to its end: its exit code and its output and errors together.
  ProcessResult Run(const std::optional<AccountIds>& ids, const std::filesystem::path& program,
                    const std::vector<std::string>& args) const;

 private:
  TempDir place_{TempDir::OwnProcessesOnly{}};
  std::vector<std::string> environment_;
};

// One page action of page_client (testkit/page_client.cpp) as the account
// "uid:gid" (started by root through AccountProcesses, it takes the ids
// itself: --as), or as this test's own user when none is given; the
// arguments may begin with its other options (--bind, --hand-to-root,
// --param-file): whether a whole answer came, and its body.
struct PageClientReply {
  bool answered = false;
  std::string body;
};
PageClientReply RunPageClient(const std::vector<std::string>& args, const std::string& account = {});

// Asks the agent on the port for the job's state as the account through
// RunPageClient (the page_client action `stateAction`: "uploadState",
// "downloadState") until it is final ("Complete", "Cancel" or "Error") or
// the limit has passed; the last answer.
std::string PollPageState(int port, const std::string& stateAction, const std::string& transferId,
                          const std::string& account, std::chrono::milliseconds limit);
inline std::string PollUploadState(int port, const std::string& transferId, const std::string& account,
                                   std::chrono::milliseconds limit) {
  return PollPageState(port, "uploadState", transferId, account, limit);
}
// The same for an upload, a minute at most: the last state word.
std::string PolledUploadState(int port, const std::string& transferId, const std::string& account);

}  // namespace velo::test
