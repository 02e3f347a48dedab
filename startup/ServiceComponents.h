#pragma once
// The fixed orders in which the service brings its components up and takes
// them down, shared by the service main and the control handler. Callers
// hold ServiceControlMutex.
#include <string>

class CVeloLog;

// "server.conf" in the data folder; empty when there is no data folder.
std::string ServerConfPathOf(const std::string& dataFolder);

// The small stores and the transfer state store, each given the data folder
// before it is opened.
void OpenServiceStores(const std::string& dataFolder);

// What a start-up whose local HTTP server did not start releases, in order.
void ReleaseAfterFailedStart();

// The stop sequence (stop, shutdown and pre-shutdown), ending in STOPPED.
void RunStopSequence();
// The pause sequence, ending in PAUSED.
void RunPauseSequence();
// The continue sequence, ending in RUNNING (or STOPPED when the local HTTP
// server cannot start again).
void RunContinueSequence();

// The file-removal thread of the log folder: any previous one is stopped and
// replaced.
void StartLogRemovalThread();
