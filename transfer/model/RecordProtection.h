#pragma once
// The protected form of stored columns, the one column codec of every store
// of the service (the transfer records' passwords, cookies, addresses and
// request text; the per-transfer files' names and paths; the relay file
// lists; the coded cipher blocks of slices): AES-256-CBC under a key built at
// run time, never stored, from
//   - the MAC address text of this machine's adapter as kept beside the
//     per-install secret (common/InstallSecret.h), without colons,
//     interleaved with a key text that each store names (a transferId, a
//     file's uniqueId, a host), so that every record has its own key,
//   - and the per-install secret of common/InstallSecret.h (so a copy of the
//     stores alone, or on another machine, does not give the texts back).
// The key is the first 32 characters of Sha512Base64(secret + interleaved
// text) and the IV the 16 that begin 19 characters before its end; PKCS #7
// padding, so leading blanks and trailing zero bytes come back unchanged.
// Texts: Base64(Base64(AES(bytes))). Bytes: Base64(AES(Base64(bytes))), 44
// characters for 16 bytes. The form is deterministic (the same key text,
// install and value give the same stored text), so a store may find a row by
// comparing stored texts.
//
// Failures never throw: a text that does not decrypt (another machine, another
// install, another key text, a damaged text) gives an empty result, and an
// unavailable install secret or adapter address gives empty results both ways
// (logged as an error once), so nothing is ever written in clear. A store
// that gets an empty stored text for a non-empty value must fail its write.
#include <cstddef>
#include <string>

// Protected form of text; empty for an empty text or when no key can be built.
std::string EncryptRecordText(const std::string& keyText, const std::wstring& text);
// The same for narrow text, whose bytes are protected unchanged.
std::string EncryptRecordString(const std::string& keyText, const std::string& text);
// The wide text back; empty for an empty input.
std::wstring DecryptRecordText(const std::string& keyText, const std::string& protectedText);
// The same, giving the UTF-8 bytes unconverted (for the narrow fields).
std::string DecryptRecordString(const std::string& keyText, const std::string& protectedText);

// Protected form of bytes (cipher blocks); empty for no bytes or when no key
// can be built.
std::string EncryptDBBytes(const std::string& keyText, const void* data, size_t length);
// Fills at most size bytes of buffer with the bytes of a stored text (bytes
// beyond size are dropped). An empty stored text leaves the buffer as it is
// and is true; a text that does not decrypt, or no key, leaves it as it is and
// is false.
bool DecryptDBBytes(const std::string& keyText, const std::string& stored, void* buffer, size_t size);
