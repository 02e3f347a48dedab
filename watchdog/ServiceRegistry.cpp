/*
 * Reads two text values from the local machine's registry into globals, each through its own key.
 * The two reads are independent: a failure of one leaves only its own text empty.
 */
#include "watchdog/ServiceRegistry.h"

#include <cstdio>

#include "common/StringConvert.h"
#include "platform/Registry.h"

namespace vp = velo::platform;

std::string TransferServiceImagePath;
std::string ConfigurationFolder;

namespace {

// Values are read into a buffer of 260 wide characters; a longer one does
// not fit and leaves its text empty.
constexpr size_t kValueBuffer = 260;

std::string ReadValue(vp::HKEY key, const wchar_t* name) {
  std::wstring text;
  // A text of 259 characters is still taken, one of 260 is not.
  if (vp::RegQueryString(key, name, &text) != vp::ERROR_SUCCESS || text.size() >= kValueBuffer) return {};
  return WideToUtf8(text);
}

}  // namespace

void ReadServiceRegistry() {
  // Cleared first, so a failed read cannot leave a value from an earlier call.
  TransferServiceImagePath.clear();
  ConfigurationFolder.clear();
  vp::HKEY key = nullptr;
  if (vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\velosvc", 0,
                       vp::KEY_READ, &key) != vp::ERROR_SUCCESS) {
    std::fputs("velobase RegOpen Error.\n", stdout);
  } else {
    vp::UniqueRegKey holder(key);
    TransferServiceImagePath = ReadValue(key, L"ImagePath");
  }
  std::printf("velonode path : %s\n\n", TransferServiceImagePath.c_str());
  std::fflush(stdout);

  // A failure here prints nothing; ReadServerConfPorts adds no ports for an empty folder.
  if (vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, L"SOFTWARE\\VELOTRA\\VELOSVC", 0, vp::KEY_READ, &key) ==
      vp::ERROR_SUCCESS) {
    vp::UniqueRegKey holder(key);
    ConfigurationFolder = ReadValue(key, L"configPath");
  }
}
