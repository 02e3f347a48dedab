#include "platform/MallocArenas.h"
#include "platform/OpenFileLimit.h"
#include "service/SelfDump.h"
#include "startup/VelosvcEntry.h"

int main(int argc, char** argv) {
  // Crash dumps from process start, with the defaults, so the command-line
  // uses of the program are covered too; the service main installs them
  // again for the data folder. Made here rather than at namespace scope so
  // that the dump settings it writes are constructed before it runs.
  static CSelfDump processSelfDump;
  velo::platform::LimitMallocArenas();
  velo::platform::RaiseOpenFileLimit();
  return VelosvcEntry(argc, argv);
}
