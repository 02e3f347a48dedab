/*
 * Works out which processes hold the watched ports. A PortSet is filled from the fixed list and
 * from server.conf; the netstat text is cut to its first entry, split into records keyed by local
 * port, and then looked up port by port. Ports are compared as text throughout, so a piece with a
 * blank in it matches no plain number.
 */
#include "watchdog/NetstatPort.h"

#include <boost/tokenizer.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/BoundedJsonParse.h"
#include "watchdog/VelomgrJson.h"

namespace fs = std::filesystem;

namespace {

using Pieces = boost::tokenizer<boost::char_separator<char>>;

// The part of `text` after its last blank (all of it when it has none).
std::string AfterLastBlank(const std::string& text) {
  const size_t blank = text.rfind(' ');
  return blank == std::string::npos ? text : text.substr(blank + 1);
}

// From `from` up to the first blank after it (to the end when none).
std::string UpToBlank(const std::string& text, size_t from) {
  const size_t blank = text.find(' ', from);
  return text.substr(from, blank == std::string::npos ? std::string::npos : blank - from);
}

// For example "4033,,4050," adds "4033" and "4050"; a port already in the set stays there once.
void AddPieces(PortSet& ports, const std::string& value) {
  if (value.empty()) return;
  // The separator drops empty pieces (",," or a trailing ",").
  for (const std::string& piece : Pieces(value, boost::char_separator<char>(","))) ports.insert(piece);
}

}  // namespace

PortSet GetDefaultPorts() {
  return {"4033", "4044", "4045", "4046", "36039", "4523", "4524", "4525", "4526", "36523"};
}

void ReadServerConfPorts(PortSet& ports, const std::string& configFolder) {
  if (configFolder.empty()) return;
  const fs::path file = fs::path(configFolder) / "server.conf";
  std::error_code ec;
  // The error_code form reports a failed lookup without throwing, and such a failure counts as a
  // missing file.
  if (!fs::exists(file, ec) || ec) return;
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document document;
  if (!velo::platform::ParseJsonBounded(text.c_str(), text.size(), document) || !document.IsObject()) return;
  for (const char* name : {"listening_ports", "ssl_port"}) {
    // A value may be a string or a plain number: 4050 gives "4050". Null, an array or an object
    // gives the empty default, which adds nothing.
    if (document.HasMember(name)) AddPieces(ports, velomgr::JsonValueToString(document[name], ""));
  }
}

bool SkipNetstatHeader(NetstatResult& result) {
  const size_t at = result.text.find("TCP");
  if (at == std::string::npos) return false;
  result.text.erase(0, at);
  return true;
}

void ParseNetstatOutput(NetstatResult& result) {
  for (const std::string& line : Pieces(result.text, boost::char_separator<char>("\n"))) {
    auto port = std::make_shared<CNetstatPort>();
    // Lines with the same local port are gathered in one vector, so no owner is lost.
    if (ParseNetstatLine(*port, line)) result.portMap[port->localPort].push_back(port);
  }
}

bool ParseNetstatLine(CNetstatPort& port, const std::string& line) {
  port.processId = AfterLastBlank(line);

  const size_t lastColon = line.rfind(':');
  port.foreignPort = UpToBlank(line, lastColon == std::string::npos ? 0 : lastColon + 1);
  // Without a colon the position is npos, and substr then takes the whole line.
  port.foreignAddress = AfterLastBlank(line.substr(0, lastColon));

  const size_t firstColon = line.find(':');
  port.localPort = UpToBlank(line, firstColon == std::string::npos ? 0 : firstColon + 1);
  port.localAddress = AfterLastBlank(line.substr(0, firstColon));

  port.tcp = line.find("TCP") != std::string::npos;
  return true;
}

OwnerIdSet CollectPortOwnerPids(const NetstatResult& result, const PortSet& ports) {
  OwnerIdSet owners;
  for (const std::string& port : ports) {
    const auto lines = result.portMap.find(port);
    if (lines == result.portMap.end()) continue;
    // The set keeps a process that holds several of the ports, or one port on several lines, just
    // once.
    for (const auto& line : lines->second) owners.insert(line->processId);
  }
  return owners;
}
