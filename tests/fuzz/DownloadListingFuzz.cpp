// libFuzzer target for the download listing pages: any body a server sends
// must parse without a crash, and every entry it yields is either refused
// with a reason or carries what the page said.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/StringConvert.h"
#include "transfer/download/DownloadListing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring body = Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
  const DownloadListingPage page = ParseDownloadListingPage(body);
  if (page.result != DownloadListingResult::kOk && !page.files.empty()) std::abort();
  for (const DownloadListingEntry& entry : page.files) {
    if (!entry.refusal.empty()) continue;
    if (!entry.printFileName.empty() && body.find(entry.printFileName.substr(0, 1)) == std::wstring::npos)
      std::abort();
  }
  return 0;
}
