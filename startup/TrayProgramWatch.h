#pragma once
// The watch over the installed tray program. An update replaces the program
// file under running trays (scripts/install.sh renames a new one into
// place); the service finds that out by itself, and a tray still running
// the replaced program is ended and started afresh from the new one, its
// page downloads going on in the new tray from the slices its store kept.
//
// Once a second the watch notes the installed program (its device and
// inode: tray/TrayIdentity.h NoteInstalledTrayProgram). Until they are
// replaced, processes of a replaced program stay trays of their accounts:
// their state answers and results count, so nothing a page follows breaks
// while the update lands. Then, for each account one of them runs for, in
// turn:
//   1. its page downloads in a tray's hands are marked as being handed over
//      (a state question that finds no tray meanwhile keeps them);
//   2. its trays of the replaced program are asked to end (SIGTERM: the
//      tray pauses its downloads, their rows kept, and ends; one still
//      running after kTerminateTrayWaitMs is killed);
//   3. the account's tray ports are forgotten and one tray of the installed
//      program is started for it;
//   4. each marked download is handed to that tray again, and the
//      configured user's tray link (with the verify key) is made again.
// One tray per account runs afterwards.
//
// Threads: one watch thread. StartTrayProgramWatch (a start step, and the
// continue) stops a watch that runs and starts a new one; StopTrayProgramWatch
// (the stop and the pause, before the tray manager and the transfers are
// released) wakes it and waits for a replacement under way to end.
void StartTrayProgramWatch();
void StopTrayProgramWatch();

// One look: what the watch does once a second. True when trays of a
// replaced program were found (and replaced).
bool CheckTrayProgram();
