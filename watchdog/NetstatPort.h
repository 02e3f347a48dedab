#pragma once
// The watchdog's reading of "netstat -ano" text and of the ports it watches:
// which processes hold the transfer service's ports. Lines are cut by the
// positions of their colons and blanks, not by columns, so the text may come
// from Windows' netstat or from the platform layer's copy of it.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// One line of the netstat text, cut into its fields.
class CNetstatPort {
 public:
  std::string localAddress;
  std::string localPort;
  std::string foreignAddress;
  std::string foreignPort;
  bool tcp = false;        // the line holds "TCP" anywhere
  std::string processId;   // the text after the line's last blank
};

// The captured netstat text and its lines by local-port text, in the order
// of the lines.
struct NetstatResult {
  std::string text;
  std::map<std::string, std::vector<std::shared_ptr<CNetstatPort>>> portMap;
};

// Watched ports and owner ids are texts, ordered as byte strings.
using PortSet = std::set<std::string>;
using OwnerIdSet = std::set<std::string>;

// The ten ports the transfer service may listen on whatever server.conf says.
PortSet GetDefaultPorts();

// Adds the pieces of "listening_ports" and "ssl_port" of the folder's
// "server.conf", each value cut at its commas, empty pieces dropped and the
// others kept as they are (blanks and letters included). A missing folder
// or file, or one that is not a JSON object, adds nothing.
void ReadServerConfPorts(PortSet& ports, const std::string& configFolder);

// Cuts the text to start at its first "TCP" (the header before it holds
// none); false, and the text left as it is, when there is none.
bool SkipNetstatHeader(NetstatResult& result);

// Fills the map from the text: every non-empty line, TCP or UDP, whatever
// its state, under its local-port text.
void ParseNetstatOutput(NetstatResult& result);

// Fills the record from one line without its line end. Every field is cut
// by a rule that any text satisfies (a field whose marker is missing takes
// what is there), so this is true for every line.
bool ParseNetstatLine(CNetstatPort& port, const std::string& line);

// The process-id texts of every line whose local port is one of the ports.
OwnerIdSet CollectPortOwnerPids(const NetstatResult& result, const PortSet& ports);
