#pragma once
// The protected form of the transfer records' secret columns (passwords,
// cookies, callback and server addresses, the request text itself): AES-256-CBC
// under a key built at run time, never stored, from
//   - the MAC address text of this machine's adapter as kept beside the
//     per-install secret (common/InstallSecret.h), without colons,
//     interleaved with the record's transferId (so every record has its own key),
//   - and the per-install secret of common/InstallSecret.h (so a copy of the
//     stores alone, or on another machine, does not give the texts back).
// The Base64 ciphertext is Base64-encoded once more; that is the stored text.
// The same form protects the state store's columns.
//
// Failures never throw: a text that does not decrypt (another machine, another
// install, another transferId, a damaged text) gives an empty result, and an
// unavailable install secret or adapter address gives empty results both ways
// (logged as an error once), so nothing is ever written in clear.
#include <string>

// Protected form of text; empty for an empty text or when no key can be built.
std::string EncryptRecordText(const std::string& transferId, const std::wstring& text);
// The same for narrow text, whose bytes are protected unchanged.
std::string EncryptRecordString(const std::string& transferId, const std::string& text);
// The wide text back; empty for an empty input.
std::wstring DecryptRecordText(const std::string& transferId, const std::string& protectedText);
// The same, giving the UTF-8 bytes unconverted (for the narrow fields).
std::string DecryptRecordString(const std::string& transferId, const std::string& protectedText);
