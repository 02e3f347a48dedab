/*
 * Launches the registered watchdog program with one option as its last argument and blocks the
 * caller until the launch attempt is over. Both entry points share one routine, which keeps a
 * program that could not be run apart from one that ran and returned a non-zero code.
 */
#include "startup/VelomgrControl.h"

#include <boost/format.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "platform/ImagePath.h"
#include "platform/ProgramRun.h"
#include "service/ComponentLog.h"
#include "service/VelomgrImagePath.h"

namespace vp = velo::platform;

namespace {

void RunVelomgr(const char* option) {
  std::vector<std::string> argv = vp::SplitImagePath(Utf8ToWide(VelomgrImagePath));
  int exitCode = -1;
  // An empty argument list leaves this value in place, so a path that splits into nothing is
  // logged as not run.
  vp::DWORD rc = vp::ERROR_FILE_NOT_FOUND;
  if (!argv.empty()) {
    argv.push_back(option);
    rc = vp::RunProgramAndWait(argv, &exitCode);
  }
  std::printf("command : \"%s\" %s\n", VelomgrImagePath.c_str(), option);
  std::fflush(stdout);
  if (rc != vp::ERROR_SUCCESS) {
    CVeloLog log;
    log.Write(CVeloLog::kError, CVeloLog::kLine,
              (boost::wformat(L"velomgr %ls not run: %ls\r\n") % Utf8ToWide(option) %
               vp::FormatSystemMessage(rc))
                  .str());
    return;
  }
  const std::wstring line =
      (boost::wformat(L"velomgr %ls exit code %d\r\n") % Utf8ToWide(option) % exitCode).str();
  if (exitCode == 0) {
    WriteComponentLog(line);
  } else {
    CVeloLog log;
    log.Write(CVeloLog::kError, CVeloLog::kLine, line);
  }
}

}  // namespace

void StartVelomgr() { RunVelomgr("-start"); }

void StopVelomgr() { RunVelomgr("-stop"); }
