#pragma once
// Sends all bytes on a socket, as the bench programs' senders do.
#include <sys/socket.h>

#include <cstddef>

inline bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
