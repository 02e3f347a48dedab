#pragma once
// CJobResourcePlan: the descriptors and threads the jobs that pages start
// may hold, so that no account's jobs take what the service needs for its
// own work or what the other accounts' jobs need.
//
// The service keeps a reserve of its descriptors (a quarter of its open-file
// limit, at least 1,024 of it or half a small one) for its own work: the
// page servers' connections, its stores and logs, the dispatch link, the
// service's own jobs. The rest is the pool of page jobs. Threads are a
// machine-wide resource (process ids), so page jobs plan on a quarter of
// the machine's ceiling, at most 8,192. One account may hold at most a
// quarter of each pool: three other accounts always find as much again.
//
// Each run of a page job takes a ticket for the most it may hold (its
// cost: the job's worker and the job manager's threads, one or two per
// session, its stores, log files, connections and open source files)
// before its worker starts, and gives it back when its worker ends. A
// ticket the account's share or the pool cannot hold is not given: the run
// does not start. What a run holds stays within its ticket because its
// sessions are bounded (kMaxSessions) and its workers are joined before it
// ends.
//
// Thread safety: every operation may be called from any thread; lock
// guards the counts. A ticket gives its cost back when its last copy goes,
// on whichever thread.
#include <map>
#include <memory>
#include <optional>

#include <boost/thread/mutex.hpp>

#include "platform/FileAccount.h"

class CJobResourcePlan {
 public:
  // Sessions a page job may run at once, asked for or grown to.
  static constexpr int kMaxSessions = 16;
  // One account's part of each pool: 1 / kAccountShares.
  static constexpr int kAccountShares = 4;

  struct Cost {
    long long threads = 0;
    long long descriptors = 0;
  };
  // What the process may hold in all.
  struct Limits {
    long long descriptors = 0;
    long long threads = 0;
  };

  // The most one run of a page upload holds with `sessions` sessions
  // (bounded to kMaxSessions, at least one): its worker and add-files
  // thread, the job manager's thread, file-list, schedule, status (two) and
  // session-manager workers, and per session its thread and a schedule
  // worker; its two stores (each with its journal and shared-memory file),
  // three log files, and per session its connections and the open files of
  // the slices queued for it.
  static Cost UploadRun(int sessions);
  // The same for a page download, which the user's tray program runs: the
  // worker that asks the tray and hands it the job, its log and the tray
  // connection.
  static Cost DownloadRun();

  // The plan of the process, made from its limits when first asked for
  // (after the service raised its open-file limit).
  static CJobResourcePlan& Instance();
  explicit CJobResourcePlan(Limits limits);

  // What page jobs may hold in all, and what one account may.
  Cost Pool() const { return pool; }
  Cost Share() const { return share; }

  // A run's hold on its cost. Given back when the last copy goes.
  class Ticket {
   public:
    Ticket(CJobResourcePlan& plan, long long account, Cost cost) : plan(plan), account(account), cost(cost) {}
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    CJobResourcePlan& plan;
    const long long account;
    const Cost cost;
  };
  // The cost held for the account, or nothing when its share or the pool
  // cannot hold it (the run must not start).
  std::shared_ptr<Ticket> Take(const velo::platform::FileAccount& account, Cost cost);
  // The same for a run whose cost may be unplanned (the service's own jobs,
  // which its reserve carries): true with the run's ticket in `ticket`
  // (none without a cost), false when the plan cannot hold it.
  bool TakeForRun(const velo::platform::FileAccount& account, const std::optional<Cost>& cost,
                  std::shared_ptr<Ticket>& ticket);

  // What is held now, by one account and by all.
  Cost Held(const velo::platform::FileAccount& account) const;
  Cost HeldInAll() const;

  // The key an account's holdings are counted under: its user (root for
  // the service's own), every account that could not be found as one.
  static long long AccountKey(const velo::platform::FileAccount& account);

 private:
  void GiveBack(long long account, Cost cost);

  // Fixed at construction.
  const Cost pool;
  const Cost share;

  mutable boost::mutex lock;
  std::map<long long, Cost> held;  // lock; accounts that hold something
  Cost heldInAll;                  // lock
};
