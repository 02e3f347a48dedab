#pragma once
// The service main of velosvc, handed to the service control dispatcher or
// called directly in console start: brings every component up in a fixed
// order, reports RUNNING, then polls once a second until the service has
// stopped, making the first tray link when the user's tray program runs.
// Its arguments are not used; returns 0.
#include <cstdint>

std::uint32_t ServiceMain(std::uint32_t argc, wchar_t** argv);
