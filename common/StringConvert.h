#pragma once
// Conversions between the system's two text forms: narrow strings carry UTF-8
// (or raw bytes), wide strings carry Unicode code points (UTF-32 here, where
// Windows builds hold UTF-16). Every conversion reads its input up to the
// first NUL and skips invalid sequences; none throws.
#include <string>


std::wstring Utf8ToWide(const std::string& utf8);
std::string WideToUtf8(const std::wstring& wide);
// Cuts the text at its first NUL and drops the sequences Utf8ToWide skips,
// in place: the text then holds what Utf8ToWide reads, still as UTF-8, so a
// large text is read as a page's text without a wide copy of it.
void KeepReadableUtf8(std::string& utf8);
// How many characters Utf8ToWide reads from the text (its length in wide
// characters), counted in place.
size_t ReadableUtf8Length(const std::string& utf8);

// UTF-16 forms, for the places where bytes of wide text reach a file, hash,
// cipher or peer that expects what Windows would have produced.
std::u16string WideToUtf16(const std::wstring& wide);
std::wstring Utf16ToWide(const std::u16string& utf16);
// UTF-16LE bytes of the text, without terminator.
std::string WideToUtf16LEBytes(const std::wstring& wide);
std::wstring Utf16LEBytesToWide(const std::string& bytes);

// Length of the text in UTF-16 code units (what Windows would count).
size_t Utf16Length(const std::wstring& wide);

