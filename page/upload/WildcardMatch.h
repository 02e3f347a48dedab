#pragma once
// CWildcardMatch: whether a whole text matches a whole wildcard pattern, as
// the "name" filter of scheduled uploads falls back to when its expression
// does not compile. "*" matches any run of characters (none too), "?"
// exactly one, any other character itself, case-sensitive.
#include <string>

class CWildcardMatch {
 public:
  CWildcardMatch(std::wstring text, std::wstring pattern) : text(std::move(text)), pattern(std::move(pattern)) {}

  // Sets and returns matched.
  bool Match();

  bool matched = false;

 private:
  std::wstring text;
  std::wstring pattern;
};
