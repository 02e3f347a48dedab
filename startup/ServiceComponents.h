#pragma once
// The service's components and the fixed orders in which the service brings
// them up and takes them down, shared by the service main and the control
// handler: one table (in ServiceComponents.cpp) gives each component's start
// step and its place in the stop and pause sequences and in the release
// after a failed start. Callers hold ServiceControlMutex.
#include <string>

class CVeloLog;

// "server.conf" in the data folder; empty when there is no data folder.
std::string ServerConfPathOf(const std::string& dataFolder);

// The rights of the service's folders, set again at every start and
// continue: the data folder (settings, stores, keys, crash dumps) is the
// service's alone, 0700; the tray programs' port folder is the service's
// and every account may pass through it to its own file, 0711.
void GrantServiceFolders(const std::string& dataFolder);

// The small stores and the transfer state store, each given the data folder
// before it is opened.
void OpenServiceStores(const std::string& dataFolder);

// The start-up's components, from the transfer data reset to the cleanup
// thread, ending in RUNNING. False when the local HTTP server did not start:
// " - Server Error" is logged, the components made so far are released and
// STOPPED is reported.
bool StartServiceComponents(CVeloLog& log, const std::string& dataFolder);
// Registers the dispatch client with the tray link and, when host.conf names
// a dispatch server, connects and registers once (after the start-up and
// after a continue).
void ConnectDispatchClient();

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
