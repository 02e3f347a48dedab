#pragma once
// CSmallSharedMutex: a reader-writer lock in four bytes, for objects that
// hold one lock per property and exist by the hundred thousand (the file
// and slice records of a transfer), where boost::shared_mutex (over 300
// bytes) would cost more than the data it guards.
//
// Any number of readers or one writer. Waiters sleep on the word itself
// (C++20 atomic wait, a futex on Linux) after marking it as waited on, and
// only an unlock that finds the mark wakes them: an uncontended lock or
// unlock is one atomic operation and no system call. Meant for short
// critical sections: a writer waits until no reader holds the lock, and
// nothing queues fairly.
// Works with boost::shared_lock / boost::unique_lock and the std locks.
#include <atomic>
#include <cstdint>

class CSmallSharedMutex {
 public:
  CSmallSharedMutex() = default;
  CSmallSharedMutex(const CSmallSharedMutex&) = delete;
  CSmallSharedMutex& operator=(const CSmallSharedMutex&) = delete;

  void lock() {
    uint32_t seen = state.load(std::memory_order_relaxed);
    for (;;) {
      if ((seen & ~kWaited) == 0) {
        // Free: the mark stays, so this holder's unlock wakes the others.
        if (state.compare_exchange_weak(seen, seen | kWriter, std::memory_order_acquire,
                                        std::memory_order_relaxed))
          return;
        continue;
      }
      if (!Sleep(seen)) continue;
      seen = state.load(std::memory_order_relaxed);
    }
  }
  bool try_lock() {
    uint32_t seen = state.load(std::memory_order_relaxed);
    while ((seen & ~kWaited) == 0) {
      if (state.compare_exchange_weak(seen, seen | kWriter, std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  void unlock() {
    // Nothing but this holder and waiters marking the word change it now.
    if (state.exchange(0, std::memory_order_release) & kWaited) state.notify_all();
  }

  void lock_shared() {
    uint32_t seen = state.load(std::memory_order_relaxed);
    for (;;) {
      if (!(seen & kWriter)) {
        if (state.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed))
          return;
        continue;
      }
      if (!Sleep(seen)) continue;
      seen = state.load(std::memory_order_relaxed);
    }
  }
  bool try_lock_shared() {
    uint32_t seen = state.load(std::memory_order_relaxed);
    while (!(seen & kWriter)) {
      if (state.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  void unlock_shared() {
    // The last reader out wakes a writer that may be waiting. When another
    // reader or a writer got in first, the mark stays with the word and
    // their unlock wakes the waiters.
    if (state.fetch_sub(1, std::memory_order_release) != (kWaited | 1)) return;
    uint32_t marked = kWaited;
    if (state.compare_exchange_strong(marked, 0, std::memory_order_relaxed, std::memory_order_relaxed))
      state.notify_all();
  }

 private:
  static constexpr uint32_t kWriter = 0x80000000u;
  // Someone sleeps (or is about to) on the word; cleared by the unlock that
  // wakes every sleeper, each of which marks it again before sleeping again.
  static constexpr uint32_t kWaited = 0x40000000u;

  // Marks the word as waited on and sleeps while it holds seen (marked);
  // false when the word changed before it was marked (seen then holds the
  // new value).
  bool Sleep(uint32_t& seen) {
    if (!(seen & kWaited)) {
      if (!state.compare_exchange_weak(seen, seen | kWaited, std::memory_order_relaxed,
                                       std::memory_order_relaxed))
        return false;
      seen |= kWaited;
    }
    state.wait(seen, std::memory_order_relaxed);
    return true;
  }

  // kWriter while a writer holds the lock, else the number of readers;
  // kWaited besides while someone waits.
  std::atomic<uint32_t> state{0};
};
