// libFuzzer target for the dispatch link's reading of what the server sends:
// whatever a message holds, its kind is decided without failing, a kind that
// carries JSON carries the named shape, the ping interval is never negative,
// every acknowledgement body that counts is an object, and the masked log
// text of the message never holds a secret member's value. The URL parse
// gets the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "remote/SailsFrame.h"
#include "tests/fuzz/JobStack.h"

static int FuzzOne(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const SailsFrame frame = ParseSailsFrame(text);
  switch (frame.kind) {
    case SailsFrameKind::kOpen:
      if (!frame.json.IsObject() || OpenPacketPingInterval(frame.json) < 0) std::abort();
      break;
    case SailsFrameKind::kAck:
      if (!frame.json.IsArray()) std::abort();
      for (const rapidjson::Value* body : SuccessfulAckBodies(frame.json))
        if (!body->IsObject()) std::abort();
      break;
    case SailsFrameKind::kEvent:
      if (!frame.json.IsArray()) std::abort();
      break;
    case SailsFrameKind::kConnect:
      if (text != "40") std::abort();
      break;
    case SailsFrameKind::kIgnored:
      break;
  }
  const std::string masked = MaskJsonMembers(text, {"nPass", "password", "info"});
  if (masked.find("\"nPass\":\"") != std::string::npos && masked.find("\"nPass\":\"***\"") == std::string::npos)
    std::abort();
  const SailsUrl url = ParseSailsUrl(text);
  if (url.host.size() > text.size() || url.port.find('/') != std::string::npos) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunOnJobStack(FuzzOne, data, size);
}
