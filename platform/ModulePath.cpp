/*
 * Resolves the kernel's link to the running executable; the error_code form turns failure into
 * empty text, not an exception.
 */
#include "platform/ModulePath.h"

#include <filesystem>

#include "platform/TextUtf8.h"

namespace velo::platform {

std::wstring GetModuleFileName() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return WideFromUtf8(path.string());
}

}  // namespace velo::platform
