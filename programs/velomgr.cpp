#include "watchdog/VelomgrEntry.h"

int main(int argc, char** argv) { return VelomgrEntry(argc, argv); }
