// The fake UPnP gateway as a real UPnP client sees it: miniupnpc reads its
// description from the URL and sends its SOAP actions; the calls are kept
// and logged, faults answered as UPnP errors. The program form prints its
// URL and ends on SIGTERM.
#include <gtest/gtest.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testkit/igd/FakeIgd.h"
#include "tests/testkit/ChildProgram.h"
#include "tests/testkit/FakeServerTestSupport.h"

namespace velo::test {
namespace {

using velo::testkit::FakeIgd;
using velo::testkit::FakeIgdOptions;

// The gateway's service as miniupnpc takes it from the description URL.
class Gateway {
 public:
  // The library call returns 0 when it can't read the description or finds no gateway in it. It
  // also writes this machine's own address into lan, which it requires but the tests have no use
  // for.
  explicit Gateway(const std::string& url) {
    char lan[64] = {};
    found_ = UPNP_GetIGDFromUrl(url.c_str(), &urls_, &data_, lan, sizeof lan) != 0;
  }
  // The strings in urls_ are allocated by miniupnpc when the lookup succeeds, so they are released
  // here under the same condition.
  ~Gateway() {
    if (found_) FreeUPNPUrls(&urls_);
  }
  bool found() const { return found_; }
  // Null until the lookup has succeeded, since urls_ starts zeroed. That is why the tests assert
  // found() before they send an action.
  const char* control() const { return urls_.controlURL; }
  const char* service() const { return data_.first.servicetype; }

  // Asks for the same number as external and internal port. The gateway may grant another external
  // port, so the answer goes to granted, which becomes empty when the call writes no port.
  int Add(const char* port, const char* client, std::string* granted, const char* lease = "0") {
    char reserved[8] = {};
    // The null remote host is sent as an empty NewRemoteHost, meaning any host; the argument check
    // in the first test relies on that.
    const int r = UPNP_AddAnyPortMapping(control(), service(), port, port, client, "VELOTRA NX", "TCP", nullptr,
                                         lease, reserved);
    *granted = reserved;
    // miniupnpc passes a UPnP error code on as a positive number and reports its own failures as
    // negative ones, so the tests can compare this value with the code the gateway sent.
    return r;
  }
  int Entry(const char* port, std::string* client = nullptr) {
    // The library takes no sizes for these buffers and writes up to its own limits, so they must
    // not be made smaller without checking those limits.
    char intClient[40] = {}, intPort[8] = {}, desc[80] = {}, enabled[4] = {}, lease[16] = {};
    const int r = UPNP_GetSpecificPortMappingEntry(control(), service(), port, "TCP", nullptr, intClient, intPort,
                                                   desc, enabled, lease);
    if (client != nullptr) *client = intClient;
    return r;
  }
  int Delete(const char* port) { return UPNP_DeletePortMapping(control(), service(), port, "TCP", nullptr); }

