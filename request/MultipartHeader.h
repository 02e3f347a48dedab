#pragma once
// The header of one part of a multipart/form-data body, as this system writes
// and reads it. The senders leave the writing to libcurl; the local page
// server's request parser finds the parts of a page's multipart POST with
// these pieces. A text part is: kPartNameStart, the field name, one of the
// three name ends, optional further header lines, kPartHeaderEnd, then the
// value up to the CR LF before the next boundary. The file part begins with
// kFilePartStart.

inline constexpr const wchar_t* kPartNameStart = L"Content-Disposition: form-data; name=\"";
inline constexpr const wchar_t* kFilePartStart =
    L"Content-Disposition: form-data; name=\"_file\"; filename=\"";
inline constexpr const wchar_t* kPartNameEnd = L"\"\r\n\r\n";
inline constexpr const wchar_t* kPartNameEndLengthFollows = L"\"\r\nContent-Length: ";
inline constexpr const wchar_t* kPartNameEndTypeFollows = L"\"\r\nContent-Type: ";
inline constexpr const wchar_t* kPartHeaderEnd = L"\r\n\r\n";
