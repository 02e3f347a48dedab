#include "service/FireWallHelper.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/FirewallStore.h"
#include "tests/support/TestSupport.h"

namespace {

using velo::platform::FirewallRule;
using velo::platform::FirewallState;
using velo::platform::FirewallStore;
using velo::test::ReadFile;
using velo::test::ScopedVeloRoot;

const std::wstring kService = L"VELOTRA NX Service";
const std::wstring kTray = L"VELOTRA NX Transfer";
const std::wstring kServicePath = L"/opt/velotra/bin/velosvc";
const std::wstring kTrayPath = L"/var/lib/velotra/data/velotray.exe";
const std::vector<std::uint16_t> kPorts = {31124, 8080};

// What the start-up does for one program, in its order; false when any step
// failed (the start-up would log it and go on).
bool RegisterLikeStartUp(CFireWallHelper& helper, const std::wstring& name,
                         const std::wstring& path, const std::vector<std::uint16_t>& ports) {
  bool ok = true;
  if (!helper.IsAppAuthorized(path)) ok = helper.RegisterFireWallAppls(name, path) && ok;
  return helper.RegisterRuleAppls(name, path, ports) && ok;
}

bool RegisterBoth(const std::vector<std::uint16_t>& ports = kPorts) {
  CFireWallHelper helper;
  if (!helper.Initialize() || !helper.IsFirewallEnabled()) return false;
  const bool service = RegisterLikeStartUp(helper, kService, kServicePath, ports);
  const bool tray = RegisterLikeStartUp(helper, kTray, kTrayPath, ports);
  return service && tray;
}

FirewallState Stored() {
  FirewallState state;
  EXPECT_TRUE(FirewallStore::Load(state));
  return state;
}

std::vector<FirewallRule> RulesOf(const FirewallState& state, const std::wstring& name) {
  std::vector<FirewallRule> rules;
  for (const auto& rule : state.rules)
    if (rule.name == name) rules.push_back(rule);
  return rules;
}

// An enabled inbound allow rule for any protocol and all ports, as an older
// version or an administrator may have left it.
FirewallRule OpenInboundRule(const std::wstring& name, const std::wstring& path) {
  FirewallRule rule;
  rule.name = name;
  rule.applicationName = path;
  rule.direction = velo::platform::NET_FW_RULE_DIR_IN;
  rule.action = velo::platform::NET_FW_ACTION_ALLOW;
  rule.enabled = true;
  return rule;
}

void EditStore(const std::function<void(FirewallState&)>& edit) {
  ASSERT_TRUE(FirewallStore::Update([&](FirewallState& state, bool& changed) {
    edit(state);
    changed = true;
    return true;
  }));
}

TEST(FireWallHelperTest, LocalPortsAreFormattedAsTheRuleHoldsThem) {
  const struct {
    std::vector<std::uint16_t> ports;
    std::wstring text;
  } cases[] = {
      {{}, L""},
      {{0}, L""},
      {{31124}, L"31124"},
      {{31124, 8080, 8080, 0, 65535, 1}, L"1,8080,31124,65535"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatFirewallLocalPorts(c.ports), c.text) << ::testing::PrintToString(c.ports);
  EXPECT_EQ(DefaultAgentLocalPorts(), std::vector<std::uint16_t>{31124});
}

TEST(FireWallHelperTest, StartUpRegistersBothProgramsWithTheExpectedEntries) {
  ScopedVeloRoot root;
  ASSERT_TRUE(RegisterBoth());
  const FirewallState state = Stored();

  ASSERT_EQ(state.authorizedApplications.size(), 2u);
  EXPECT_EQ(state.authorizedApplications[0].name, kService);
  EXPECT_EQ(state.authorizedApplications[0].processImageFileName, kServicePath);
  EXPECT_TRUE(state.authorizedApplications[0].enabled);
  EXPECT_EQ(state.authorizedApplications[1].name, kTray);
  EXPECT_EQ(state.authorizedApplications[1].processImageFileName, kTrayPath);

  for (const auto& [name, path] : {std::pair{kService, kServicePath}, std::pair{kTray, kTrayPath}}) {
    const std::vector<FirewallRule> rules = RulesOf(state, name);
    ASSERT_EQ(rules.size(), 2u);
    const FirewallRule& in = rules[0];
    EXPECT_EQ(in.description, L"Allow inbound network traffic from " + name);
    EXPECT_EQ(in.applicationName, path);
    EXPECT_EQ(in.direction, velo::platform::NET_FW_RULE_DIR_IN);
    EXPECT_EQ(in.profiles, velo::platform::kDefaultCurrentProfileTypes);
    EXPECT_EQ(in.action, velo::platform::NET_FW_ACTION_ALLOW);
    EXPECT_TRUE(in.enabled);
    EXPECT_EQ(in.protocol, velo::platform::NET_FW_IP_PROTOCOL_TCP);
    EXPECT_EQ(in.localPorts, L"8080,31124");
    const FirewallRule& out = rules[1];
    EXPECT_EQ(out.description, L"Allow outbound network traffic from " + name);
    EXPECT_EQ(out.applicationName, path);
    EXPECT_EQ(out.direction, velo::platform::NET_FW_RULE_DIR_OUT);
    EXPECT_EQ(out.action, velo::platform::NET_FW_ACTION_ALLOW);
    EXPECT_TRUE(out.enabled);
    EXPECT_EQ(out.protocol, velo::platform::NET_FW_IP_PROTOCOL_ANY);
    EXPECT_EQ(out.localPorts, L"*");
  }
}

TEST(FireWallHelperTest, SecondStartAddsNothing) {
  ScopedVeloRoot root;
  ASSERT_TRUE(RegisterBoth());
  const std::string first = ReadFile(root.path() / "firewall" / "policy.json");
  CFireWallHelper helper;
  ASSERT_TRUE(helper.Initialize());
  EXPECT_TRUE(helper.IsAppAuthorized(kServicePath));
  EXPECT_TRUE(helper.IsAppAuthorized(kTrayPath));
  ASSERT_TRUE(RegisterBoth());
  EXPECT_EQ(ReadFile(root.path() / "firewall" / "policy.json"), first);
}

TEST(FireWallHelperTest, ConcurrentStartsInSeveralProcessesRegisterOnce) {
  ScopedVeloRoot root;
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(RegisterBoth() ? 0 : 1);
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const FirewallState state = Stored();
  EXPECT_EQ(state.authorizedApplications.size(), 2u);
  EXPECT_EQ(state.rules.size(), 4u);
}

TEST(FireWallHelperTest, DisabledFirewallIsReported) {
  ScopedVeloRoot root;
  EditStore([](FirewallState& state) { state.firewallEnabled = false; });
  CFireWallHelper helper;
  ASSERT_TRUE(helper.Initialize());
  EXPECT_FALSE(helper.IsFirewallEnabled());
  EXPECT_FALSE(RegisterBoth());
  EXPECT_TRUE(Stored().rules.empty());
}

TEST(FireWallHelperTest, UnreadableStoreRegistersNothing) {
  ScopedVeloRoot root;
  std::filesystem::create_directories(root.path() / "firewall");
  velo::test::WriteFile(root.path() / "firewall" / "policy.json", "{not json");
  CFireWallHelper helper;
  EXPECT_FALSE(helper.Initialize());
  EXPECT_FALSE(helper.IsFirewallEnabled());
  EXPECT_FALSE(helper.IsAppAuthorized(kServicePath));
  EXPECT_FALSE(helper.RegisterFireWallAppls(kService, kServicePath));
  EXPECT_FALSE(helper.RegisterRuleAppls(kService, kServicePath, kPorts));
  EXPECT_EQ(ReadFile(root.path() / "firewall" / "policy.json"), "{not json");
}

TEST(FireWallHelperTest, DisabledAuthorisationIsNotAuthorisedAndIsReplaced) {
  ScopedVeloRoot root;
  EditStore([](FirewallState& state) {
    velo::platform::FirewallAuthorizedApp app;
    app.name = L"old";
    app.processImageFileName = kServicePath;
    app.enabled = false;
    state.AddAuthorizedApplication(app);
  });
  CFireWallHelper helper;
  ASSERT_TRUE(helper.Initialize());
  EXPECT_FALSE(helper.IsAppAuthorized(kServicePath));
  EXPECT_FALSE(helper.IsAppAuthorized(L""));
  ASSERT_TRUE(RegisterLikeStartUp(helper, kService, kServicePath, kPorts));
  const FirewallState state = Stored();
  ASSERT_EQ(state.authorizedApplications.size(), 1u);
  EXPECT_EQ(state.authorizedApplications[0].name, kService);
  EXPECT_TRUE(state.authorizedApplications[0].enabled);
}

TEST(FireWallHelperTest, RulesThatDoNotCountGetAnAllowRuleBeside) {
  const struct {
    const char* what;
    std::function<void(FirewallRule&)> spoil;
  } cases[] = {
      {"disabled", [](FirewallRule& r) { r.enabled = false; }},
      {"blocking", [](FirewallRule& r) { r.action = velo::platform::NET_FW_ACTION_BLOCK; }},
      {"name in other case", [](FirewallRule& r) { r.name = L"velotra nx service"; }},
      {"other program", [](FirewallRule& r) { r.applicationName = L"/opt/velotra/bin/VELOSVC"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedVeloRoot root;
    {
      CFireWallHelper helper;
      ASSERT_TRUE(helper.Initialize());
      ASSERT_TRUE(helper.RegisterRuleAppls(kService, kServicePath, kPorts));
    }
    EditStore([&](FirewallState& state) {
      for (auto& rule : state.rules) c.spoil(rule);
    });
    CFireWallHelper helper;
    ASSERT_TRUE(helper.Initialize());
    ASSERT_TRUE(helper.RegisterRuleAppls(kService, kServicePath, kPorts));
    const FirewallState state = Stored();
    ASSERT_EQ(state.rules.size(), 4u);
    const std::vector<FirewallRule> fresh = RulesOf(state, kService);
    ASSERT_GE(fresh.size(), 2u);
    const FirewallRule& in = fresh[fresh.size() - 2];
    const FirewallRule& out = fresh[fresh.size() - 1];
    EXPECT_TRUE(in.enabled && out.enabled);
    EXPECT_EQ(in.applicationName, kServicePath);
    EXPECT_EQ(in.direction, velo::platform::NET_FW_RULE_DIR_IN);
    EXPECT_EQ(out.direction, velo::platform::NET_FW_RULE_DIR_OUT);
  }
}

TEST(FireWallHelperTest, SamePathUnderAnotherNameGetsItsOwnPair) {
  ScopedVeloRoot root;
  CFireWallHelper helper;
  ASSERT_TRUE(helper.Initialize());
  ASSERT_TRUE(helper.RegisterRuleAppls(kService, kServicePath, kPorts));
  ASSERT_TRUE(helper.RegisterRuleAppls(L"Another", kServicePath, kPorts));
  const FirewallState state = Stored();
  EXPECT_EQ(RulesOf(state, kService).size(), 2u);
  EXPECT_EQ(RulesOf(state, L"Another").size(), 2u);
}

TEST(FireWallHelperTest, ChangedPortsMoveTheInboundRule) {
  ScopedVeloRoot root;
  ASSERT_TRUE(RegisterBoth({31124, 8080}));
  ASSERT_TRUE(RegisterBoth({31124, 9090}));
  const FirewallState state = Stored();
  ASSERT_EQ(state.rules.size(), 4u);
  for (const auto& rule : state.rules) {
    if (rule.direction != velo::platform::NET_FW_RULE_DIR_IN) continue;
    EXPECT_EQ(rule.protocol, velo::platform::NET_FW_IP_PROTOCOL_TCP);
    EXPECT_EQ(rule.localPorts, L"9090,31124");
  }
}

TEST(FireWallHelperTest, AnyProtocolInboundRuleIsNarrowed) {
  ScopedVeloRoot root;
  EditStore([](FirewallState& state) { state.AddRule(OpenInboundRule(kService, kServicePath)); });
  CFireWallHelper helper;
  ASSERT_TRUE(helper.Initialize());
  ASSERT_TRUE(helper.RegisterRuleAppls(kService, kServicePath, {31124}));
  const FirewallState state = Stored();
  ASSERT_EQ(state.rules.size(), 2u);
  EXPECT_EQ(state.rules[0].protocol, velo::platform::NET_FW_IP_PROTOCOL_TCP);
  EXPECT_EQ(state.rules[0].localPorts, L"31124");
}

TEST(FireWallHelperTest, InvalidArgumentsAddNothing) {
  ScopedVeloRoot root;
  CFireWallHelper uninitialised;
  EXPECT_FALSE(uninitialised.RegisterFireWallAppls(kService, kServicePath));
  EXPECT_FALSE(uninitialised.AddRule(kService, kServicePath, true, kPorts));

  CFireWallHelper helper;
  ASSERT_TRUE(helper.Initialize());
  EXPECT_FALSE(helper.RegisterFireWallAppls(L"", kServicePath));
  EXPECT_FALSE(helper.RegisterFireWallAppls(kService, L""));
  EXPECT_FALSE(helper.AddRule(L"", kServicePath, false, kPorts));
  EXPECT_FALSE(helper.AddRule(kService, L"", false, kPorts));
  EXPECT_FALSE(helper.AddRule(kService, kServicePath, true, {}));
  EXPECT_TRUE(Stored().rules.empty());
  EXPECT_TRUE(Stored().authorizedApplications.empty());

  // Without a usable port only the outbound rule is made, and that is all
  // that is wanted.
  EXPECT_TRUE(helper.RegisterRuleAppls(kService, kServicePath, {0}));
  const FirewallState state = Stored();
  ASSERT_EQ(state.rules.size(), 1u);
  EXPECT_EQ(state.rules[0].direction, velo::platform::NET_FW_RULE_DIR_OUT);
}

// A program with no known port of its own (the tray program before it has
// reported one) keeps no enabled inbound rule: one left over, open on all
// ports or on the agent's, is disabled.
TEST(FireWallHelperTest, NoKnownPortDisablesALeftOverInboundRule) {
  ScopedVeloRoot root;
  EditStore([](FirewallState& state) {
    FirewallRule rule = OpenInboundRule(kTray, kTrayPath);
    rule.protocol = velo::platform::NET_FW_IP_PROTOCOL_TCP;
    rule.localPorts = L"5033,5543,31124";
    state.AddRule(rule);
  });
  CFireWallHelper helper;
  ASSERT_TRUE(helper.Initialize());
  EXPECT_TRUE(helper.RegisterRuleAppls(kTray, kTrayPath, {}));
  FirewallState state = Stored();
  ASSERT_EQ(state.rules.size(), 2u);
  EXPECT_FALSE(state.rules[0].enabled);
  EXPECT_EQ(state.rules[1].direction, velo::platform::NET_FW_RULE_DIR_OUT);

  // Once the tray's own port is known, its inbound rule names only that.
  EXPECT_TRUE(helper.RegisterRuleAppls(kTray, kTrayPath, {40123}));
  state = Stored();
  ASSERT_EQ(state.rules.size(), 3u);
  EXPECT_TRUE(state.rules[2].enabled);
  EXPECT_EQ(state.rules[2].localPorts, L"40123");
}

TEST(FireWallHelperTest, AddRuleUsesTheCurrentProfileTypes) {
  ScopedVeloRoot root;
  EditStore([](FirewallState& state) { state.currentProfileTypes = velo::platform::NET_FW_PROFILE2_PUBLIC; });
  CFireWallHelper helper;
  ASSERT_TRUE(helper.Initialize());
  ASSERT_TRUE(helper.AddRule(kTray, kTrayPath, true, {31124}));
  ASSERT_TRUE(helper.AddRule(kTray, kTrayPath, true, {31124}));  // AddRule alone does not look
  const FirewallState state = Stored();
  ASSERT_EQ(state.rules.size(), 2u);
  EXPECT_EQ(state.rules[0].profiles, velo::platform::NET_FW_PROFILE2_PUBLIC);
}

}  // namespace
