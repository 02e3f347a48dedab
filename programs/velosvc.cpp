#include <sys/stat.h>

#include "platform/MallocArenas.h"
#include "platform/OpenFileLimit.h"
#include "service/SelfDump.h"
#include "startup/VelosvcEntry.h"

int main(int argc, char** argv) {
  // The service's own files (logs, state, stores) are not for other
  // accounts to read: 0640 and 0750 at most. Files it makes for a user
  // (downloads) set their modes themselves.
  ::umask(027);
  // Crash dumps from process start, with the defaults, so the command-line
  // uses of the program are covered too; the service main installs them
  // again for the data folder. Made here rather than at namespace scope so
  // that the dump settings it writes are constructed before it runs.
  static CSelfDump processSelfDump;
  velo::platform::LimitMallocArenas();
  velo::platform::RaiseOpenFileLimit();
  return VelosvcEntry(argc, argv);
}
