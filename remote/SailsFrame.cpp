/*
 * Converts between the dispatch link's message texts and structured values, keeping no state
 * between calls. ParseSailsFrame recognises a packet by its prefix, parses the JSON behind it and
 * names a kind only when the shape fits. The parsed part then feeds OpenPacketPingInterval or
 * SuccessfulAckBodies. SailsEventFrame builds the outgoing counterpart, and MaskJsonMembers
 * prepares a text for logging.
 */
#include "remote/SailsFrame.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/BoundedJson.h"
#include "common/JsonValue.h"

namespace {

// With position 0 rfind compares at the start only and does not search the rest of the text.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Parses the text from `offset`; the document holds kNullType when it is no
// JSON. The server's texts are parsed bounded: a deep nesting must not end
// the session thread's stack here or in the walks after.
void ParseFrom(const std::string& text, size_t offset, rapidjson::Document& document) {
  // The offset must not lie past the text's end, or substr throws; the callers have matched a
  // prefix at least that long. After a failed parse the null value makes their shape tests fail.
  if (!ParseBoundedJson(text.substr(offset), document)) document.SetNull();
}

// Changes the tree in place. A matching member is replaced whole and not entered: with the name
// "key", {"a":[{"key":{"x":1}}]} becomes {"a":[{"key":"***"}]}. Names are compared exactly, case
// included.
void MaskValue(rapidjson::Value& value, const std::vector<std::string>& names,
               rapidjson::Document::AllocatorType& allocator) {
  if (value.IsArray()) {
    for (auto& element : value.GetArray()) MaskValue(element, names, allocator);
    return;
  }
  if (!value.IsObject()) return;
  for (auto& member : value.GetObject()) {
    const std::string name(member.name.GetString(), member.name.GetStringLength());
    if (std::find(names.begin(), names.end(), name) != names.end())
      member.value.SetString("***", allocator);
    else
      MaskValue(member.value, names, allocator);
  }
}

}  // namespace

SailsUrl ParseSailsUrl(const std::string& url) {
  SailsUrl parsed;
  parsed.port = "80";
  std::string rest = url;
  if (StartsWith(rest, "https://")) {
    parsed.port = "443";
    parsed.tls = true;
    rest.erase(0, 8);
  } else if (StartsWith(rest, "http://")) {
    rest.erase(0, 7);
  }
  const size_t colon = rest.find(':');
  if (colon == std::string::npos) {
    parsed.host = rest;
    return parsed;
  }
  parsed.host = rest.substr(0, colon);
  parsed.port = rest.substr(colon + 1);
  const size_t slash = parsed.port.find('/');
  if (slash != std::string::npos) parsed.port.erase(slash);
  return parsed;
}

std::string SailsEventFrame(const std::string& json) {
  // The json text is inserted as it stands, without escaping, so it must already be a complete
  // JSON value. The 0 after "42" is the acknowledgement id, which is why the reply is recognised
  // by "430[".
  return "420[\"get\", {\"method\":\"get\", \"headers\": {}, \"data\": " + json +
         ", \"url\": \"/dispatch/register/socket\"}]";
}

SailsFrame ParseSailsFrame(const std::string& text) {
  SailsFrame frame;
  if (StartsWith(text, "0{")) {
    ParseFrom(text, 1, frame.json);
    if (frame.json.IsObject()) frame.kind = SailsFrameKind::kOpen;
  } else if (StartsWith(text, "430[")) {
    // Offset 3 skips the digits but keeps the bracket, which belongs to the JSON. An
    // acknowledgement of another id, such as "431[", matches no branch and stays kIgnored.
    ParseFrom(text, 3, frame.json);
    if (frame.json.IsArray()) frame.kind = SailsFrameKind::kAck;
  } else if (StartsWith(text, "42[")) {
    ParseFrom(text, 2, frame.json);
    if (frame.json.IsArray()) frame.kind = SailsFrameKind::kEvent;
  } else if (text == "40") {
    frame.kind = SailsFrameKind::kConnect;
  }
  return frame;
}

int OpenPacketPingInterval(const rapidjson::Value& open) {
  const int interval = JsonValueToInt(JsonMember(open, "pingInterval"), 0);
  // Negative values are folded into 0, so a caller has a single value to test for "no interval".
  return interval > 0 ? interval : 0;
}

std::vector<const rapidjson::Value*> SuccessfulAckBodies(const rapidjson::Value& acknowledgements) {
  // The pointers refer into the caller's array; they are valid only while that document lives
  // unchanged.
  std::vector<const rapidjson::Value*> bodies;
  if (!acknowledgements.IsArray()) return bodies;
  for (const auto& element : acknowledgements.GetArray()) {
    if (!element.IsObject()) continue;
    const int status = JsonValueToInt(JsonMember(element, "statusCode"), 0);
    // The hundreds as a real number, truncated: 299 is a success, 300 and
    // -250 are not.
    if (static_cast<int>(std::trunc(status / 100.0)) != 2) continue;
    const rapidjson::Value& body = JsonMember(element, "body");
    if (body.IsObject()) bodies.push_back(&body);
  }
  return bodies;
}

std::string MaskJsonMembers(const std::string& json, const std::vector<std::string>& names) {
  rapidjson::Document document;
  if (!ParseBoundedJson(json, document)) return "(unparsed, " + std::to_string(json.size()) + " bytes)";
  // Masking the parsed tree instead of the text also catches a name written with escapes. The
  // result is compact JSON, without the input's spacing.
  MaskValue(document, names, document.GetAllocator());
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}
