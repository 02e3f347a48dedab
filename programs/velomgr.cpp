#include <sys/stat.h>

#include "watchdog/VelomgrEntry.h"

int main(int argc, char** argv) {
  // The watchdog's own files (logs, state) are not for other accounts to
  // read.
  ::umask(027);
  return VelomgrEntry(argc, argv);
}
