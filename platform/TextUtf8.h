#pragma once
// UTF-8 <-> wide conversions for the platform layer, which sits below the
// common library and so cannot use its helpers. Invalid sequences are skipped.
#include <string>

namespace velo::platform {

std::string Utf8FromWide(const std::wstring& wide);
std::wstring WideFromUtf8(const std::string& utf8);

}  // namespace velo::platform
