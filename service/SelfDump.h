#pragma once
// CSelfDump: crash dumps of the running process. When the process dies of a
// fatal signal, a dump "<folder>/<prefix>_YYYYMMDDhhmmss.dmp" is written and
// a section is added to "<folder>/CrashDmp.log"; older dumps of the prefix
// go first while they add up to 1 MiB or more. The writing itself is the
// platform layer's fatal-signal handler (platform/CrashHandler.h).
//
// The process installs it twice: first with the defaults at process start
// (a static CSelfDump in the program's entry source: a static object in
// this library would not be linked in), then the service main installs it
// again with "VELOSVC_DUMP" and the data folder, which then holds for the
// rest of the process.
//
// Concurrency: Install before starting worker threads; the handler itself
// may run on any thread.
#include <string>

class CSelfDump {
 public:
  // Installs with the defaults.
  CSelfDump();
  virtual ~CSelfDump();
  CSelfDump(const CSelfDump&) = delete;
  CSelfDump& operator=(const CSelfDump&) = delete;

  // Sets the prefix (at most 259 characters kept) and the folder (at most
  // 1023; not created) and installs the handler. Null means the default:
  // the prefix is the executable's file name up to its first period (the
  // whole name when it has none, as Linux programs have no extension), or
  // "UnKnown" when the path cannot be read or the name is empty; the folder
  // is the executable's folder followed by "/Temp". Returns 1 when
  // installed, 0 when the default folder cannot be formed or the handler
  // cannot be installed.
  static int Install(const wchar_t* prefix = nullptr, const wchar_t* folder = nullptr);
  // Deletes the oldest dumps of the installed prefix until the rest adds up
  // to less than 1 MiB (at most 32 per call). Returns 1.
  static int PruneOldDumps();
};
