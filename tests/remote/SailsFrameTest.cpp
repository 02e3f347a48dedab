// The dispatch link's texts without a connection: URL parsing, the event
// frame, which packet a message is, which acknowledgements count and the
// masking of secrets before a log.
#include <gtest/gtest.h>

#include "remote/SailsFrame.h"

namespace {

TEST(SailsUrlTest, SchemesPortsAndPaths) {
  struct Case {
    std::string url;
    std::string host;
    std::string port;
    bool tls;
  } cases[] = {
      {"https://dispatch.example", "dispatch.example", "443", true},
      {"https://dispatch.example:8443/x", "dispatch.example", "8443", true},
      {"http://10.0.0.5:1337/socket/path", "10.0.0.5", "1337", false},
      {"http://dispatch.example", "dispatch.example", "80", false},
      {"dispatch.example:9000", "dispatch.example", "9000", false},
      // A path without a port stays in the host, so its resolve fails.
      {"http://dispatch.example/path", "dispatch.example/path", "80", false},
      {"https://h:", "h", "", true},
      {"", "", "80", false},
      {"HTTPS://upper.example", "HTTPS", "", false},
  };
  for (const Case& c : cases) {
    const SailsUrl parsed = ParseSailsUrl(c.url);
    EXPECT_EQ(parsed.host, c.host) << c.url;
    EXPECT_EQ(parsed.port, c.port) << c.url;
    EXPECT_EQ(parsed.tls, c.tls) << c.url;
  }
}

// The frame is compared as one exact text, spacing included. The event goes in as raw JSON under
// "data", not as a quoted string.
TEST(SailsFrameTest, EventFrameTemplate) {
  EXPECT_EQ(SailsEventFrame(R"({"event":"websocket_sync"})"),
            R"(420["get", {"method":"get", "headers": {}, "data": {"event":"websocket_sync"}, "url": "/dispatch/register/socket"}])");
}

// The payload's shape decides along with the prefix: an open packet needs an object, an
// acknowledgement or event an array. Only acknowledgement id 0, the one the event frame carries in
// "420", counts, so 431 is ignored. Broken JSON gives kIgnored too, and a connect packet naming a
// namespace is not kConnect.
TEST(SailsFrameTest, MessageKinds) {
  struct Case {
    std::string text;
    SailsFrameKind kind;
  } cases[] = {
      {R"(0{"sid":"a","pingInterval":25000})", SailsFrameKind::kOpen},
      {"0{broken", SailsFrameKind::kIgnored},
      {"0[]", SailsFrameKind::kIgnored},
      {R"(430[{"statusCode":200,"body":{}}])", SailsFrameKind::kAck},
      {R"(430{"statusCode":200})", SailsFrameKind::kIgnored},
      {"430[", SailsFrameKind::kIgnored},
      {R"(431[{"statusCode":200}])", SailsFrameKind::kIgnored},
      {R"(42["ch",{"data":"x"}])", SailsFrameKind::kEvent},
      {R"(42{"a":1})", SailsFrameKind::kIgnored},
      {"40", SailsFrameKind::kConnect},
      {"40/admin,", SailsFrameKind::kIgnored},
      {"41", SailsFrameKind::kIgnored},
      {"3", SailsFrameKind::kIgnored},
      {"", SailsFrameKind::kIgnored},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSailsFrame(c.text).kind, c.kind) << c.text;
}

// A missing, zero, negative or unreadable interval comes back as 0, while a number written as text
// is still read.
TEST(SailsFrameTest, OpenPacketPingInterval) {
  struct Case {
    std::string text;
    int interval;
  } cases[] = {
      {R"(0{"pingInterval":25000})", 25000},
      {R"(0{"pingInterval":"1000"})", 1000},
      {R"(0{"sid":"x"})", 0},
      {R"(0{"pingInterval":0})", 0},
      {R"(0{"pingInterval":-5})", 0},
      {R"(0{"pingInterval":"soon"})", 0},
      {R"(0{"pingInterval":null})", 0},
  };
  for (const Case& c : cases) {
    const SailsFrame frame = ParseSailsFrame(c.text);
    ASSERT_EQ(frame.kind, SailsFrameKind::kOpen) << c.text;
    EXPECT_EQ(OpenPacketPingInterval(frame.json), c.interval) << c.text;
  }
}

// Each element is judged alone and order is kept. A status from 200 to 299 counts, as number or
// text, if the body is an object: 299 with 300 leaves only "a".
TEST(SailsFrameTest, AcknowledgementsThatCount) {
  struct Case {
    std::string text;
    std::vector<std::string> bodies;  // each body's "n"
  } cases[] = {
      {R"(430[{"statusCode":200,"body":{"n":"a"}},{"statusCode":201,"body":{"n":"b"}}])", {"a", "b"}},
      {R"(430[{"statusCode":299,"body":{"n":"a"}},{"statusCode":300,"body":{"n":"b"}}])", {"a"}},
      {R"(430[{"statusCode":199,"body":{"n":"a"}},{"statusCode":"204","body":{"n":"b"}}])", {"b"}},
      {R"(430[{"statusCode":200,"body":"text"},{"body":{"n":"b"}}])", {}},
      {R"(430[7,null,{"statusCode":250,"body":{"n":"c"}}])", {"c"}},
      {R"(430[{"statusCode":-250,"body":{"n":"a"}}])", {}},
      {R"(430[])", {}},
  };
  for (const Case& c : cases) {
    const SailsFrame frame = ParseSailsFrame(c.text);
    ASSERT_EQ(frame.kind, SailsFrameKind::kAck) << c.text;
    std::vector<std::string> got;
    // rapidjson asserts on a missing member, so a row whose body counts must hold a string "n".
    for (const rapidjson::Value* body : SuccessfulAckBodies(frame.json)) got.push_back((*body)["n"].GetString());
    EXPECT_EQ(got, c.bodies) << c.text;
  }
}

// Names match whole, so "passwordHint" is kept. A matching member loses its entire value, even an
// object like "info". Text that does not parse is replaced by its length alone.
TEST(SailsFrameTest, SecretsAreMaskedAtAnyDepth) {
  const std::vector<std::string> names = {"nPass", "password", "info"};
  struct Case {
    std::string json;
    std::string masked;
  } cases[] = {
      {R"({"uuid":"u","nPass":"s3cret"})", R"({"uuid":"u","nPass":"***"})"},
      {R"({"param":{"list":[{"password":"p"}],"info":{"x":1}}})",
       R"({"param":{"list":[{"password":"***"}],"info":"***"}})"},
      {R"({"passwordHint":"kept"})", R"({"passwordHint":"kept"})"},
      {"not json nPass=s3cret", "(unparsed, 21 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskJsonMembers(c.json, names), c.masked) << c.json;
}

}  // namespace
