#pragma once
// What the owner of a job saw of it, for the whole-job tests: the callbacks
// that fired, in order, and the error records its error handler received.
// The job's threads add to it while the test reads it.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "transfer/model/TransferErrorInfo.h"

namespace velo::test {

class JobStory {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  void AddError(const TransferErrorInfo& error) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(error);
  }
  bool Has(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
    errors.clear();
  }
  std::vector<TransferErrorInfo> Errors() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> events;        // mutex
  std::vector<TransferErrorInfo> errors;  // mutex
};

}  // namespace velo::test
