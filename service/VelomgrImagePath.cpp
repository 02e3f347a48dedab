#include "service/VelomgrImagePath.h"

#include <cstdio>

#include "common/StringConvert.h"
#include "platform/Registry.h"

namespace vp = velo::platform;

std::string VelomgrImagePath;

namespace {
// The value is read into a buffer of 260 wide characters; a longer one does
// not fit and leaves the path empty.
constexpr size_t kImagePathBuffer = 260;
}  // namespace

std::string QueryVelomgrImagePath() {
  vp::HKEY key = nullptr;
  if (vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\velomgr", 0,
                       vp::KEY_READ, &key) != vp::ERROR_SUCCESS) {
    std::fputs("velosvc Reg Open Error.\n", stdout);
    return {};
  }
  vp::UniqueRegKey holder(key);
  std::wstring path;
  std::string found;
  if (vp::RegQueryString(key, L"ImagePath", &path) == vp::ERROR_SUCCESS &&
      path.size() < kImagePathBuffer)
    found = WideToUtf8(path);
  std::printf("path : %s\n", found.c_str());
  return found;
}

void ReadVelomgrImagePath() { VelomgrImagePath = QueryVelomgrImagePath(); }
