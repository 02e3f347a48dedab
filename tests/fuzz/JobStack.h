#pragma once
// Runs each fuzz input on a thread with the stack of a transfer job's
// threads (102,400 bytes), where the parsers of outside input really run.
// On the fuzzer's own 8 MiB main stack a recursion that a server can drive
// deep enough to kill a job thread (a listing page of 2,000 "[") goes
// unnoticed. One such thread serves every input: a new thread per input
// would cost more than most inputs do.
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "transfer/job/JobThread.h"

using FuzzBody = int (*)(const uint8_t* data, size_t size);

class JobStackRunner {
 public:
  JobStackRunner() {
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, kJobThreadStackBytes) != 0 ||
        pthread_create(&thread, &attributes, &JobStackRunner::Loop, this) != 0)
      std::abort();
    pthread_attr_destroy(&attributes);
    pthread_detach(thread);
  }

  int Run(FuzzBody body, const uint8_t* data, size_t size) {
    std::unique_lock<std::mutex> lock(mutex);
    call = Call{body, data, size, 0};
    pending = true;
    wake.notify_all();
    wake.wait(lock, [&] { return !pending; });
    return call.result;
  }

 private:
  struct Call {
    FuzzBody body;
    const uint8_t* data;
    size_t size;
    int result;
  };

  static void* Loop(void* self) {
    auto* runner = static_cast<JobStackRunner*>(self);
    std::unique_lock<std::mutex> lock(runner->mutex);
    for (;;) {
      runner->wake.wait(lock, [&] { return runner->pending; });
      runner->call.result = runner->call.body(runner->call.data, runner->call.size);
      runner->pending = false;
      runner->wake.notify_all();
    }
    return nullptr;
  }

  std::mutex mutex;
  std::condition_variable wake;
  Call call{};
  bool pending = false;
};

inline int RunOnJobStack(FuzzBody body, const uint8_t* data, size_t size) {
  // Never destroyed: the thread outlives every input.
  static JobStackRunner* const runner = new JobStackRunner;
  return runner->Run(body, data, size);
}
