/*
 * Splits an image path in two stages: first the program is taken off the front, then a small
 * quote-aware scanner cuts the rest into arguments. Backslashes have no special meaning, so a
 * double quote cannot be escaped.
 */
#include "platform/ImagePath.h"

#include <filesystem>
#include <system_error>

#include "platform/TextUtf8.h"

namespace velo::platform {

namespace fs = std::filesystem;

std::vector<std::string> SplitImagePath(const std::wstring& imagePath) {
  std::vector<std::string> argv;
  std::wstring text = imagePath;
  const size_t first = text.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return argv;
  text.erase(0, first);
  std::wstring rest;
  if (text[0] == L'"') {
    const size_t close = text.find(L'"', 1);
    // For "/opt/a b" -x the closing quote is at 9, so 8 characters from 1 give /opt/a b. Without a
    // closing quote everything after the first one is the program.
    argv.push_back(Utf8FromWide(text.substr(1, close == std::wstring::npos ? std::wstring::npos
                                                                           : close - 1)));
    if (close != std::wstring::npos) rest = text.substr(close + 1);
  } else {
    std::error_code ec;
    const std::string whole = Utf8FromWide(text);
    const size_t blank = text.find_first_of(L" \t");
    // The file check comes before splitting so that an unquoted path with blanks stays whole; a
    // failed check counts as no file.
    if (blank == std::wstring::npos || fs::is_regular_file(whole, ec)) {
      argv.push_back(whole);
    } else {
      argv.push_back(Utf8FromWide(text.substr(0, blank)));
      rest = text.substr(blank);
    }
  }
  std::wstring current;
  bool inQuotes = false, inWord = false;
  for (wchar_t c : rest) {
    if (c == L'"') {
      inQuotes = !inQuotes;
      // A quote alone starts a word, so "" yields an empty argument, and a"b c"d yields the single
      // word ab cd.
      inWord = true;
    } else if ((c == L' ' || c == L'\t') && !inQuotes) {
      if (inWord) argv.push_back(Utf8FromWide(current));
      current.clear();
      inWord = false;
    } else {
      current += c;
      inWord = true;
    }
  }
  if (inWord) argv.push_back(Utf8FromWide(current));
  return argv;
}

}  // namespace velo::platform
