#pragma once
// Starting and stopping the watchdog service velomgr by running its
// registered program (VelomgrImagePath) with "-start" or "-stop" and waiting
// for it to end. The program is executed directly, never through a command
// shell, so nothing in the registered path is interpreted. The command is
// printed as "command : <command>"; its exit status goes to the service log
// (DEBUG when it is 0, ERROR otherwise or when it cannot be run).
void StartVelomgr();
void StopVelomgr();
