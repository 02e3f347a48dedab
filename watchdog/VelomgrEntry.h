#pragma once
// Process entry of the watchdog service; same command line as velosvc.
int VelomgrEntry(int argc, char** argv);
