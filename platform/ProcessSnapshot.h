#pragma once
// The running processes, standing in for a Toolhelp process snapshot
// (CreateToolhelp32Snapshot with Process32First/Next). Read from /proc afresh
// on every call.
#include <sys/types.h>

#include <string>
#include <vector>

namespace velo::platform {

struct ProcessEntry {
  pid_t processId = 0;
  pid_t parentProcessId = 0;
  // The executable's file name as the process's command line names it
  // (argv[0] without its folder), or the kernel's short name when the
  // command line is empty (kernel threads, zombies).
  std::string exeFile;
};

// Every process that still runs, in ascending id order. Processes that end
// while the list is read are left out.
std::vector<ProcessEntry> SnapshotProcesses();

}  // namespace velo::platform
