#pragma once
// CSmallSharedMutex: a reader-writer lock in four bytes, for objects that
// hold one lock per property and exist by the hundred thousand (the file
// and slice records of a transfer), where boost::shared_mutex (over 300
// bytes) would cost more than the data it guards.
//
// Any number of readers or one writer. Waiters sleep on the word itself
// (C++20 atomic wait, a futex on Linux), so an uncontended lock or unlock
// is one atomic operation. Meant for short critical sections: a writer
// waits until no reader holds the lock, and nothing queues fairly.
// Works with boost::shared_lock / boost::unique_lock and the std locks.
#include <atomic>
#include <cstdint>

class CSmallSharedMutex {
 public:
  CSmallSharedMutex() = default;
  CSmallSharedMutex(const CSmallSharedMutex&) = delete;
  CSmallSharedMutex& operator=(const CSmallSharedMutex&) = delete;

  void lock() {
    uint32_t seen = 0;
    while (!state.compare_exchange_weak(seen, kWriter, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      if (seen != 0) state.wait(seen, std::memory_order_relaxed);
      seen = 0;
    }
  }
  bool try_lock() {
    uint32_t seen = 0;
    return state.compare_exchange_strong(seen, kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  void unlock() {
    state.store(0, std::memory_order_release);
    state.notify_all();
  }

  void lock_shared() {
    uint32_t seen = state.load(std::memory_order_relaxed);
    for (;;) {
      if (seen & kWriter) {
        state.wait(seen, std::memory_order_relaxed);
        seen = state.load(std::memory_order_relaxed);
        continue;
      }
      if (state.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return;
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
    // The last reader out wakes a writer that may be waiting.
    if (state.fetch_sub(1, std::memory_order_release) == 1) state.notify_all();
  }

 private:
  static constexpr uint32_t kWriter = 0x80000000u;
  // kWriter while a writer holds the lock, else the number of readers.
  std::atomic<uint32_t> state{0};
};
