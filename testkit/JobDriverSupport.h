#pragma once
// What the job drivers share: reading the request (a JSON object in the
// file named on the command line, with the job's "transferId" and its
// "options"), and running a prepared job to its end as a page thread would,
// SIGINT and SIGTERM stopping it (cancel), printing
// "state <complete|error|cancel|pause>" and giving the exit code (0 when
// the job completed, 1 when it did not, 2 when it could not start or the
// request could not be read).
#include <signal.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "common/BoundedJson.h"
#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "transfer/job/TransferManagerBaseThread.h"

namespace velo::testkit {

// Says why the request was refused; the exit code of a refused request.
inline int RefuseRequest(const char* program, const std::string& why) {
  std::cerr << program << ": " << why << "\n";
  return 2;
}

// Reads the request named by the only argument into `request` and the job
// options from its "options" and "transferId". Empty, with `why` set, when
// the arguments, the file or its JSON cannot be used or the id is missing.
inline boost::shared_ptr<CPropertyDataBase> ReadJobRequest(int argc, char** argv, const char* program,
                                                           WJsonDocument& request, std::string& why) {
  if (argc != 2) {
    why = std::string("usage: ") + program + " REQUEST.json";
    return {};
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    why = std::string("cannot read ") + argv[1];
    return {};
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string parseError;
  if (!ParseBoundedWJson(Utf8ToWide(text.str()), request, &parseError) || !request.IsObject()) {
    why = "the request is not a JSON object: " + parseError;
    return {};
  }
  auto options = boost::make_shared<CPropertyDataBase>();
  options->FromJson(WJsonMember(request, L"options"));
  options->transferId = WJsonValueToString(WJsonMember(request, L"transferId"), std::string());
  if (options->transferId.empty()) {
    why = "transferId is required";
    return {};
  }
  return options;
}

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
