#pragma once
// CAccountLanes: where a local server runs the page requests that may wait
// on their own account (its tray program, the account's tray lock, a
// server its page named), so that no shared worker ever waits on one
// account. Each account has a lane of its own: at most `threads` of its
// requests run at once, each on a thread of that lane, and at most `queued`
// more wait their turn; a request past that is refused at once (its page
// gets the failure answer). Threads are made when an account's work needs
// them and end once their lane has been idle for kIdleLinger, so an account
// that asks nothing costs nothing, and one account's slow tray holds only
// its own lane's threads.
//
// A waiting request can be taken back (its page went away): it then never
// runs. Stop takes every waiting request out and runs its `dropped`
// callback, then waits for the running ones and joins every thread.
//
// Ownership: the lanes own their threads; a ticket refers to the lanes
// weakly and may outlive them. Concurrency: every member is safe from any
// thread; the shared state has one mutex (State::mutex), never held while a
// request's own code runs.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CAccountLanes {
 public:
  // An account's requests that run at once (one may wait for the account's
  // tray while another is served), and those that wait beyond them.
  static constexpr std::size_t kThreadsPerAccount = 2;
  static constexpr std::size_t kQueuedPerAccount = 32;
  // How long an idle lane thread stays for the account's next request.
  static constexpr std::chrono::seconds kIdleLinger{5};

  using Work = std::function<void()>;
  struct State;
  class Ticket;
  using TicketPtr = std::shared_ptr<Ticket>;

  explicit CAccountLanes(std::size_t threads = kThreadsPerAccount, std::size_t queued = kQueuedPerAccount);
  ~CAccountLanes();
  CAccountLanes(const CAccountLanes&) = delete;
  CAccountLanes& operator=(const CAccountLanes&) = delete;

  // Queues `run` on the account's lane; `dropped` runs instead when Stop
  // takes it out before it began. Null (neither will run) when the account
  // already has `queued` requests waiting, the lanes are stopping, or no
  // thread could be made for an account that has none.
  TicketPtr Post(long long account, Work run, Work dropped);
  // Takes every waiting request out and runs its `dropped` (on this
  // thread); later Posts return null.
  void DropWaiting();
  // Ends the lanes: DropWaiting, then waits for the running requests and
  // joins every thread. Safe to call twice.
  void Stop();

  // What the account has running and waiting now (for tests and logs).
  std::size_t Running(long long account) const;
  std::size_t Waiting(long long account) const;

 private:
  friend class Ticket;
  struct Lane;
  static void Serve(const std::shared_ptr<State>& state, long long account);
  // Joins the threads that have ended (outside the lock).
  void Reap();

  const std::shared_ptr<State> state_;
};

class CAccountLanes::Ticket {
 public:
  // Takes the request out of its lane when it has not begun: true then,
  // and neither its work nor its `dropped` will run.
  bool Cancel();

  // Made by Post only.
  Ticket(std::weak_ptr<State> state, long long account, Work run, Work dropped)
      : state_(std::move(state)), account_(account), run_(std::move(run)), dropped_(std::move(dropped)) {}

 private:
  friend class CAccountLanes;
  enum class Stage { kWaiting, kRunning, kOver };

  const std::weak_ptr<State> state_;
  const long long account_;
  Work run_;
  Work dropped_;
  Stage stage_ = Stage::kWaiting;  // guarded by State::mutex
};
