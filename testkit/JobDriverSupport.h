#pragma once
// The common end of the job drivers: runs a prepared job to its end as a
// page thread would, SIGINT and SIGTERM stopping it (cancel), prints
// "state <complete|error|cancel|pause>" and gives the exit code (0 when
// the job completed, 1 when it did not, 2 when it could not start).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "transfer/job/TransferManagerBaseThread.h"

namespace velo::testkit {

inline std::atomic<int>& DriverStopSignal() {
  static std::atomic<int> signal{0};
  return signal;
}

inline void OnDriverSignal(int signal) { DriverStopSignal() = signal; }

inline int RunJobToEnd(CTransferManagerBaseThread& manager, const char* program) {
  std::atomic<bool> ended{false};
  std::string state = "error";
  manager.SetTransferCompleteCallback([&] { state = "complete"; });
  manager.SetTransferCancelCallback([&] { state = "cancel"; });
  manager.transferPauseCallback = [&] { state = "pause"; };
  manager.transferEndCallback = [&] { ended = true; };

  signal(SIGINT, OnDriverSignal);
  signal(SIGTERM, OnDriverSignal);
  if (!manager.Start(false, true)) {
    std::cerr << program << ": the job thread could not start\n";
    return 2;
  }
  // The signal handler only marks; the stop is asked from here.
  std::thread watcher([&] {
    while (!ended && DriverStopSignal() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (DriverStopSignal() != 0) manager.Stop(false);
  });
  manager.Join();
  ended = true;
  watcher.join();
  std::cout << "state " << state << std::endl;
  return state == "complete" ? 0 : 1;
}

}  // namespace velo::testkit