 private:
  // Zeroed at the start so that control() is defined even after a failed lookup.
  UPNPUrls urls_{};
  IGDdatas data_{};
  bool found_ = false;
};

class FakeIgdTest : public ::testing::Test {
 protected:
  // Any logPath the caller set is replaced, so the log lands in the test's own directory. Options
  // must be complete before this call, which builds and starts the server from them.
  void Start(FakeIgdOptions options = {}) {
    options.logPath = dir_.path() / "igd.log";
    igd_ = std::make_unique<FakeIgd>(options);
    igd_->Start();
  }
  // Declared before igd_ and therefore destroyed after it: the server is gone before the directory
  // its log is in.
  TempDir dir_;
  std::unique_ptr<FakeIgd> igd_;
};

TEST_F(FakeIgdTest, MapsConfirmsAndDeletesAPortAsTheClientAsks) {
  Start();
  Gateway gateway(igd_->DescriptionUrl());
  ASSERT_TRUE(gateway.found());
  // Version 2 matters, because AddAnyPortMapping belongs to WANIPConnection:2 and is absent from
  // version 1.
  EXPECT_STREQ(gateway.service(), "urn:schemas-upnp-org:service:WANIPConnection:2");

  char address[40] = {};
  ASSERT_EQ(UPNP_GetExternalIPAddress(gateway.control(), gateway.service(), address), UPNPCOMMAND_SUCCESS);
  // No externalIp was set, so this is the fake's default address.
  EXPECT_STREQ(address, "203.0.113.7");

  std::string granted, client;
  ASSERT_EQ(gateway.Add("5033", "10.0.0.2", &granted), UPNPCOMMAND_SUCCESS);
  EXPECT_EQ(granted, "5033");
  ASSERT_EQ(gateway.Entry("5033", &client), UPNPCOMMAND_SUCCESS);
  EXPECT_EQ(client, "10.0.0.2");
  EXPECT_EQ(gateway.Entry("5034"), 714) << "no such mapping";
  // Another client asking for a held port gets the next free one.
  ASSERT_EQ(gateway.Add("5033", "10.0.0.3", &granted), UPNPCOMMAND_SUCCESS);
  EXPECT_EQ(granted, "5034");
  EXPECT_EQ(gateway.Delete("5033"), UPNPCOMMAND_SUCCESS);
  EXPECT_EQ(gateway.Delete("5033"), 714) << "deleted already";
  // Mappings are keyed by external port and protocol. Deleting 5033 must leave the second client's
  // entry, which was moved to 5034.
  EXPECT_EQ(igd_->Mappings().count("5034/TCP"), 1u);

  const auto adds = igd_->Calls("AddAnyPortMapping");
  ASSERT_EQ(adds.size(), 2u);
  // A vector of pairs, so the order of the arguments is checked along with their values.
  // NewEnabled is added by the library; the lease of 0 is the default in Add.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"NewRemoteHost", ""},           {"NewExternalPort", "5033"},
      {"NewProtocol", "TCP"},          {"NewInternalPort", "5033"},
      {"NewInternalClient", "10.0.0.2"}, {"NewEnabled", "1"},
      {"NewPortMappingDescription", "VELOTRA NX"}, {"NewLeaseDuration", "0"}};
  EXPECT_EQ(adds[0].arguments, expected);
  // The last delete is the repeated one; the first had succeeded.
  EXPECT_EQ(igd_->Calls("DeletePortMapping").back().error, 714);
  // The log holds every call, a line each, in order.
  const std::string log = ReadFile(dir_.path() / "igd.log");
  // Seven actions were sent: one address query, two adds, two lookups and two deletes. Failed ones
  // count too.
  EXPECT_EQ(Occurrences(log, "\n"), igd_->Calls().size());
  EXPECT_NE(log.find(R"({"action":"AddAnyPortMapping","arguments":{"NewRemoteHost":"","NewExternalPort":"5033",)"
                     R"("NewProtocol":"TCP","NewInternalPort":"5033","NewInternalClient":"10.0.0.2","NewEnabled":"1",)"
                     R"("NewPortMappingDescription":"VELOTRA NX","NewLeaseDuration":"0"},"error":0})"),
            std::string::npos)
      << log;
}

TEST_F(FakeIgdTest, GrantsTheScriptedPortAndAnswersScriptedAndMalformedCallsWithUpnpErrors) {
  FakeIgdOptions options;
  options.grantedPort = 40123;
  options.externalIp = "198.51.100.20";
  Start(options);
  Gateway gateway(igd_->DescriptionUrl());
  ASSERT_TRUE(gateway.found());
  std::string granted;
  ASSERT_EQ(gateway.Add("5033", "10.0.0.2", &granted), UPNPCOMMAND_SUCCESS);
  EXPECT_EQ(granted, "40123");
  EXPECT_EQ(gateway.Entry("40123"), UPNPCOMMAND_SUCCESS);
  // The mapping is stored under the granted port, so the port asked for stays unknown.
  EXPECT_EQ(gateway.Entry("5033"), 714);

  // The calls are wrapped in functions so that they run in the loop below, one by one, with the
  // label of the failing case at hand.
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  };
  igd_->FailAction("GetExternalIPAddress", 501);
  char address[40] = {};
  const std::vector<Case> cases = {
      {"scripted failure", [&] { return UPNP_GetExternalIPAddress(gateway.control(), gateway.service(), address); },
       501},
      {"port that is no number", [&] { return gateway.Add("50x", "10.0.0.2", &granted); }, 402},
      {"lease that is no number", [&] { return gateway.Add("5040", "10.0.0.2", &granted, "-1"); }, 402},
      {"action the service lacks",
       [&] {
         char status[64] = {}, error[64] = {};
         unsigned int uptime = 0;
         return UPNP_GetStatusInfo(gateway.control(), gateway.service(), status, &uptime, error);
       },
       401},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.error) << c.what;
  // Error 0 lifts the scripted failure, and the same query then has to deliver the configured
  // address.
  igd_->FailAction("GetExternalIPAddress", 0);
  EXPECT_EQ(UPNP_GetExternalIPAddress(gateway.control(), gateway.service(), address), UPNPCOMMAND_SUCCESS);
  EXPECT_STREQ(address, "198.51.100.20");
  EXPECT_EQ(igd_->Calls("GetStatusInfo").size(), 1u) << "an unknown action is logged too";
}

TEST(FakeIgdProgram, PrintsItsUrlServesAndEndsOnSigterm) {
  TempDir dir;
  ChildProgram program(BinDir() / "fake_igd",
                       {"--log", (dir.path() / "igd.log").string(), "--grant-port", "6100", "--fail",
                        "GetSpecificPortMappingEntry=606"});
  // The first line gets the longer wait because it includes the program's start.
  const std::string first = program.ReadLine(std::chrono::seconds(30));
  // Must hold before going on: substr(5) below cuts off exactly this prefix, so "port 4000" gives
  // "4000".
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  const std::string url = program.ReadLine(std::chrono::seconds(5));
  ASSERT_EQ(url, "url http://127.0.0.1:" + first.substr(5) + "/rootDesc.xml");
  Gateway gateway(url.substr(4));
  ASSERT_TRUE(gateway.found());
  std::string granted;
  ASSERT_EQ(gateway.Add("5033", "10.0.0.2", &granted), UPNPCOMMAND_SUCCESS);
  EXPECT_EQ(granted, "6100");
  // The mapping exists, but the failure given on the command line takes precedence over the
  // lookup.
  EXPECT_EQ(gateway.Entry("6100"), 606);
  EXPECT_EQ(program.Terminate(), 0);
  const std::string log = ReadFile(dir.path() / "igd.log");
  // NewReservedPort is the output argument of AddAnyPortMapping, so it would show up only if
  // answers were written to the log.
  EXPECT_EQ(log.find("NewReservedPort"), std::string::npos) << "answers are not logged";
  EXPECT_NE(log.find(R"({"action":"GetSpecificPortMappingEntry","arguments":{"NewRemoteHost":"",)"
                     R"("NewExternalPort":"6100","NewProtocol":"TCP"},"error":606})"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace velo::test
