#pragma once
// The control handler of velosvc: stop, shutdown and pre-shutdown run the
// stop sequence, pause the pause sequence, continue the continue sequence,
// and a user logon starts the tray launcher thread. Controls wait for the
// start-up sequence to bring its components up. Always returns NO_ERROR.
#include <cstdint>

std::uint32_t ServiceCtrlHandler(std::uint32_t control, std::uint32_t eventType, void* eventData,
                                 void* context);

// Console start's Ctrl-C (and the console's close or shutdown): the stop
// sequence, as a stop control would run it, unless the service has stopped.
bool ServiceConsoleHandler(std::uint32_t ctrlType);
