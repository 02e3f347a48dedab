#pragma once
// Reading "server.conf", the local servers' settings in the data folder: one
// JSON object, read by the HTTP and WebSocket servers and by the firewall
// registration of the service start-up.
#include <rapidjson/document.h>
#include <string>

// Parses the file into `document`. False when the path is empty, the file
// cannot be opened, or it is not a JSON object; the caller keeps its
// defaults then.
bool ReadServerConf(const std::string& path, rapidjson::Document& document);

#include <cstdint>
#include <vector>

// One entry of a "listening_ports" (or "ssl_port") text: entries are
// separated by commas, each "[address:]port" with an optional suffix, "s" for
// TLS or "r" for a port that redirects to TLS ("5033", " 5543s",
// "127.0.0.1:5033", "[::1]:5033r").
struct ListeningPortEntry {
  std::uint16_t port = 0;  // 0: let the system choose a free port
  bool tls = false;
  bool redirect = false;
};

// The entries of a port list text, in order. False when an entry is not of
// that form (empty entries between commas are skipped); *entries then holds
// the entries read before it. Port numbers run from 0 to 65535.
bool ParseListeningPorts(const std::string& text, std::vector<ListeningPortEntry>* entries);
