// crash_probe <dump folder>: a program that dies as a crashing agent does.
// It installs the agent's crash dump handler (CSelfDump, prefix "PROBE",
// the folder given) and faults two calls below main, in ProbeFault. The
// build keeps its debug information apart from it, as it does for the
// installed programs, so the crash report test reads its dump the way a
// crash of an installed velosvc is read.
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/StringConvert.h"
#include "service/SelfDump.h"

namespace {

__attribute__((noinline)) void ProbeFault(volatile int* target) {
  *target = 1;  // the fault
}

__attribute__((noinline)) void ProbeCaller(volatile int* target) {
  ProbeFault(target);
  std::puts("not reached");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: crash_probe <dump folder>\n", stderr);
    return 2;
  }
  const std::wstring folder = Utf8ToWide(argv[1]);
  if (CSelfDump::Install(L"PROBE", folder.c_str()) != 1) return 3;
  // An address below the first page, never mapped, and not null (a null
  // store would be the undefined behaviour sanitizer's to report).
  ProbeCaller(reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(argc) * 8));
  return 1;
}
