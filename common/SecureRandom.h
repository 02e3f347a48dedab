#pragma once
// Bytes from the operating system's cryptographic random generator, for keys,
// IVs and secrets. Never a seeded or time-based generator.
#include <cstddef>
#include <string>

// Fills buffer with count random bytes; false (buffer contents unspecified)
// when the generator cannot deliver, which callers must treat as "no key".
bool SecureRandomBytes(void* buffer, size_t count);
// count random bytes, or an empty string when the generator fails.
std::string SecureRandomString(size_t count);
