/*
 * Joins, splits and checks path texts without touching the file system. The joins for mixed
 * encodings convert before or after joining, and they all end in one template that decides about
 * the separator.
 */
#include "common/PathHelper.h"

#include "common/StringConvert.h"

namespace {

template <typename Str>
Str Join(Str left, const Str& right) {
  using Ch = typename Str::value_type;
  const Ch separator = '/';
  if (left.empty()) return right;
  if (right.empty()) return left;
  // Both sides are non-empty here, as back() and front() require. "a" and "b" give "a/b", while
  // "a/" and "/b" keep both separators: "a//b".
  if (left.back() != separator && right.front() != separator) left.push_back(separator);
  left += right;
  return left;
}

}  // namespace

std::wstring GetParentPath(std::wstring path) {
  size_t pos = path.rfind(L'/');
  // A backslash counts only when the path has no "/" at all: "a/b\c" gives "a/". The separator
  // found stays in the result.
  if (pos == std::wstring::npos) pos = path.rfind(L'\\');
  if (pos == std::wstring::npos) return std::wstring();
  return path.substr(0, pos + 1);
}

std::wstring JoinPathW(std::wstring left, std::wstring right) {
  return Join(std::move(left), right);
}

std::string JoinPathA(std::string left, std::string right) {
  return Join(std::move(left), right);
}

std::wstring JoinPathWA(std::wstring left, std::string right) {
  return Join(std::move(left), Utf8ToWide(right));
}

std::wstring JoinPathAW(std::string left, std::wstring right) {
  return JoinPathW(Utf8ToWide(left), std::move(right));
}

std::wstring JoinPathAAToW(std::string left, std::string right) {
  return Utf8ToWide(JoinPathA(std::move(left), std::move(right)));
}

std::string JoinPathWAToA(std::wstring left, std::string right) {
  return WideToUtf8(JoinPathWA(std::move(left), std::move(right)));
}

std::string JoinPathAWToA(std::string left, std::wstring right) {
  return WideToUtf8(JoinPathAW(std::move(left), std::move(right)));
}

bool IsPlainFolderName(const std::string& name) {
  if (name.empty() || name.size() > kMaxPlainFolderName) return false;
  // Both names pass the character test below, yet they refer to the current and parent folders.
  if (name == "." || name == "..") return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

std::wstring ToBackslashPath(std::wstring path) {
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  return path;
}
