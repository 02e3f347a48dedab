// The command line the fake peers' programs share: numbers read whole and
// bounded, and a wrong command line ends the program at once with status 2
// and its reason, never with a server listening somewhere unasked.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "testkit/peer/PeerProgram.h"
#include "tests/support/TestSupport.h"

namespace velo::test {
namespace {

TEST(PeerProgram, NumbersAreReadWholeAndBounded) {
  struct Case {
    std::string text;
    unsigned long most;
    bool read;
    unsigned long number;
  };
  const std::vector<Case> cases = {
      {"0", 65535, true, 0},          {"5033", 65535, true, 5033},  {"65535", 65535, true, 65535},
      {"65536", 65535, false, 0},     {"70000", 65535, false, 0},   {"-1", 65535, false, 0},
      {"+1", 65535, false, 0},        {"", 65535, false, 0},        {" 1", 65535, false, 0},
      {"1 ", 65535, false, 0},        {"12x", 65535, false, 0},     {"0x10", 65535, false, 0},
      {"2147483647", INT_MAX, true, 2147483647}, {"2147483648", INT_MAX, false, 0},
      {"99999999999999999999", ULONG_MAX, false, 0},
  };
  for (const Case& c : cases) {
    unsigned long number = 7;
    EXPECT_EQ(velo::testkit::ParseWholeNumber(c.text, c.most, number), c.read) << '"' << c.text << '"';
    EXPECT_EQ(number, c.read ? c.number : 7ul) << '"' << c.text << '"';
  }
}

// Bounded by timeout(1): a program that took a wrong line and served would
// be ended there (status 124) instead of holding the test.
TEST(PeerProgram, AWrongCommandLineEndsTheProgramWithItsReason) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"fake_igd", {"--port"}, "fake_igd: --port needs a value"},
      {"fake_igd", {"--port", "70000"}, "fake_igd: --port takes a whole number up to 65535, not \"70000\""},
      {"fake_igd", {"--grant-port", "-1"}, "fake_igd: --grant-port takes a whole number up to 65535"},
      {"fake_igd", {"--fail", "DeletePortMapping"}, "fake_igd: --fail takes ACTION=CODE"},
      {"fake_igd", {"--fail", "DeletePortMapping=x"}, "fake_igd: --fail takes ACTION=CODE"},
      {"fake_igd", {"--bogus", "1"}, "fake_igd: unknown argument --bogus"},
      {"fake_ecm_server", {"--port", "x", "--store", "/nonexistent"}, "fake_ecm_server: --port takes a whole number"},
      {"fake_ecm_server", {}, "fake_ecm_server: --store DIR is required"},
      {"fake_ecm_server", {"--integer-ids", "--log"}, "fake_ecm_server: --log needs a value"},
      {"fake_mft_server", {"--delay-min", "5ms"}, "fake_mft_server: --delay-min takes a whole number"},
      {"fake_mft_server", {"--tls", "--what"}, "fake_mft_server: unknown argument --what"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"10", (BinDir() / c.program).string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = RunProcess("/usr/bin/timeout", args);
    EXPECT_EQ(result.exitCode, 2) << c.message << "\n" << result.output;
    EXPECT_EQ(result.output.rfind(c.message, 0), 0u) << result.output;
  }
}

}  // namespace
}  // namespace velo::test
