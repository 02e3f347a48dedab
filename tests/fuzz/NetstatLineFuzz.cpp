// libFuzzer target for the watchdog's reading of netstat text: whatever a
// line holds, ParseNetstatLine cuts it without failing, every field it gives
// is a piece of the line, no port or owner field holds a blank, and the
// TCP flag says whether "TCP" is in the line. The whole text then goes
// through the header cut, the parse and the owner collection.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/fuzz/JobStack.h"
#include "watchdog/NetstatPort.h"

namespace {

void Check(const std::string& line) {
  CNetstatPort port;
  if (!ParseNetstatLine(port, line)) std::abort();
  for (const std::string* field : {&port.localAddress, &port.localPort, &port.foreignAddress, &port.foreignPort,
                                   &port.processId}) {
    if (line.find(*field) == std::string::npos) std::abort();
  }
  for (const std::string* field : {&port.localPort, &port.foreignPort, &port.processId})
    if (field->find(' ') != std::string::npos) std::abort();
  if (port.tcp != (line.find("TCP") != std::string::npos)) std::abort();
}

}  // namespace

static int FuzzOne(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    Check(text.substr(start, end - start));
  Check(text.substr(start));

  NetstatResult result;
  result.text = text;
  if (SkipNetstatHeader(result)) ParseNetstatOutput(result);
  PortSet ports = GetDefaultPorts();
  for (const auto& [localPort, lines] : result.portMap) {
    if (lines.empty()) std::abort();
    ports.insert(localPort);
  }
  // Every line's owner is found through its own local port.
  const OwnerIdSet owners = CollectPortOwnerPids(result, ports);
  for (const auto& [localPort, lines] : result.portMap)
    for (const auto& line : lines)
      if (line->localPort != localPort || owners.count(line->processId) == 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunOnJobStack(FuzzOne, data, size);
}
