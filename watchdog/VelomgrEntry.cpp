#include "watchdog/VelomgrEntry.h"

int VelomgrEntry(int, char**) { return 0; }
