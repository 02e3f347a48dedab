#pragma once
// What the service-log and per-transfer-log tests share: the six kinds in
// level order, the entry form's time stamp and separator as patterns, today's
// dated file names, and resetting the process-wide log root.
#include <boost/thread/locks.hpp>

#include <cstdio>
#include <ctime>
#include <string>

#include "common/VeloLog.h"

namespace velo::test {

inline const char* const kLogKindWords[] = {"BASIC", "HTTP", "DEBUG", "MFTTRANSFER", "ERROR", "TRANSFERERROR"};
inline const int kLogLevels[] = {1, 2, 4, 8, 16, 32};
// Boost's simple time form, with or without the microseconds.
inline const std::string kLogTimeStamp =
    "\\d{4}-(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\\d{2} "
    "\\d{2}:\\d{2}:\\d{2}(?:\\.\\d{6})?";
inline const std::string kLogSeparator = "\r\n" + std::string(71, '-') + "\r\n";

// Today's file name of a kind ("BASIC", ...).
inline std::string TodayLogName(const char* kind) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char name[64];
  std::snprintf(name, sizeof name, "%d-%02d-%02d_VELOTRA_%s.LOG", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, kind);
  return name;
}

// Replaces the log root as the configuration does, then refreshes the names.
inline void SetLogRoot(const std::string& root) {
  {
    boost::unique_lock<boost::shared_mutex> lock(CVeloLog::LogRootFolderMutex);
    CVeloLog::LogRootFolder = root;
  }
  CVeloLog::Init();
}

}  // namespace velo::test
