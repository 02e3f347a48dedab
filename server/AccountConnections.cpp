/*
 * Keeps one record per account with three lists of entries, and an entry's place and state pick
 * the list it sits in. Add, Set and Remove change the lists under one mutex, and Unlink is the
 * single way out of them, returning the entry's charged bytes too. Evicted entries hand over their
 * close functions, which run once the mutex is free. An entry can be evicted by another thread's
 * call at any moment, so methods that take one look at its linked_ flag under the lock first.
 */
#include "server/AccountConnections.h"

std::list<CAccountConnections::EntryPtr>& CAccountConnections::ListOf(Account& account, State state) {
  switch (state) {
    case State::kIdle:
      return account.idle;
    case State::kIncomplete:
      return account.incomplete;
    case State::kBusy:
      break;
  }
  return account.busy;
}

CAccountConnections::EntryPtr CAccountConnections::Add(long long account, std::function<void()> close) {
  auto entry = std::make_shared<Entry>(account, std::move(close));
  std::list<std::function<void()>> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Account& held = accounts_[account];
    entry->at_ = held.idle.insert(held.idle.end(), entry);
    // The new entry already counts here: with a bound of 2 and two busy entries, it makes three,
    // is the only idle one, and is itself evicted.
    if (held.Size() > maxConnections_) {
      EntryPtr victim = Evict(held.idle.empty() ? held.incomplete : held.idle);
      if (victim) closing.push_back(std::move(victim->close_));
    }
  }
  CloseAll(closing);
  return entry;
}

void CAccountConnections::Set(const EntryPtr& entry, State state) {
  std::list<std::function<void()>> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An evicted entry's at_ points to an erased node, so it must not reach the splice.
    if (!entry->linked_) return;
    Account& held = accounts_[entry->account_];
    std::list<EntryPtr>& to = ListOf(held, state);
    // Splicing moves the node itself, so at_ stays valid. The source list is found through the old
    // state_, which therefore changes only afterwards.
    to.splice(to.end(), ListOf(held, entry->state_), entry->at_);
    entry->state_ = state;
    if (state == State::kIncomplete && held.incomplete.size() > maxIncomplete_) {
      EntryPtr victim = Evict(held.incomplete);
      if (victim) closing.push_back(std::move(victim->close_));
    }
  }
  CloseAll(closing);
}

void CAccountConnections::Remove(const EntryPtr& entry) {
  std::function<void()> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!entry->linked_) return;
    Unlink(entry);
    // The close function may hold the connection: let it go after the lock.
    released = std::move(entry->close_);
  }
}

bool CAccountConnections::Charge(const EntryPtr& entry, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!entry->linked_) return false;
  Account& held = accounts_[entry->account_];
  // The second test catches wraparound: with 10 bytes held, adding 2^64 - 5 gives 5, which is
  // under the budget but less than 10.
  if (held.bodyBytes + bytes > maxBodyBytes_ || held.bodyBytes + bytes < held.bodyBytes) return false;
  held.bodyBytes += bytes;
  entry->charged_ += bytes;
  return true;
}

void CAccountConnections::Discharge(const EntryPtr& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!entry->linked_) return;
  accounts_[entry->account_].bodyBytes -= entry->charged_;
  entry->charged_ = 0;
}

std::uint64_t CAccountConnections::BodyBytes(long long account) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = accounts_.find(account);
  return found == accounts_.end() ? 0 : found->second.bodyBytes;
}

bool CAccountConnections::Closed(const EntryPtr& entry) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !entry || !entry->linked_;
}

std::size_t CAccountConnections::Open(long long account) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = accounts_.find(account);
  return found == accounts_.end() ? 0 : found->second.Size();
}

std::size_t CAccountConnections::Incomplete(long long account) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = accounts_.find(account);
  return found == accounts_.end() ? 0 : found->second.incomplete.size();
}

// The caller holds mutex_. The account's record is erased with its last entry, so references to it
// may dangle afterwards.
void CAccountConnections::Unlink(const EntryPtr& entry) {
  const auto found = accounts_.find(entry->account_);
  entry->linked_ = false;
  if (found == accounts_.end()) return;
  found->second.bodyBytes -= entry->charged_;
  entry->charged_ = 0;
  ListOf(found->second, entry->state_).erase(entry->at_);
  if (found->second.Size() == 0) accounts_.erase(found);
}

CAccountConnections::EntryPtr CAccountConnections::Evict(std::list<EntryPtr>& from) {
  if (from.empty()) return nullptr;
  // A copy, not a reference: Unlink erases the list's own pointer while still using its argument.
  EntryPtr victim = from.front();
  Unlink(victim);
  return victim;
}

// Call without mutex_ held: a close function that calls back into the table would otherwise
// deadlock.
void CAccountConnections::CloseAll(std::list<std::function<void()>>& closing) {
  for (auto& close : closing)
    if (close) close();
}
