// The watchdog's reading of netstat text and server.conf: lines cut by their
// colons and blanks, the watched ports, and which owners they give.
#include "watchdog/NetstatPort.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "watchdog/VelomgrJson.h"

namespace {

// These tests feed fixed netstat text and server.conf content to the watchdog's parsers and
// compare the exact strings that come out. The path they follow is header cut, lines sorted by
// local port, then the owners of the watched ports; the watched set is the built-in ports plus
// what server.conf adds. Ports and process ids stay text all the way, so matching is plain string
// equality without trimming or number conversion. The last test covers the conversion of JSON
// values to text.
struct LineRow {
  const char* line;
  const char* localAddress;
  const char* localPort;
  const char* foreignAddress;
  const char* foreignPort;
  bool tcp;
  const char* processId;
};

TEST(ParseNetstatLine, CutsEveryLineByItsColonsAndBlanks) {
  const LineRow rows[] = {
      {"  TCP    0.0.0.0:5033           0.0.0.0:0              LISTENING       1234", "0.0.0.0", "5033", "0.0.0.0",
       "0", true, "1234"},
      {"  UDP    0.0.0.0:4044           *:*                                    880", "0.0.0.0", "4044", "*", "*",
       false, "880"},
      {"  TCP    127.0.0.1:50123        127.0.0.1:5033         ESTABLISHED     77", "127.0.0.1", "50123",
       "127.0.0.1", "5033", true, "77"},
      // The first colon lies inside the brackets: no watched port matches.
      {"  TCP    [::]:5033              [::]:0                 LISTENING       1234", "[", ":]:5033", "[::]", "0",
       true, "1234"},
      // A blank at the end leaves an empty owner.
      {"  TCP    0.0.0.0:5033           0.0.0.0:0              LISTENING       1234 ", "0.0.0.0", "5033",
       "0.0.0.0", "0", true, ""},
      // Without a colon or a blank every field takes what is there.
      {"TCP", "TCP", "TCP", "TCP", "TCP", true, "TCP"},
      {"Active Connections", "Connections", "Active", "Connections", "Active", false, "Connections"},
      {"", "", "", "", "", false, ""},
      {"UDP 1.2.3.4:", "1.2.3.4", "", "1.2.3.4", "", false, "1.2.3.4:"},
  };
  for (const LineRow& row : rows) {
    CNetstatPort port;
    // Even an empty or meaningless line is accepted, so a true result says nothing about whether
    // the fields make sense.
    EXPECT_TRUE(ParseNetstatLine(port, row.line)) << "[" << row.line << "]";
    EXPECT_EQ(port.localAddress, row.localAddress) << "[" << row.line << "]";
    EXPECT_EQ(port.localPort, row.localPort) << "[" << row.line << "]";
    EXPECT_EQ(port.foreignAddress, row.foreignAddress) << "[" << row.line << "]";
    EXPECT_EQ(port.foreignPort, row.foreignPort) << "[" << row.line << "]";
    EXPECT_EQ(port.tcp, row.tcp) << "[" << row.line << "]";
    EXPECT_EQ(port.processId, row.processId) << "[" << row.line << "]";
  }
}

TEST(SkipNetstatHeader, CutsBeforeTheFirstTcp) {
  NetstatResult result;
  result.text =
      "\nActive Connections\n\n  Proto  Local Address          Foreign Address        State           PID\n"
      "  TCP    0.0.0.0:5033           0.0.0.0:0              LISTENING       1234\n";
  // The cut falls on the T of the first TCP, so that line loses its leading blanks while later
  // lines keep theirs.
  EXPECT_TRUE(SkipNetstatHeader(result));
  EXPECT_EQ(result.text, "TCP    0.0.0.0:5033           0.0.0.0:0              LISTENING       1234\n");

  // Empty, shorter than the word, and UDP lines only: without a TCP the call fails and leaves the
  // text as it was.
  for (const char* text : {"", "TC", "  UDP    0.0.0.0:4044           *:*                                    880\n"}) {
    NetstatResult none;
    none.text = text;
    EXPECT_FALSE(SkipNetstatHeader(none)) << text;
    EXPECT_EQ(none.text, text);
    EXPECT_TRUE(none.portMap.empty());
  }
}

// Runs the two steps in the order they need. If no TCP is found nothing is parsed, and the result
// comes back with an empty portMap.
NetstatResult Parsed(const std::string& text) {
  NetstatResult result;
  result.text = text;
  if (SkipNetstatHeader(result)) ParseNetstatOutput(result);
  return result;
}

TEST(CollectPortOwnerPids, OwnersOfTheWatchedPortsOnly) {
  const NetstatResult result = Parsed(
      "\nActive Connections\n\n  Proto  Local Address          Foreign Address        State           PID\n"
      "  TCP    0.0.0.0:5033           0.0.0.0:0              LISTENING       1234\n"
      "  TCP    127.0.0.1:5033         127.0.0.1:50123        ESTABLISHED     1234\n"
      "  TCP    127.0.0.1:50123        127.0.0.1:5033         ESTABLISHED     77\n"
      "  TCP    0.0.0.0:4033           0.0.0.0:0              LISTENING       0\n"
      "\n\n"
      "  TCP    [::]:5033              [::]:0                 LISTENING       4321\n"
      "  TCP    0.0.0.0:5055           0.0.0.0:0              LISTENING       555\n"
      "  TCP    0.0.0.0:9999           0.0.0.0:0              LISTENING       999\n"
      "  UDP    0.0.0.0:5033           *:*                                    1234\n"
      "  UDP    0.0.0.0:4044           *:*                                    880\n"
      "  UDP    0.0.0.0:4045           *:*                                    damaged\n");
  // Lines by local port, in their order; empty lines are none.
  ASSERT_EQ(result.portMap.count("5033"), 1u);
  // Two TCP lines and one UDP line share local port 5033 and are kept in input order, so index 0
  // is TCP and index 2 is UDP.
  ASSERT_EQ(result.portMap.at("5033").size(), 3u);
  EXPECT_TRUE(result.portMap.at("5033")[0]->tcp);
  EXPECT_FALSE(result.portMap.at("5033")[2]->tcp);
  // The IPv6 listener is filed under the odd text left after its first colon, which is why 4321 is
  // not among the owners below.
  EXPECT_EQ(result.portMap.count(":]:5033"), 1u);

  // The built-in ports bring in three of the expected owners: 4033 gives "0", 4044 gives "880" and
  // 4045 gives "damaged". Ids are passed on as text and not checked to be numbers.
  PortSet ports = GetDefaultPorts();
  ports.insert("5033");
  ports.insert(" 5055s");
  // The holder of TCP and UDP 5033 is there once; 77 only talks to 5033;
  // the IPv6 listener and " 5055s" match nothing.
  EXPECT_EQ(CollectPortOwnerPids(result, ports), (OwnerIdSet{"0", "1234", "880", "damaged"}));
  EXPECT_TRUE(CollectPortOwnerPids(result, {}).empty());
}

TEST(GetDefaultPorts, TheTenBuiltInPorts) {
  // Compared as whole sets, so a missing port fails the test just as an extra one does.
  EXPECT_EQ(GetDefaultPorts(),
            (PortSet{"4033", "4044", "4045", "4046", "36039", "4523", "4524", "4525", "4526", "36523"}));
}

TEST(ReadServerConfPorts, PiecesOfListeningPortsAndSslPort) {
  struct Row {
    const char* text;  // nullptr: no server.conf at all
    std::vector<std::string> added;
  };
  // Lists are cut at commas only: "5033, 5055s" gives "5033" and " 5055s" with its blank, and
  // empty pieces are dropped. Numbers and booleans are taken by their text, so 5033.0 becomes
  // "5033". Arrays, objects, null, a root that is not an object and broken JSON add nothing.
  const Row rows[] = {
      {R"({"listening_ports":"5033, 5055s","ssl_port":"5543"})", {"5033", " 5055s", "5543"}},
      {R"({"listening_ports":"5033","ssl_port":5543})", {"5033", "5543"}},
      {R"({"listening_ports":",5033,,4044,","ssl_port":""})", {"5033"}},  // 4044 is a default already
      {R"({"listening_ports":true,"ssl_port":-7})", {"true", "-7"}},
      {R"({"listening_ports":5033.0,"ssl_port":18446744073709551615})", {"5033", "18446744073709551615"}},
      {R"({"listening_ports":["5033"],"ssl_port":{"p":"5543"}})", {}},
      {R"({"listening_ports":null})", {}},
      {R"({"websocket_server_port":31124})", {}},
      {R"(["5033"])", {}},
      {R"("5033")", {}},
      {R"({"listening_ports":"5033")", {}},
      {"", {}},
      {nullptr, {}},
  };
  for (const Row& row : rows) {
    // A new folder for each row, so the row without a file cannot find the server.conf of the row
    // before.
    velo::test::TempDir dir;
    if (row.text != nullptr) velo::test::WriteFile(dir / "server.conf", row.text);
    PortSet ports = GetDefaultPorts();
    // The call adds to the set it is given and removes nothing, so the defaults must still be
    // there afterwards.
    ReadServerConfPorts(ports, dir.path().string());
    PortSet expected = GetDefaultPorts();
    expected.insert(row.added.begin(), row.added.end());
    EXPECT_EQ(ports, expected) << (row.text ? row.text : "(no file)");
  }
  // No folder at all: nothing is looked for.
  PortSet ports;
  // Starting from an empty set also shows that the function does not put in the built-in ports
  // itself; the caller has to.
  ReadServerConfPorts(ports, "");
  EXPECT_TRUE(ports.empty());
}

TEST(VelomgrJsonValueToString, ScalarsHaveATextEverythingElseTheDefault) {
  struct Row {
    const char* json;
    const char* text;
  };
  // The large numbers are the edges of the integer types: 4294967296 is 2^32, 9223372036854775807
  // is 2^63 - 1 and 18446744073709551615 is 2^64 - 1. They must come out digit for digit, without
  // a detour through a double.
  const Row rows[] = {
      {R"("5033")", "5033"}, {R"("")", ""},           {"true", "true"},  {"false", "false"},
      {"0", "0"},            {"-12", "-12"},          {"4294967296", "4294967296"},
      {"9223372036854775807", "9223372036854775807"}, {"18446744073709551615", "18446744073709551615"},
      {"5543.0", "5543"},    {"0.1", "0.1"},          {"1e300", "1e+300"},
      {"null", "dflt"},      {"[1]", "dflt"},         {R"({"a":1})", "dflt"},
  };
  for (const Row& row : rows) {
    rapidjson::Document value;
    value.Parse(row.json);
    // Stops at a row that is not valid JSON, because its value would say nothing about the
    // conversion.
    ASSERT_FALSE(value.HasParseError()) << row.json;
    EXPECT_EQ(velomgr::JsonValueToString(value, "dflt"), row.text) << row.json;
  }
  // A string with a NUL inside keeps all of it.
  rapidjson::Document value;
  value.Parse(R"("50\u000033")");
  // The literal is split because "\033" would be read as one octal escape. The length 5 is given
  // because a string built from the pointer alone would end at the NUL and hold just "50".
  EXPECT_EQ(velomgr::JsonValueToString(value, ""), std::string("50\0" "33", 5));
}

}  // namespace
