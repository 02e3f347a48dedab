#include "page/upload/WildcardMatch.h"

bool CWildcardMatch::Match() {
  size_t t = 0;
  size_t p = 0;
  // Up to the first star the two must agree character by character.
  while (t < text.size() && (p >= pattern.size() || pattern[p] != L'*')) {
    if (p >= pattern.size() || (pattern[p] != L'?' && pattern[p] != text[t])) return matched = false;
    ++t;
    ++p;
  }
  // After a star, a mismatch goes back to the star and lets it take one
  // more character of the text.
  size_t starPattern = std::wstring::npos;
  size_t starText = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      if (++p == pattern.size()) return matched = true;
      starPattern = p;
      starText = t + 1;
    } else if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else {
      p = starPattern;
      t = starText++;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return matched = p == pattern.size();
}
