#include "server/AccountLanes.h"

#include <system_error>
#include <utility>

struct CAccountLanes::Lane {
  std::deque<TicketPtr> waiting;  // oldest first
  std::size_t threads = 0;        // the lane's threads, made or running
  std::size_t running = 0;        // of those, the ones running a request
  std::condition_variable changed;  // work came, or the lanes stop
};

struct CAccountLanes::State {
  State(std::size_t threads, std::size_t queued) : maxThreads(threads), maxQueued(queued) {}
  const std::size_t maxThreads;
  const std::size_t maxQueued;

  mutable std::mutex mutex;
  bool stopping = false;                              // guarded by mutex
  std::map<long long, std::unique_ptr<Lane>> lanes;   // guarded by mutex; a lane goes with its last thread
  std::map<std::thread::id, std::thread> threads;     // guarded by mutex
  std::vector<std::thread::id> ended;                 // guarded by mutex: threads to join
};

CAccountLanes::CAccountLanes(std::size_t threads, std::size_t queued)
    : state_(std::make_shared<State>(threads < 1 ? 1 : threads, queued)) {}

CAccountLanes::~CAccountLanes() { Stop(); }

CAccountLanes::TicketPtr CAccountLanes::Post(long long account, Work run, Work dropped) {
  Reap();
  auto ticket = std::make_shared<Ticket>(state_, account, std::move(run), std::move(dropped));
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stopping) return nullptr;
  std::unique_ptr<Lane>& slot = state_->lanes[account];
  if (!slot) slot = std::make_unique<Lane>();
  Lane& lane = *slot;
  // Beyond the requests its threads run, `maxQueued` may wait.
  if (lane.running + lane.waiting.size() >= state_->maxThreads + state_->maxQueued) return nullptr;
  lane.waiting.push_back(ticket);
  // The lane's threads that run nothing (idle, or just made) take it.
  if (lane.threads - lane.running >= lane.waiting.size()) {
    lane.changed.notify_one();
    return ticket;
  }
  if (lane.threads < state_->maxThreads) {
    try {
      std::thread thread([state = state_, account] { Serve(state, account); });
      const std::thread::id id = thread.get_id();
      state_->threads.emplace(id, std::move(thread));
      ++lane.threads;
    } catch (const std::system_error&) {
      // No thread to be had: an account whose lane has none would never
      // be served, so its request is refused now.
      if (lane.threads == 0) {
        lane.waiting.pop_back();
        if (lane.waiting.empty()) state_->lanes.erase(account);
        return nullptr;
      }
    }
  }
  return ticket;
}

void CAccountLanes::Serve(const std::shared_ptr<State>& state, long long account) {
  std::unique_lock<std::mutex> lock(state->mutex);
  Lane& lane = *state->lanes.at(account);
  for (;;) {
    const bool work = lane.changed.wait_for(lock, kIdleLinger, [&] { return state->stopping || !lane.waiting.empty(); });
    if (!work || lane.waiting.empty()) break;
    TicketPtr ticket = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    ticket->stage_ = Ticket::Stage::kRunning;
    Work run = std::move(ticket->run_);
    Work dropped = std::move(ticket->dropped_);
    ++lane.running;
    lock.unlock();
    dropped = nullptr;
    run();
    // The request's own captures go before the lock is taken again.
    run = nullptr;
    lock.lock();
    --lane.running;
    ticket->stage_ = Ticket::Stage::kOver;
  }
  --lane.threads;
  if (lane.threads == 0 && lane.waiting.empty()) state->lanes.erase(account);
  state->ended.push_back(std::this_thread::get_id());
}

void CAccountLanes::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const std::thread::id id : state_->ended) {
      const auto found = state_->threads.find(id);
      if (found == state_->threads.end()) continue;
      done.push_back(std::move(found->second));
      state_->threads.erase(found);
    }
    state_->ended.clear();
  }
  for (std::thread& thread : done) thread.join();
}

void CAccountLanes::DropWaiting() {
  std::vector<TicketPtr> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    for (auto& [account, lane] : state_->lanes) {
      for (TicketPtr& ticket : lane->waiting) {
        ticket->stage_ = Ticket::Stage::kOver;
        dropped.push_back(std::move(ticket));
      }
      lane->waiting.clear();
      lane->changed.notify_all();
    }
  }
  // A ticket out of its lane is touched by no one else.
  for (const TicketPtr& ticket : dropped) {
    Work drop = std::move(ticket->dropped_);
    ticket->run_ = nullptr;
    if (drop) drop();
  }
}

void CAccountLanes::Stop() {
  DropWaiting();
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    threads.swap(state_->threads);
    state_->ended.clear();
  }
  for (auto& [id, thread] : threads) thread.join();
}

std::size_t CAccountLanes::Running(long long account) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto found = state_->lanes.find(account);
  return found == state_->lanes.end() ? 0 : found->second->running;
}

std::size_t CAccountLanes::Waiting(long long account) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto found = state_->lanes.find(account);
  return found == state_->lanes.end() ? 0 : found->second->waiting.size();
}

bool CAccountLanes::Ticket::Cancel() {
  const std::shared_ptr<State> state = state_.lock();
  if (!state) return false;
  Work run, dropped;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (stage_ != Stage::kWaiting) return false;
    const auto found = state->lanes.find(account_);
    if (found == state->lanes.end()) return false;
    std::deque<TicketPtr>& waiting = found->second->waiting;
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->get() != this) continue;
      stage_ = Stage::kOver;
      run = std::move(run_);
      dropped = std::move(dropped_);
      // Erasing may let go of the last other holder of this ticket; the
      // caller holds one.
      waiting.erase(it);
      break;
    }
    if (stage_ != Stage::kOver) return false;
    if (found->second->threads == 0 && waiting.empty()) state->lanes.erase(found);
  }
  // The request's captures go outside the lock.
  return true;
}
