#pragma once
// The service main of velomgr, handed to the service control dispatcher or
// called directly in console start. Its arguments are not used; returns 0.
#include <cstdint>

std::uint32_t WatchdogServiceMain(std::uint32_t argc, wchar_t** argv);
