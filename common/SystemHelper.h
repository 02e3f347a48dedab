#pragma once
// Questions the service asks about the machine it runs on: its local IPv4
// address and MAC address, whether a TCP port is free and whose process owns
// a local connection, free memory and the processor's name; plus the rights
// on the service's data folders and two small text helpers. No state is kept;
// every call asks the system afresh, so all may run on any thread at once.
// File and folder questions are in common/SystemFileHelper.h.
//
// Adapter helpers: an adapter is a non-loopback network interface, taken
// with its first IPv4 address and mask, its default gateway and its hardware
// address. Local-subnet rule: an adapter qualifies when its address text is
// not empty and, with address A, mask M and gateway G, (A & M) == (G & M),
// (A & M) != 0 and (G & M) != 0; one without a gateway never qualifies.
// MAC text: "%02X:%02X:%02X:%02X:%02X:%02X" of the first six hardware bytes,
// always 17 characters. It enters the run-time key derivation of stored
// texts, so its form must not change.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/FileAccount.h"

// Dotted address of the first qualifying adapter; empty when none.
std::wstring GetLocalIpAddress();
// Addresses of all qualifying adapters.
std::set<std::wstring> GetLocalIpAddressList();
// MAC text of the first qualifying adapter; empty when none.
std::wstring GetMacAddress();
// MAC text of the first adapter whose address text equals ip exactly (no
// subnet rule); empty when none.
std::wstring GetMacAddressByIp(std::wstring ip);
// The local-subnet rule on dotted texts.
bool IsLocalSubnetAdapter(std::string address, std::string mask, std::string gateway);

// True when an IPv4 TCP socket can be bound to the port on all interfaces.
// False for a text that is not a port number (empty, negative, letters,
// above 65535) and for a port some socket holds.
bool IsPortAvailable(std::string port);

// Both ends of one accepted connection of a local server: the client's
// address and port (the connection's remote end) and the server's own.
struct ConnectionEnds {
  std::string clientAddress;
  int clientPort = 0;
  std::string serverAddress;
  int serverPort = 0;
};

// Who is at the client's end of exactly that connection: the account the
// kernel records with the client's socket (the account that made it, not
// whichever process holds it now; a program that relays for others counts
// as its own account), with that account's user, primary group and the
// groups the group database gives it, with which the service opens what the
// client names. The socket is matched by all four fields of the ends.
// Whenever the name is empty the rights are none (FileAccount::Nobody):
// no such socket (a peer of another machine, a connection already gone),
// a user id that maps to no account (an unknown owner never passes for a
// name), or a socket this process opened for a request of its own
// (platform/OwnSockets.h): the service is nobody at its own doors, whatever
// a page or a server made it send there. A failing user database look-up prints
// "LookupAccountSid Error %u\n" to the standard output.
struct PortOwner {
  std::wstring userName;
  velo::platform::FileAccount account = velo::platform::FileAccount::Nobody();
  // The client's socket, by inode; 0 when it was not found.
  uint64_t socketInode = 0;
  // The client's socket is one this process opened itself: nothing that only
  // a program of this machine may do is done for it.
  bool madeHere = false;
  bool Known() const { return !userName.empty(); }
};
PortOwner GetConnectionOwner(const ConnectionEnds& ends);

// Gives a data folder or store file the service's own rights: owner read and
// write, folders 0700 and files 0600; with groupRead folders 0750 and files
// 0640, for what a program on the user side (in the owning group) must read.
// With recursive set and a folder as the path, everything below it too (links
// below are not followed). A missing path and every failure are silent.
void GrantServiceAccess(std::string path, bool recursive, bool groupRead = false);

// Available physical memory in bytes.
uint64_t GetFreePhysicalMemory();
// The processor brand string, unchanged (leading blanks kept); empty when the
// processor has none.
std::string GetCpuBrandString();

// a0 b0 a1 b1 ..., then the rest of the longer one; bytes, not characters.
std::string InterleaveStrings(std::string a, std::string b);
// The pieces of text between separators; a trailing separator gives a final
// empty piece, an empty text one empty piece. An empty separator splits
// nothing: the result is the text itself.
std::vector<std::wstring> SplitStringW(std::wstring text, std::wstring separator);
