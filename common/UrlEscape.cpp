/*
 * Escapes in one pass, so an inserted "%" is not escaped again, but a second call turns "%20" into
 * "%2520".
 */
#include "common/UrlEscape.h"

std::wstring EscapeUrlChars(std::wstring text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    switch (c) {
      case L' ': out += L"%20"; break;
      case L'#': out += L"%23"; break;
      case L'$': out += L"%24"; break;
      case L'%': out += L"%25"; break;
      case L'&': out += L"%26"; break;
      case L'+': out += L"%2B"; break;
      case L'@': out += L"%40"; break;
      case L'^': out += L"%5E"; break;
      default: out += c; break;
    }
  }
  return out;
}
