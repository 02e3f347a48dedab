// host.conf across network changes, with real network namespaces: a start
// with only the loopback adapter, and a change of the adapter set between a
// write and a read. The configuration runs in hostconf_probe (testkit), started
// by `unshare -n` in a namespace of its own, where `ip` sets up veth
// adapters. Needs root (or the right to make namespaces); skipped otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using velo::test::ProcessResult;
using velo::test::ReadFile;
using velo::test::WriteFile;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs a shell script in a network namespace of its own that has only a
// loopback adapter until the script adds more. /sys is mounted again in a
// mount namespace of its own, so the adapters' addresses there are the
// namespace's (and the machine's mounts are untouched).
ProcessResult Script(const std::string& script) {
  return velo::test::RunProcess(
      "/usr/bin/unshare", {"-n", "-m", "--propagation", "private", "/bin/sh", "-ec",
                           "mount -t sysfs sysfs /sys; ip link set lo up; " + script});
}

class HostConfNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/unshare") || !fs::exists("/usr/sbin/ip") ||
        Script("ip link add t0 type veth peer name t1").exitCode != 0)
      GTEST_SKIP() << "network namespaces with veth adapters are not available here";
    data_ = velo::test::WriteAgentSettings(root_.path());
    probe_ = fs::canonical(velo::test::BinDir() / "hostconf_probe").string();
  }

  std::string Probe(const std::string& args) const { return "'" + probe_ + "' " + args; }

  // An adapter on its own subnet with a default route through it, so it is
  // the adapter on the gateway's subnet.
  static std::string Adapter(const std::string& name, const std::string& mac, const std::string& net) {
    return "ip link add " + name + " address " + mac + " type veth peer name " + name + "p; ip addr add " +
           net + ".2/24 dev " + name + "; ip link set " + name + " up; ip link set " + name +
           "p up; ip route add default via " + net + ".1; ";
  }

  fs::path HostConf() const { return data_ / "host.conf"; }

  velo::test::ScopedVeloRoot root_;
  fs::path data_;
  std::string probe_;
};

// Registered with the network up, then started with only loopback: the
// kept adapter address still opens host.conf, and nothing is rewritten.
TEST_F(HostConfNetwork, EncipheredHostConfSurvivesAStartWithoutNetwork) {
  ProcessResult r = Script(Adapter("e0", "02:aa:00:00:00:01", "10.71.0") + Probe("save enc-id"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_TRUE(Has(r.output, "uniqueId=[enc-id]")) << r.output;
  const std::string written = ReadFile(HostConf());

  r = Script(Probe("show"));
  EXPECT_TRUE(Has(r.output, "uniqueId=[enc-id]")) << r.output;
  EXPECT_TRUE(Has(r.output, "mac=[]")) << "really no adapter: " << r.output;
  EXPECT_EQ(ReadFile(HostConf()), written);

  // The network is back, on the same adapter.
  r = Script(Adapter("e0", "02:aa:00:00:00:01", "10.71.0") + Probe("show"));
  EXPECT_TRUE(Has(r.output, "uniqueId=[enc-id]")) << r.output;
  EXPECT_EQ(ReadFile(HostConf()), written);
}

// An old-form host.conf met by a first start without network (no address
// kept yet): it is read, left as it is (no key to rewrite it with) and read
// again, then rewritten enciphered, once the network is back.
TEST_F(HostConfNetwork, OldFormHostConfSurvivesAStartWithoutNetwork) {
  WriteFile(HostConf(), "https://dispatch.example/api|true\n");
  ProcessResult r = Script(Probe("show"));
  EXPECT_TRUE(Has(r.output, "host=[https://dispatch.example/api] uniqueId=[] useSsl=1 mac=[]")) << r.output;
  EXPECT_EQ(ReadFile(HostConf()), "https://dispatch.example/api|true\n") << "not rewritten without a key";
  EXPECT_FALSE(fs::exists(root_.path() / "config" / "keys" / "adapter.mac"));

  r = Script(Adapter("e0", "02:aa:00:00:00:02", "10.72.0") + Probe("show"));
  EXPECT_TRUE(Has(r.output, "host=[https://dispatch.example/api] uniqueId=[] useSsl=1")) << r.output;
  const std::string rewritten = ReadFile(HostConf());
  EXPECT_FALSE(Has(rewritten, "dispatch")) << "rewritten enciphered";
  EXPECT_EQ(ReadFile(root_.path() / "config" / "keys" / "adapter.mac"), "02:AA:00:00:00:02");

  // And still read with only loopback.
  r = Script(Probe("show"));
  EXPECT_TRUE(Has(r.output, "host=[https://dispatch.example/api] uniqueId=[] useSsl=1")) << r.output;
}

// Written on one adapter, read after that adapter is gone and another one
// (another MAC address, another subnet) carries the default route.
TEST_F(HostConfNetwork, HostConfWrittenOnOneAdapterIsReadAfterTheAdaptersChange) {
  const ProcessResult r = Script(Adapter("a0", "02:bb:00:00:00:01", "10.73.0") + Probe("save adapter-id") +
                                 "; ip link del a0; " + Adapter("b0", "02:cc:00:00:00:02", "10.74.0") +
                                 Probe("show"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "uniqueId=[adapter-id] useSsl=0 mac=[02:BB:00:00:00:01]")) << r.output;
  EXPECT_TRUE(Has(r.output, "uniqueId=[adapter-id] useSsl=0 mac=[02:CC:00:00:00:02]")) << r.output;
}

}  // namespace
