#pragma once
// GetModuleFileName for the running program.
#include <string>

namespace velo::platform {

// Full path of the running executable (/proc/self/exe); empty when it cannot
// be read.
std::wstring GetModuleFileName();

}  // namespace velo::platform
