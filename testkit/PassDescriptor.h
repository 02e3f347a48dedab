#pragma once
// Passing one open descriptor over a local socket pair (SCM_RIGHTS): how the
// tests' helper processes hand over a socket they made as another account.
// Only async-signal-safe calls, so a forked child may send before it execs.
#include <sys/socket.h>

#include <cstring>

namespace velo::testkit {

// One byte of data with room for one descriptor beside it: what each side
// hands to sendmsg or recvmsg.
struct OneDescriptorMessage {
  char byte = 'x';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  OneDescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  OneDescriptorMessage(const OneDescriptorMessage&) = delete;
  OneDescriptorMessage& operator=(const OneDescriptorMessage&) = delete;
};

// Sends `fd` with one byte on `channel`; false when it could not be sent.
inline bool SendDescriptor(int channel, int fd) {
  OneDescriptorMessage m;
  cmsghdr* header = CMSG_FIRSTHDR(&m.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(channel, &m.message, 0) == 1;
}

// Receives one descriptor sent so (close-on-exec); -1 when none came.
inline int ReceiveDescriptor(int channel) {
  OneDescriptorMessage m;
  if (::recvmsg(channel, &m.message, MSG_CMSG_CLOEXEC) != 1) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&m.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

}  // namespace velo::testkit
