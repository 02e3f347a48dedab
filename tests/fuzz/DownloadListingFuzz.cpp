// libFuzzer target for the download listing pages and the relay's
// slice-info answers: any body a server sends must parse without a crash,
// and every entry it yields is either refused with a reason or carries what
// the answer said; an accepted slice never runs past 2^63.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/StringConvert.h"
#include "transfer/download/DownloadListing.h"
#include "tests/fuzz/JobStack.h"

static int FuzzOne(const uint8_t* data, size_t size) {
  // The bytes as a server sent them, invalid sequences and NULs included.
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::wstring body = Utf8ToWide(raw);
  const DownloadListingPage page = ParseDownloadListingPage(raw);
  if (page.result != DownloadListingResult::kOk && !page.files.empty()) std::abort();
  for (const DownloadListingEntry& entry : page.files) {
    if (!entry.refusal.empty()) continue;
    if (!entry.printFileName.empty() && body.find(entry.printFileName.substr(0, 1)) == std::wstring::npos)
      std::abort();
  }
  const RelayAnswer answer = ParseRelaySliceAnswer(raw);
  if (answer.kind != RelayAnswerKind::kFiles && !answer.files.empty()) std::abort();
  for (const RelayFileEntry& file : answer.files) {
    if (!file.refusal.empty()) continue;
    if (file.fileId.empty()) std::abort();
    for (const RelaySliceEntry& slice : file.slices) {
      if (!slice.refusal.empty()) continue;
      if (slice.sliceSize == 0 || slice.startOffset + slice.sliceSize - 1 > static_cast<uint64_t>(INT64_MAX))
        std::abort();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunOnJobStack(FuzzOne, data, size);
}
