#include "service/ComponentLog.h"

#include <sys/stat.h>

#include <chrono>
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
};

SwitchCache& Cache() {
  static SwitchCache cache;
  return cache;
}

// The options for the configured data folder, read again when the folder
// changed or property.conf changed (looked at once a second at most).
boost::shared_ptr<CPropertyDataBase> CurrentOptions() {
  const std::string folder = CVelosvcConfig::GetInstance()->GetLogPath();
  SwitchCache& cache = Cache();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.options && folder == cache.folder && now - cache.checkedAt < kRecheckPeriod)
    return cache.options;
  cache.checkedAt = now;
  struct stat st {};
  const bool exists =
      !folder.empty() && ::stat(CPropertyDataBase::PropertyConfPath(folder).c_str(), &st) == 0;
  if (cache.options && folder == cache.folder && exists == cache.existed &&
      (!exists || (st.st_mtim.tv_sec == cache.modified.tv_sec &&
                   st.st_mtim.tv_nsec == cache.modified.tv_nsec && st.st_size == cache.size)))
    return cache.options;
  auto options = boost::make_shared<CPropertyDataBase>();
  if (!folder.empty()) options->LoadFromDataFolder(folder);
  cache.folder = folder;
  cache.existed = exists;
  cache.modified = st.st_mtim;
  cache.size = st.st_size;
  cache.options = options;
  return options;
}

}  // namespace

bool IsComponentLogOn() { return CurrentOptions()->IsDebugLog(); }

void WriteComponentLog(const std::wstring& text) {
  const boost::shared_ptr<CPropertyDataBase> options = CurrentOptions();
  if (!options->IsDebugLog()) return;
  CVeloLog log(false, options);
  log.Write(CVeloLog::kDebug, CVeloLog::kLine, text);
}
