#pragma once
// Reading the answers that tell a download job its files: the pages of a
// virtual listing ({"isFinish":bool,"files":[{"downloadUrl","printFileName",
// "fileSize"}]}). The text comes from a server, so nothing in it is trusted:
// a body that is not the expected JSON is reported, never thrown, and an
// entry whose values do not convert is refused on its own with the reason,
// while the other entries of the page go on.
#include <cstdint>
#include <string>
#include <vector>

struct DownloadListingEntry {
  std::wstring downloadUrl;
  std::wstring printFileName;
  uint64_t fileSize = 0;
  // Why the entry cannot be used; empty when it can.
  std::wstring refusal;
};

enum class DownloadListingResult {
  kOk,
  kParseError,  // not JSON, or not a JSON object
  kArrayError,  // "files" is missing or not an array
};

struct DownloadListingPage {
  DownloadListingResult result = DownloadListingResult::kParseError;
  bool isFinish = false;
  // One per element of "files", in order, refused ones included: the next
  // page's offset counts every element the server sent.
  std::vector<DownloadListingEntry> files;
};

DownloadListingPage ParseDownloadListingPage(const std::wstring& body);
