#pragma once
// The service main of velosvc, handed to the service control dispatcher or
// called directly in console start. Its arguments are not used; returns 0.
#include <cstdint>

std::uint32_t ServiceMain(std::uint32_t argc, wchar_t** argv);
