/*
 * Builds one failure value and renders its code for display. Server-filled texts are cut as they
 * are set, and FormatCode depends on type, which Reset keeps, so a reused record formats its next
 * code under the same category.
 */
#include "transfer/model/TransferErrorInfo.h"

#include <cwchar>

#include "common/ErrorTexts.h"
#include "common/StringConvert.h"
#include "request/AnswerBounds.h"

TransferErrorInfo::TransferErrorInfo(int32_t retryCount, int32_t retryDelay)
    : retryCount(retryCount), retryDelay(retryDelay) {}

void TransferErrorInfo::Reset() {
  title.clear();
  fileText.clear();
  idText.clear();
  message.clear();
  url.clear();
  step.clear();
  filePath.clear();
  detail.clear();
  code = 0;
  flag1 = true;
  flag2 = false;
  flag3 = false;
  flag4 = false;
}

TransferErrorInfo TransferErrorInfo::OpenFilesFailure(int32_t retryCount, int32_t retryDelay) {
  TransferErrorInfo failure(retryCount, retryDelay);
  failure.SetType(L"FileAccess");
  failure.SetCode(20001);
  failure.SetTitle(L"File access failed.");
  failure.SetMessage(L"File access failed.");
  failure.SetStep(L"open_files");
  failure.MarkFlag4();
  return failure;
}

// The limit is 65792 bytes; up to 16448 characters, at no more than four bytes each, fit without
// counting.
std::wstring TransferErrorInfo::Bounded(std::wstring value) {
  // Every character takes at least one byte: a short text needs no count.
  if (value.size() <= kMaxTextBytes / 4) return value;
  size_t bytes = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    bytes += Utf8Bytes(value[i]);
    // The character that would cross the limit is dropped whole, so no character is split. The
    // note is added beyond the limit.
    if (bytes > kMaxTextBytes) {
      value.resize(i);
      value += L" [... cut]";
      // resize keeps the old capacity, which could hold a huge server answer in memory.
      value.shrink_to_fit();
      return value;
    }
  }
  return value;
}

void TransferErrorInfo::SetTextA(const std::string& utf8) { idText = Utf8ToWide(utf8); }

std::wstring TransferErrorInfo::FormatCode() const {
  const wchar_t* format = L"%04d";
  // The category is tested before the size: 7 gives "C7" for Curl, "A007" for Runtime and "0007"
  // otherwise.
  if (type == ERROR_TITLE_CURL) {
    format = L"C%d";
  } else if (type == ERROR_TITLE_RUNTIME) {
    format = L"A%03d";
  } else if (code >= 100) {
    format = L"%d";
  }
  wchar_t buffer[32];
  const int n = std::swprintf(buffer, sizeof(buffer) / sizeof(buffer[0]), format, code);
  return n > 0 ? std::wstring(buffer, static_cast<size_t>(n)) : std::wstring();
}
