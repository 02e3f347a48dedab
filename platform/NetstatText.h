#pragma once
// What "netstat -ano" prints on Windows, made from /proc: the watchdog reads
// that text as it would read the command's output. The layout is Windows'
// (a header, then one line per socket: protocol, local and foreign address,
// Windows state name, owner process id), with "\n" line ends and no blanks at
// a line's end:
//
//   (empty line)
//   Active Connections
//   (empty line)
//     Proto  Local Address          Foreign Address        State           PID
//     TCP    0.0.0.0:5033           0.0.0.0:0              LISTENING       1234
//     TCP    [::]:5033              [::]:0                 LISTENING       1234
//     UDP    0.0.0.0:4044           *:*                                    880
//
// TCP sockets come first, then UDP, IPv4 before IPv6 in each. A socket that
// no process holds (TIME_WAIT, or one whose holder this process may not
// read) shows owner 0, as Windows shows connections whose process is gone.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/TcpTable.h"

namespace velo::platform {

// The text for the machine's sockets now: one read of each socket table and
// one pass over the processes' descriptors.
std::string NetstatText();

// The text for the given rows and socket owners (inode to process id).
std::string FormatNetstatText(const std::vector<TcpRow>& tcp, const std::vector<TcpRow>& udp,
                              const std::map<uint64_t, pid_t>& owners);

// Windows' name of a kernel TCP state ("LISTENING", "ESTABLISHED", ...).
const char* NetstatStateName(int state);

}  // namespace velo::platform
