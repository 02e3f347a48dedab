#pragma once
// The service main of velomgr, handed to the service control dispatcher or
// called directly in console start, and its control handler. The main reads
// where velosvc is, starts the watchdog and waits until the service is
// stopped; in console start that wait never ends (Ctrl-C ends the process).
#include <cstdint>

std::uint32_t WatchdogServiceMain(std::uint32_t argc, wchar_t** argv);

// Stop and pause end the watchdog at its next wait, continue starts it
// again; shutdown and pre-shutdown are not accepted. Returns 0 (NO_ERROR)
// for every control.
std::uint32_t WatchdogCtrlHandler(std::uint32_t control, std::uint32_t eventType, void* eventData,
                                  void* context);
