#include "platform/SocketDiag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

namespace velo::platform {

namespace {

constexpr int kTcpListenState = 10;

// An address in the kernel's form: four 32-bit words in network order, an
// IPv4 address in the first one.
struct DiagAddress {
  int family = 0;
  std::array<uint32_t, 4> words{};
};

bool ParseAddress(const std::string& text, DiagAddress* out) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out->family = AF_INET;
    out->words = {v4.s_addr, 0, 0, 0};
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    out->family = AF_INET6;
    std::memcpy(out->words.data(), &v6, sizeof v6);
    return true;
  }
  return false;
}

// An IPv6 socket that talks IPv4 (::ffff:a.b.c.d) reports its addresses in
// that form; compared as the IPv4 address it stands for.
DiagAddress Normalised(int family, const uint32_t words[4]) {
  DiagAddress address;
  address.family = family;
  std::memcpy(address.words.data(), words, 16);
  if (family == AF_INET6 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xFFFF)) {
    address.family = AF_INET;
    address.words = {words[3], 0, 0, 0};
  }
  if (address.family == AF_INET) address.words = {address.words[0], 0, 0, 0};
  return address;
}

bool SameAddress(const DiagAddress& a, const DiagAddress& b) {
  return a.family == b.family && a.words == b.words;
}

// The IPv4-mapped IPv6 form of an IPv4 address.
DiagAddress Mapped(const DiagAddress& v4) {
  DiagAddress mapped;
  mapped.family = AF_INET6;
  mapped.words = {0, 0, htonl(0xFFFF), v4.words[0]};
  return mapped;
}

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  // Sends one request and hands every answer message to `take` until the
  // exchange ends; false when the kernel could not be asked or answered
  // with an error (ENOENT for an exact look-up that found nothing).
  bool Exchange(const inet_diag_req_v2& request, bool dump,
                const std::function<void(const inet_diag_msg&)>& take) {
    if (fd_ < 0) return false;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 body;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.header.nlmsg_seq = 1;
    message.body = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return false;
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (got == 0) return false;
      // NLMSG_OK and NLMSG_NEXT, written out: the macros compare signed
      // with unsigned lengths.
      size_t offset = 0;
      const auto size = static_cast<size_t>(got);
      for (nlmsghdr* header; offset + sizeof(nlmsghdr) <= size &&
                             (header = reinterpret_cast<nlmsghdr*>(buffer + offset))->nlmsg_len >= sizeof(nlmsghdr) &&
                             header->nlmsg_len <= size - offset;
           offset += NLMSG_ALIGN(header->nlmsg_len)) {
        if (header->nlmsg_type == NLMSG_DONE) return true;
        if (header->nlmsg_type == NLMSG_ERROR) {
          const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
          return header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == 0;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
          continue;
        take(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
        // An exact look-up answers one message and no DONE.
        if (!dump) return true;
      }
    }
  }

 private:
  const int fd_;
};

KernelSocket RecordOf(const inet_diag_msg& msg) {
  KernelSocket socket;
  socket.uid = msg.idiag_uid;
  socket.inode = msg.idiag_inode;
  socket.state = msg.idiag_state;
  return socket;
}

// One exact look-up in the family's table; the answer counts only when it is
// the connection asked for (the kernel falls back to a listener of the
// same address and port when no connection matches).
std::optional<KernelSocket> LookUpConnected(const DiagAddress& self, uint16_t selfPort, const DiagAddress& peer,
                                            uint16_t peerPort, const DiagAddress& wantSelf,
                                            const DiagAddress& wantPeer) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<__u8>(self.family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0U;
  request.id.idiag_sport = htons(selfPort);
  request.id.idiag_dport = htons(peerPort);
  std::memcpy(request.id.idiag_src, self.words.data(), 16);
  std::memcpy(request.id.idiag_dst, peer.words.data(), 16);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<KernelSocket> found;
  NetlinkSocket netlink;
  netlink.Exchange(request, false, [&](const inet_diag_msg& msg) {
    if (msg.idiag_state == kTcpListenState) return;
    if (ntohs(msg.id.idiag_sport) != selfPort || ntohs(msg.id.idiag_dport) != peerPort) return;
    if (!SameAddress(Normalised(msg.idiag_family, msg.id.idiag_src), wantSelf) ||
        !SameAddress(Normalised(msg.idiag_family, msg.id.idiag_dst), wantPeer))
      return;
    found = RecordOf(msg);
  });
  return found;
}

}  // namespace

std::optional<KernelSocket> FindConnectedTcpSocket(const SocketEnd& self, const SocketEnd& peer) {
  DiagAddress selfAddress, peerAddress;
  if (!ParseAddress(self.address, &selfAddress) || !ParseAddress(peer.address, &peerAddress)) return std::nullopt;
  const DiagAddress wantSelf = Normalised(selfAddress.family, selfAddress.words.data());
  const DiagAddress wantPeer = Normalised(peerAddress.family, peerAddress.words.data());
  if (wantSelf.family != wantPeer.family) return std::nullopt;
  auto found = LookUpConnected(wantSelf, self.port, wantPeer, peer.port, wantSelf, wantPeer);
  // A client may talk IPv4 through an IPv6 socket (::ffff:127.0.0.1).
  if (!found && wantSelf.family == AF_INET)
    found = LookUpConnected(Mapped(wantSelf), self.port, Mapped(wantPeer), peer.port, wantSelf, wantPeer);
  return found;
}

std::optional<KernelSocket> FindListeningTcpSocket(const SocketEnd& self) {
  DiagAddress selfAddress;
  if (!ParseAddress(self.address, &selfAddress)) return std::nullopt;
  const DiagAddress want = Normalised(selfAddress.family, selfAddress.words.data());
  std::optional<KernelSocket> found;
  for (const int family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<__u8>(family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = 1U << kTcpListenState;
    NetlinkSocket netlink;
    netlink.Exchange(request, true, [&](const inet_diag_msg& msg) {
      if (found || msg.idiag_state != kTcpListenState || ntohs(msg.id.idiag_sport) != self.port) return;
      if (SameAddress(Normalised(msg.idiag_family, msg.id.idiag_src), want)) found = RecordOf(msg);
    });
    if (found) break;
  }
  return found;
}

}  // namespace velo::platform
