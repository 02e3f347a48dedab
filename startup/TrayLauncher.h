#pragma once
// The tray launcher thread: it asks the tray manager to start the configured
// user's tray program, once a second, until the program has reported its
// port or the service stops. One runs at a time.
//
// Concurrency: TrayLauncherThread is guarded by TrayLauncherMutex; the
// thread empties it itself as it ends and is joined by the next start or by
// JoinTrayLauncherThread, never detached.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

extern boost::shared_ptr<boost::thread> TrayLauncherThread;
extern boost::mutex TrayLauncherMutex;

// Starts the launcher thread unless one runs ("RunExecuteVelorunThread not
// NULL" in the error log then).
void RunExecuteVelorunThread();
// Body of the launcher thread.
void VelorunThreadProc();
// Waits for a running launcher thread to end, and joins one that has ended;
// the caller has set the stopping flag, which wakes the launcher at once.
void JoinTrayLauncherThread();
