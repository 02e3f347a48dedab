#pragma once
// A post that comes as a tray's own does: the service takes a tray route
// post only on a connection that the kernel says was made by an account
// and that a process of that account running the installed tray program
// holds. The test's request goes on such a connection: the socket is made
// as the account in a child process (started through AccountProcesses, so
// the program reads nothing of the checkout), which passes it to the test
// and then becomes the installed tray program (tests/support/TrayProgram.h)
// with the socket still open. That tray reports no port, writes no port file and
// answers nothing of its own; it is ended once the reply is read.
#include <filesystem>
#include <string>

namespace velo::test {

// Sends the request on a connection to 127.0.0.1:port that a tray process
// of `account` (empty: this process's account) holds, and reads one reply
// (by its Content-Length, or up to the close), bounded. Empty when no
// reply came or no such connection could be made. Another account needs
// root. With `program`, the child becomes that program instead (a
// "velotray" that is not the installed one, say), with the same arguments
// and environment.
std::string TrayHeldExchange(int port, const std::string& request, const std::string& account = "",
                             const std::filesystem::path& program = {});

}  // namespace velo::test
