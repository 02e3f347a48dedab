// libFuzzer target for the settings texts: whatever stands in property.conf,
// velosvc.conf, host.conf or a page's transfer-server list must parse without
// a crash or a deep recursion, and a text refused by the bounded parser must
// leave the options as a plain text or the defaults.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/BoundedJson.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "tests/fuzz/JobStack.h"

static int FuzzOne(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::wstring text = Utf8ToWide(bytes);

  // A page's "serverInfoUrl" / "transferServer".
  CPropertyDataBase servers;
  servers.SetTransferServers(text);
  if (!text.empty() && text.find(L'\0') == std::wstring::npos && servers.GetTransferServer().empty()) {
    WJsonDocument probe;
    // Only a JSON value without a usable string may add nothing.
    if (!ParseBoundedWJson(text, probe)) std::abort();
  }

  // property.conf, applied over the defaults, and written back.
  WJsonDocument options;
  if (ParseBoundedWJson(text, options)) {
    CPropertyDataBase loaded;
    loaded.FromJson(options);
    WJsonDocument written;
    loaded.ToJson(written, false);
  }

  // velosvc.conf and host.conf are narrow.
  JsonDocument settings;
  std::string error;
  if (!ParseBoundedJson(bytes, settings, &error) && error.empty()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunOnJobStack(FuzzOne, data, size);
}
