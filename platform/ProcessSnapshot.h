#pragma once
// The running processes, standing in for a Toolhelp process snapshot
// (CreateToolhelp32Snapshot with Process32First/Next), read from /proc. A
// process already read by an earlier snapshot of this process is taken from
// it while it is the same process: a new process is looked at afresh by
// every snapshot in its first seconds (until its exec), an older one at
// most about ten seconds apart, so a program that an old process exec's in
// place can be listed under its former name for that long. While the kernel
// made and ended no task since the last listing (its task count and last
// id), that listing is taken again. As on Windows, a process's parent is
// the one it had when first seen.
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
