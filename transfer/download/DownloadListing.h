#pragma once
// Reading the answers that tell a download job its files: the pages of a
// virtual listing ({"isFinish":bool,"files":[{"downloadUrl","printFileName",
// "fileSize"}]}) and the relay's slice-info answers ("", "finish", or a
// list of files with the slices that reached the relay). The text comes from a server, so nothing in it is trusted:
// a body that is not the expected JSON is reported, never thrown, and an
// entry whose values do not convert is refused on its own with the reason,
// while the other entries of the page go on.
//
// An answer is read in place, entry by entry (common/StreamedJson.h): its
// UTF-8 text is the one copy of it, and beside the entries read no
// document of it is held.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/JsonValue.h"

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

// body: the page's UTF-8 text, parsed in place (changed).
DownloadListingPage ParseDownloadListingPage(std::string body);

// One slice of a relay file: [startOffset, startOffset + sliceSize - 1].
struct RelaySliceEntry {
  uint64_t startOffset = 0;
  uint64_t sliceSize = 0;
  std::wstring integrityType;
  std::wstring integrityValue;
  // Why the slice cannot be used (no bytes, a range past 2^63); empty when
  // it can.
  std::wstring refusal;
};

// One element of a slice list ({"startOffset","sliceSize","integrityType",
// "integrityValue"}); refused when it is not an object, a value does not
// convert, it has no bytes or it lies beyond any file size.
RelaySliceEntry ReadRelaySlice(const WJsonValue& element);
RelaySliceEntry ReadRelaySlice(const JsonValue& element);

// One file of a relay answer.
struct RelayFileEntry {
  std::string fileId;
  std::wstring downloadUrl;
  std::wstring printFileName;
  uint64_t fileSize = 0;
  std::wstring subFolder;
  bool isFolder = false;
  std::string boxId;
  bool isCompress = false;
  int encrypt = 0;  // 1: the file is encrypted
  std::shared_ptr<WJsonDocument> mrtInfo;  // empty when absent
  std::vector<RelaySliceEntry> slices;
  std::wstring refusal;
};

enum class RelayAnswerKind {
  kEmpty,     // an empty body
  kFinish,    // exactly "finish"
  kUnusable,  // not JSON, not an array, or an empty array
  kFiles,
};

struct RelayAnswer {
  RelayAnswerKind kind = RelayAnswerKind::kUnusable;
  std::vector<RelayFileEntry> files;  // one per element, refused ones included
};

// body: the answer's UTF-8 text, parsed in place (changed).
RelayAnswer ParseRelaySliceAnswer(std::string body);
