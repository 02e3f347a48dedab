#pragma once
// CAccountConnections: what each account holds open on one local server,
// so that one account's connections cannot crowd out another's. Every
// connection is counted under the account the kernel records for it
// (CConnectionOwner; connections whose account cannot be found share one
// count) and is in one of three states: idle (waiting for a request),
// incomplete (a request, or a TLS handshake, begun and not yet whole) or
// busy (a request being served).
//
// Over its bound, an account loses its own oldest connection of the kind
// that costs it least: a new connection past kMaxConnections closes the
// account's longest-idle one (else its oldest incomplete one), a request
// begun past kMaxIncomplete closes the account's oldest incomplete one. A
// busy connection is never closed here. Closing is the connection's own
// close function, called after the table's lock is let go; the entry is out
// of the table by then.
//
// The bodies an account's requests hold (read or being read, until their
// request has been answered) share a budget, kMaxBodyBytes: a body that
// would pass it is not taken (Charge is false), and the server refuses that
// request.
//
// Any thread; one mutex guards the table.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "common/SystemHelper.h"

class CAccountConnections {
 public:
  // Past these figures an account's oldest idle or incomplete ones close.
  static constexpr std::size_t kMaxConnections = 256;
  static constexpr std::size_t kMaxIncomplete = 32;
  // The bytes of request bodies one account's requests may hold at once:
  // four of the largest bodies a page may send.
  static constexpr std::uint64_t kMaxBodyBytes = 256ull << 20;
  // The count of connections whose account could not be found.
  static constexpr long long kUnknownAccount = -1;

  enum class State { kIdle, kIncomplete, kBusy };

  // The key an owner's connections are counted under.
  static long long AccountOf(const PortOwner& owner) {
    return owner.Known() ? static_cast<long long>(owner.account.Uid()) : kUnknownAccount;
  }

  class Entry;
  using EntryPtr = std::shared_ptr<Entry>;

  explicit CAccountConnections(std::size_t maxConnections = kMaxConnections,
                               std::size_t maxIncomplete = kMaxIncomplete, std::uint64_t maxBodyBytes = kMaxBodyBytes)
      : maxConnections_(maxConnections < 1 ? 1 : maxConnections),
        maxIncomplete_(maxIncomplete < 1 ? 1 : maxIncomplete),
        maxBodyBytes_(maxBodyBytes) {}
  CAccountConnections(const CAccountConnections&) = delete;
  CAccountConnections& operator=(const CAccountConnections&) = delete;

  // Counts a new idle connection of the account. `close` ends it when the
  // account is over its bound (it may be this very connection, when it is
  // the account's only idle one: check Closed after the call).
  EntryPtr Add(long long account, std::function<void()> close);
  // Moves the connection to a state; it counts as the newest of that state.
  void Set(const EntryPtr& entry, State state);
  // The connection ended; nothing when it already left the table. What it
  // had charged is given back.
  void Remove(const EntryPtr& entry);
  // Charges a body of `bytes` to the connection's account: false (nothing
  // charged) when the account's bodies would then pass their budget, or the
  // connection left the table.
  bool Charge(const EntryPtr& entry, std::uint64_t bytes);
  // Gives back what the connection charged (its request was answered).
  void Discharge(const EntryPtr& entry);

  // Whether the table closed the connection (or it was removed).
  bool Closed(const EntryPtr& entry) const;
  // The account's open and incomplete connections (for tests and logs).
  std::size_t Open(long long account) const;
  std::size_t Incomplete(long long account) const;
  std::uint64_t BodyBytes(long long account) const;

 private:
  struct Account {
    std::list<EntryPtr> idle, incomplete, busy;  // oldest first
    std::uint64_t bodyBytes = 0;
    std::size_t Size() const { return idle.size() + incomplete.size() + busy.size(); }
  };
  std::list<EntryPtr>& ListOf(Account& account, State state);
  // Takes the entry out of its list; the account goes when it is empty.
  void Unlink(const EntryPtr& entry);
  // Takes the oldest of `from` out, to be closed after the lock.
  EntryPtr Evict(std::list<EntryPtr>& from);
  static void CloseAll(std::list<std::function<void()>>& closing);

  const std::size_t maxConnections_;
  const std::size_t maxIncomplete_;
  const std::uint64_t maxBodyBytes_;

  mutable std::mutex mutex_;
  std::map<long long, Account> accounts_;  // guarded by mutex_
};

class CAccountConnections::Entry {
 public:
  Entry(long long account, std::function<void()> close) : account_(account), close_(std::move(close)) {}

 private:
  friend class CAccountConnections;
  const long long account_;
  std::function<void()> close_;
  // Guarded by the table's mutex.
  bool linked_ = true;
  State state_ = State::kIdle;
  std::uint64_t charged_ = 0;
  std::list<EntryPtr>::iterator at_;
};
