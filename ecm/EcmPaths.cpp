/*
 * Builds slash-form server paths from a root, a sub-folder and a folder name that may use either
 * separator.
 */
#include "ecm/EcmPaths.h"

namespace {

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

}  // namespace

void ToSlashPathW(std::wstring& path) {
  for (auto& c : path)
    if (c == L'\\') c = L'/';
}

std::wstring JoinServerPath(const std::wstring& left, const std::wstring& right) {
  if (left.empty()) return right;
  if (right.empty()) return left;
  if (IsSeparator(left.back()) || IsSeparator(right.front())) return left + right;
  return left + L"\\" + right;
}

std::wstring EcmServerPath(const std::wstring& rootPath, const std::wstring& subDir, const std::wstring& folder) {
  std::wstring root = rootPath;
  if (!root.empty() && root.back() == L'/') root.pop_back();
  std::wstring full = JoinServerPath(JoinServerPath(root, subDir), folder);
  // Must come last, since JoinServerPath itself inserts backslashes: "/docs" and "team" are
  // "/docs\team" until this call.
  ToSlashPathW(full);
  return full;
}
