#include "service/ComponentLog.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <boost/make_shared.hpp>

#include "common/PropertyDataBase.h"
#include "common/VeloLog.h"
#include "service/VelosvcConfig.h"

namespace {

constexpr std::chrono::seconds kRecheckPeriod{1};

// The options of the last property.conf read, with what identified it.
struct SwitchCache {
  std::mutex mutex;
  std::string folder;
  std::chrono::steady_clock::time_point checkedAt;
  bool existed = false;
  struct timespec modified {};
  off_t size = 0;
  boost::shared_ptr<CPropertyDataBase> options;
  // What the last check found, for the lock-free test of IsComponentLogOn:
  // valid while the settings generation is the same and until the next
  // recheck is due. Written under the mutex, debugOn first, generation last.
  std::atomic<bool> debugOn{false};
  std::atomic<std::int64_t> validUntil{0};  // steady clock ticks
  std::atomic<std::uint64_t> generation{~std::uint64_t{0}};
};

SwitchCache& Cache() {
  static SwitchCache cache;
  return cache;
}

// The options for the configured data folder, read again when the folder
// changed or property.conf changed (looked at once a second at most).
boost::shared_ptr<CPropertyDataBase> CurrentOptions() {
  const std::uint64_t generation = CVelosvcConfig::SettingsGeneration();
  const std::string folder = CVelosvcConfig::GetInstance()->GetLogPath();
  SwitchCache& cache = Cache();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const auto publish = [&](const boost::shared_ptr<CPropertyDataBase>& options) {
    cache.debugOn.store(options->IsDebugLog(), std::memory_order_relaxed);
    cache.validUntil.store((cache.checkedAt + kRecheckPeriod).time_since_epoch().count(),
                           std::memory_order_relaxed);
    cache.generation.store(generation, std::memory_order_release);
    return options;
  };
  if (cache.options && folder == cache.folder && now - cache.checkedAt < kRecheckPeriod)
    return publish(cache.options);
  cache.checkedAt = now;
  struct stat st {};
  const bool exists =
      !folder.empty() && ::stat(CPropertyDataBase::PropertyConfPath(folder).c_str(), &st) == 0;
  if (cache.options && folder == cache.folder && exists == cache.existed &&
      (!exists || (st.st_mtim.tv_sec == cache.modified.tv_sec &&
                   st.st_mtim.tv_nsec == cache.modified.tv_nsec && st.st_size == cache.size)))
    return publish(cache.options);
  auto options = boost::make_shared<CPropertyDataBase>();
  if (!folder.empty()) options->LoadFromDataFolder(folder);
  cache.folder = folder;
  cache.existed = exists;
  cache.modified = st.st_mtim;
  cache.size = st.st_size;
  cache.options = options;
  return publish(options);
}

}  // namespace

bool IsComponentLogOn() {
  // The common case, a line whose level is off: three atomic reads and a
  // clock read, no lock.
  const SwitchCache& cache = Cache();
  if (cache.generation.load(std::memory_order_acquire) == CVelosvcConfig::SettingsGeneration() &&
      std::chrono::steady_clock::now().time_since_epoch().count() <
          cache.validUntil.load(std::memory_order_relaxed))
    return cache.debugOn.load(std::memory_order_relaxed);
  return CurrentOptions()->IsDebugLog();
}

void WriteComponentLog(std::wstring_view text) {
  if (!IsComponentLogOn()) return;
  const boost::shared_ptr<CPropertyDataBase> options = CurrentOptions();
  if (!options->IsDebugLog()) return;
  CVeloLog log(false, options);
  log.Write(CVeloLog::kDebug, CVeloLog::kLine, std::wstring(text));
}
