#pragma once
// Sizes past which a server's answer stops making sense, checked on the
// answer's UTF-8 text where it lies, before anything of it is copied or
// widened: a value the agent would keep per file, per session or per slice
// must not be able to make it hold many times the answer.
//   - a tag value of a tagged answer: 64 KiB (the resume record excepted,
//     which lists a file's slices and is bounded by its answer's own cap);
//   - a file name or path an answer names: 255 bytes per path component
//     and 4,096 bytes in all, the most any local file system takes.
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr size_t kMaxAnswerTagBytes = 64 * 1024;
inline constexpr size_t kMaxNameComponentBytes = 255;
inline constexpr size_t kMaxNamePathBytes = 4096;

// Why the name or path breaks the bounds ("/" and "\" separate its
// components), or empty when it keeps them.
std::wstring NameBoundProblem(std::string_view utf8);
// The same for wide text, counted in the UTF-8 bytes it would take.
std::wstring NameBoundProblem(const std::wstring& text);

// How much of a name that broke the bounds the agent keeps, to show it:
// one byte past the whole bound, so that the kept start, cut before a
// character and marked as cut, still breaks it.
inline constexpr size_t kKeptLongNameBytes = kMaxNamePathBytes + 1;

// Bytes of one wide character in UTF-8.
constexpr size_t Utf8Bytes(wchar_t c) {
  const auto code = static_cast<unsigned>(c);
  return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}

// At most `bytes` bytes of the text's start, cut before a character,
// never inside one.
std::string_view Utf8Prefix(std::string_view utf8, size_t bytes);
