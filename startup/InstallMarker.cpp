/*
 * Formats a line from the local time, service version and listening ports, and appends it to the
 * data folder's "install" file.
 */
#include "startup/InstallMarker.h"

#include <cstdio>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/VeloLogFile.h"
#include "service/VelosvcConstants.h"

std::string FormatInstallCompleteLine(const std::tm& t, const std::string& listeningPorts) {
  char time[64];
  // tm_year counts from 1900 and tm_mon from 0: 124, 2, 5 at 9:07:02 gives "20240305-09:07:02".
  std::snprintf(time, sizeof time, "%d%02d%02d-%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return std::string(time) + "-" + WideToUtf8(kVelosvcVersion) + "-" + listeningPorts +
         "-complete\r\n";
}

bool AppendInstallCompleteLine(const std::string& dataFolder, const std::string& listeningPorts) {
  if (dataFolder.empty()) return false;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // A link or FIFO in the marker's place is refused, never appended through.
  CVeloLogFile file;
  if (!file.OpenState(JoinPathAW(dataFolder, L"install"), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY))
    return false;
  const bool written = file.WriteAll(FormatInstallCompleteLine(local, listeningPorts));
  // Close comes first in the condition, so the file is closed even after a failed write; either
  // failure returns false.
  return file.Close() && written;
}
