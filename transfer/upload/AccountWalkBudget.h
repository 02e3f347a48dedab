#pragma once
// CAccountWalkBudget: how much of the disk one account's page uploads may
// walk. A page that names a folder has the service walk it, with the
// account's rights, and keep a record of every entry for the job; so the
// walks of one account are bounded:
// - entries: all running jobs of the account together hold at most
//   kMaxEntriesPerAccount walked entries (files and folders alike), each
//   job until its walker goes;
// - time: a listed folder is counted before any of it is handed on, and a
//   count that does not end within kMaxCountTime stops the walk.
// A walk past either bound ends the job's list as a list past its file
// count (the job ends in its "Max file count error."): a tree the job
// cannot list whole is not sent in part.
//
// The machine's own uploads (the dispatch server's commands, the retry
// scheduler) are not bounded: an empty owner takes without limit.
//
// Concurrency: a Share belongs to one walker thread; the accounts' totals
// are process-wide, under one mutex.
#include <chrono>
#include <cstdint>
#include <string>

namespace velo::platform {
class FileAccount;
}

class CAccountWalkBudget {
 public:
  static constexpr uint64_t kMaxEntriesPerAccount = 10000;
  static constexpr std::chrono::seconds kMaxCountTime{30};

  // The name an account's walks are counted under: its user, whatever its
  // groups; empty for the service's own rights, which are not bounded.
  static std::string OwnerOf(const velo::platform::FileAccount& account);
  // What the owner's jobs hold now.
  static uint64_t HeldBy(const std::string& owner);

  // One job's share of its account's budget: what it took, given back when
  // it goes.
  class Share {
   public:
    explicit Share(std::string owner);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Takes `entries` more; false, nothing taken, when the owner's jobs
    // would then hold more than kMaxEntriesPerAccount.
    bool Take(uint64_t entries);
    const std::string& Owner() const { return owner; }
    uint64_t Taken() const { return taken; }

   private:
    const std::string owner;
    uint64_t taken = 0;
  };

  // How many entries lie below `folder`, counted with the account's rights
  // as the walks see them (links to folders are not entered), up to
  // `limit` + 1, within kMaxCountTime: `entries` holds the count so far,
  // `complete` whether the count ended by itself (false: it passed the
  // limit or its time). An entry that cannot be looked at still counts;
  // a folder that cannot be listed counts as empty.
  struct TreeCount {
    uint64_t entries = 0;
    bool complete = true;
    bool timedOut = false;
  };
  static TreeCount CountTree(const std::string& folder, const velo::platform::FileAccount& account,
                             uint64_t limit);
};
