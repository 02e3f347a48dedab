#include "common/PropertyDataBase.h"

#include <cerrno>

#include <boost/filesystem.hpp>

#include "common/BoundedJson.h"
#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "platform/NoFollowFile.h"

// Loading property.conf, apart from the options themselves so that the
// options and their JSON forms stand without the service log.

namespace {

// property.conf is a small settings file; anything near this is not one.
constexpr size_t kMaxPropertyConfBytes = 1024 * 1024;

void LogLoadError(const std::string& path, const std::string& problem) {
  CVeloLog log;
  log.Write(CVeloLog::kError, CVeloLog::kLine, Utf8ToWide(path + " not read: " + problem + "\r\n"));
}

}  // namespace

bool CPropertyDataBase::Load(const std::string& path) {
  if (path.empty()) return false;
  // Only a regular file at the name is read: a link is not followed and a
  // FIFO or device never makes the start wait.
  std::string bytes;
  int failure = 0;
  if (!velo::platform::ReadStateFile(path, bytes, &failure, kMaxPropertyConfBytes)) {
    if (failure != ENOENT && failure != ENOTDIR)
      LogLoadError(path, velo::platform::DescribeOpenError(failure));
    return false;
  }
  WJsonDocument document;
  std::string error;
  if (!ParseBoundedWJson(Utf8ToWide(bytes), document, &error)) {
    LogLoadError(path, error);
    return false;
  }
  FromJson(document);
  return true;
}

std::string CPropertyDataBase::PropertyConfPath(const std::string& dataFolder) {
  return (boost::filesystem::path(dataFolder) / kPropertyConfFileName).string();
}

bool CPropertyDataBase::LoadFromDataFolder(const std::string& dataFolder) {
  return Load(PropertyConfPath(dataFolder));
}

