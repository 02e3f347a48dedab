/*
 * Masks or cuts secrets out of header blocks, answer texts and URLs that are to be logged. Header
 * blocks are handled line by line, while answer tags are located in a lower-case copy and masked
 * in the original by position. The query cutters only scan for delimiters and do not parse URLs.
 * RedactSignedAnswerText chains the tag masking with the query cut.
 */
#include "request/Redaction.h"

#include <array>
#include <string>
#include <vector>
#include <cctype>
#include <cwctype>

#include "common/StringConvert.h"
#include "request/AnswerBounds.h"

namespace {

std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::wstring Lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

}  // namespace

bool IsSecretHeader(const std::string& name, const std::set<std::string>& customNames) {
  // Only the name is lowered, so a customNames entry holding a capital letter would never match.
  const std::string lower = Lower(name);
  return lower == "cookie" || lower == "authorization" || lower == "proxy-authorization" ||
         lower.find("session") != std::string::npos || customNames.count(lower) > 0;
}

std::string RedactHeaderBlock(const std::string& block, const std::set<std::string>& customNames) {
  std::string out;
  size_t start = 0;
  while (start < block.size()) {
    auto end = block.find('\n', start);
    end = end == std::string::npos ? block.size() : end + 1;
    const std::string line = block.substr(start, end - start);
    start = end;
    // A header line has its ":" before any blank; the request line has not.
    const auto colon = line.find(':');
    // In "GET /a:b HTTP/1.1" the blank comes before the colon, so the line passes unchanged. A
    // header with no blank at all is still tested, as npos is greater than any colon position.
    if (colon == std::string::npos || line.find(' ') < colon ||
        !IsSecretHeader(line.substr(0, colon), customNames)) {
      out += line;
      continue;
    }
    const auto lineEnd = line.find_first_of("\r\n");
    out += line.substr(0, colon) + ": " + kRedacted +
           (lineEnd == std::string::npos ? std::string() : line.substr(lineEnd));
  }
  return out;
}

bool IsSecretFieldName(const std::wstring& name) { return name == L"_cookie" || name == L"_verifyKey"; }

std::wstring RedactAnswerText(const std::wstring& text) {
  static const std::array<std::wstring, 2> kTags = {L"meta_key", L"meta_iv"};
  // Lowering works character by character and keeps the length, so a position found here is valid
  // in the original text.
  const std::wstring lower = Lower(text);
  // Characters to hide, found in the lower-case copy; overlapping values
  // merge into one masked run.
  std::vector<bool> hidden(text.size(), false);
  bool any = false;
  for (const auto& tag : kTags) {
    const std::wstring open = L"<" + tag + L">";
    const std::wstring close = L"</" + tag + L">";
    size_t from = 0;
    for (;;) {
      const size_t a = lower.find(open, from);
      if (a == std::wstring::npos) break;
      const size_t valueStart = a + open.size();
      size_t b = lower.find(close, valueStart);
      // An open tag without its close tag: everything after it is hidden.
      if (b == std::wstring::npos) b = lower.size();
      for (size_t i = valueStart; i < b; ++i) hidden[i] = true;
      // An empty value hides nothing, so it alone does not count as a change.
      any = any || b > valueStart;
      // For an unclosed tag this is the end of the text, so the next search fails and the loop
      // ends.
      from = b;
    }
  }
  if (!any) return text;
  const std::wstring mask(kRedacted, kRedacted + std::char_traits<char>::length(kRedacted));
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (!hidden[i]) {
      out += text[i];
    } else if (i == 0 || !hidden[i - 1]) {
      // The mask is written once, at the first character of a run, so its length tells nothing
      // about the value's.
      out += mask;
    }
  }
  return out;
}

std::wstring AnswerTextForLog(const std::string& utf8) {
  if (utf8.size() <= kLoggedAnswerBytes) return Utf8ToWide(utf8);
  // The cut falls before a character, so the conversion gets no broken sequence at the end; the
  // count given is the whole text's.
  return Utf8ToWide(std::string(Utf8Prefix(utf8, kLoggedAnswerBytes))) + L" [... " + std::to_wstring(utf8.size()) +
         L" bytes in all]";
}

std::wstring UrlWithoutQuery(const std::wstring& url) { return url.substr(0, url.find(L'?')); }

std::wstring RequestTextWithoutQuery(const std::wstring& text) {
  const size_t lineEnd = text.find(L"\r\n");
  const size_t query = text.find(L'?');
  // A question mark after the first line end belongs to a later header, not to the target.
  if (query == std::wstring::npos || query > lineEnd) return text;
  const size_t targetEnd = text.find(L' ', query);
  if (targetEnd == std::wstring::npos || targetEnd > lineEnd) return text.substr(0, query) + text.substr(lineEnd);
  // "GET /a?x=1 HTTP/1.1" becomes "GET /a HTTP/1.1".
  return text.substr(0, query) + text.substr(targetEnd);
}

std::wstring TextWithoutQueries(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  bool inQuery = false;
  for (const wchar_t c : text) {
    if (inQuery) {
      const bool ends = c == L'"' || c == L'\'' || c == L'<' || c == L'>' || c == L' ' || c == L'\t' ||
                        c == L'\r' || c == L'\n';
      if (!ends) continue;
      // The character that ends the query is kept: "/a?s=1 b" gives "/a b".
      inQuery = false;
    } else if (c == L'?') {
      inQuery = true;
      continue;
    }
    out += c;
  }
  return out;
}

// The mask contains no question mark, so the query cut leaves it whole.
std::wstring RedactSignedAnswerText(const std::wstring& text) { return TextWithoutQueries(RedactAnswerText(text)); }
