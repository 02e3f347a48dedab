/*
 * Fills memory through OpenSSL's RAND_bytes in as many calls as the size needs; the string form
 * draws through the buffer form.
 */
#include "common/SecureRandom.h"

#include <climits>

#include <openssl/rand.h>

bool SecureRandomBytes(void* buffer, size_t count) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    // RAND_bytes takes an int count, so a larger size is split rather than narrowed.
    const int chunk = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    if (RAND_bytes(out, chunk) != 1) return false;
    out += chunk;
    count -= static_cast<size_t>(chunk);
  }
  return true;
}

std::string SecureRandomString(size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 && !SecureRandomBytes(bytes.data(), count)) return {};
  return bytes;
}
