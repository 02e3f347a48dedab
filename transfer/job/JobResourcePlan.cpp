#include "transfer/job/JobResourcePlan.h"

#include <algorithm>

#include <boost/thread/locks.hpp>

#include "platform/OpenFileLimit.h"

namespace {

// Threads of a page upload's run besides its sessions: the worker, the
// add-files thread, the job thread, the file-list worker, the status
// thread's two workers and the session manager, and one to spare.
constexpr long long kUploadThreads = 8;
// Per session: the session and its schedule worker.
constexpr long long kThreadsPerSession = 2;
// Descriptors of a page upload's run besides its sessions: two stores of
// three files each, three log files, the schedule's connection, the
// source file being listed or probed, and room for the short-lived ones
// (a callback notice, the job's options file, an image it reads).
constexpr long long kUploadDescriptors = 24;
// Per session: its connection (a second while one is replaced) and the
// open files of the slices queued for it (two per session) and sent.
constexpr long long kDescriptorsPerSession = 5;

// The most page jobs may take of the machine's threads, however many it has.
constexpr long long kMostThreads = 8192;

}  // namespace

CJobResourcePlan::Cost CJobResourcePlan::UploadRun(int sessions) {
  const long long planned = std::clamp(sessions, 1, kMaxSessions);
  return {kUploadThreads + kThreadsPerSession * planned, kUploadDescriptors + kDescriptorsPerSession * planned};
}

CJobResourcePlan::Cost CJobResourcePlan::DownloadRun() { return {2, 8}; }

CJobResourcePlan& CJobResourcePlan::Instance() {
  static CJobResourcePlan plan({velo::platform::OpenFileLimit(), velo::platform::ThreadLimit()});
  return plan;
}

namespace {

CJobResourcePlan::Cost PoolOf(const CJobResourcePlan::Limits& limits) {
  const long long descriptors = std::max<long long>(limits.descriptors, 0);
  const long long reserve = std::max(descriptors / 4, std::min<long long>(1024, descriptors / 2));
  const long long threads = std::min(std::max<long long>(limits.threads, 0) / 4, kMostThreads);
  return {threads, descriptors - reserve};
}

}  // namespace

CJobResourcePlan::CJobResourcePlan(Limits limits)
    : pool(PoolOf(limits)),
      share({pool.threads / kAccountShares, pool.descriptors / kAccountShares}) {}

long long CJobResourcePlan::AccountKey(const velo::platform::FileAccount& account) {
  if (account.IsService()) return 0;
  if (account.IsNobody()) return -1;
  return static_cast<long long>(account.Uid());
}

std::shared_ptr<CJobResourcePlan::Ticket> CJobResourcePlan::Take(const velo::platform::FileAccount& account,
                                                                 Cost cost) {
  const long long key = AccountKey(account);
  boost::lock_guard<boost::mutex> guard(lock);
  const Cost mine = held.count(key) != 0 ? held[key] : Cost{};
  const auto fits = [](long long now, long long more, long long bound) { return more <= bound - now; };
  if (!fits(mine.threads, cost.threads, share.threads) || !fits(mine.descriptors, cost.descriptors, share.descriptors) ||
      !fits(heldInAll.threads, cost.threads, pool.threads) ||
      !fits(heldInAll.descriptors, cost.descriptors, pool.descriptors))
    return {};
  Cost& now = held[key];
  now.threads += cost.threads;
  now.descriptors += cost.descriptors;
  heldInAll.threads += cost.threads;
  heldInAll.descriptors += cost.descriptors;
  return std::make_shared<Ticket>(*this, key, cost);
}

bool CJobResourcePlan::TakeForRun(const velo::platform::FileAccount& account, const std::optional<Cost>& cost,
                                  std::shared_ptr<Ticket>& ticket) {
  ticket = cost ? Take(account, *cost) : nullptr;
  return !cost || ticket != nullptr;
}

void CJobResourcePlan::GiveBack(long long account, Cost cost) {
  boost::lock_guard<boost::mutex> guard(lock);
  heldInAll.threads -= cost.threads;
  heldInAll.descriptors -= cost.descriptors;
  const auto found = held.find(account);
  if (found == held.end()) return;
  found->second.threads -= cost.threads;
  found->second.descriptors -= cost.descriptors;
  if (found->second.threads <= 0 && found->second.descriptors <= 0) held.erase(found);
}

CJobResourcePlan::Ticket::~Ticket() { plan.GiveBack(account, cost); }

CJobResourcePlan::Cost CJobResourcePlan::Held(const velo::platform::FileAccount& account) const {
  boost::lock_guard<boost::mutex> guard(lock);
  const auto found = held.find(AccountKey(account));
  return found == held.end() ? Cost{} : found->second;
}

CJobResourcePlan::Cost CJobResourcePlan::HeldInAll() const {
  boost::lock_guard<boost::mutex> guard(lock);
  return heldInAll;
}
