#pragma once
// The process-wide state that the service main, the control handler and the
// tray launcher thread share.
//
// Concurrency: ServiceStopFlag is guarded by ServiceStopFlagMutex (shared to
// read, exclusive to write). ServiceControlMutex is held by the start-up
// sequence (from the components' start to RUNNING) and by every control that
// starts or stops components, so those never interleave. The reported state
// and the removal thread holder are read and written under their own locks.
#include <chrono>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cstdint>

class CRemoveFilesThread;

// True while the service is stopping or paused; read by the tray launcher.
extern bool ServiceStopFlag;
extern boost::shared_mutex ServiceStopFlagMutex;

// Orders the start-up sequence and the controls against each other.
extern boost::mutex ServiceControlMutex;

void SetServiceStopping(bool stopping);
bool IsServiceStopping();

// Replaces the file-removal thread of the log folder, releasing the previous
// thread object (which joins its thread).
void SetRemoveFilesThread(boost::shared_ptr<CRemoveFilesThread> thread);
void ResetRemoveFilesThread();
// The held removal thread, or empty.
boost::shared_ptr<CRemoveFilesThread> GetRemoveFilesThread();

// Reports a state with the settings' service type and accepted controls
// (nothing reaches the service layer in console start) and records it.
void ReportServiceState(std::uint32_t state);
// The state last reported, SERVICE_START_PENDING before the first report.
std::uint32_t LastReportedServiceState();

// Stop events: each waits at most the limit and returns at once when the
// stop arrives (a report of STOPPED, or the stopping flag set), so no stop
// waits behind a poll period. True when the awaited state holds.
bool WaitForServiceStopped(std::chrono::milliseconds limit);
bool WaitForServiceStopping(std::chrono::milliseconds limit);
