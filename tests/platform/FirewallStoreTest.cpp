/*
 * Checks the firewall state kept as JSON in firewall/policy.json below a root folder, and the
 * edits made to it. An edit goes through Update, whose callback changes the state, reports through
 * a flag whether there is something to write, and accepts or refuses the edit by its return value;
 * Load then reads the result back. Tests that reach the disk create a ScopedVeloRoot first, so
 * that each has a store of its own. The rules for duplicates and removal are tested on a
 * FirewallState in memory, with no file involved.
 */
#include "platform/FirewallStore.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace velo::platform {
namespace {

using velo::test::ReadFile;
using velo::test::ScopedVeloRoot;
using velo::test::WriteFile;

// Sets each field that the reload test compares, so a field lost on the way to the file or back
// shows up there. Only the name and the description built from it differ between two samples.
FirewallRule SampleRule(const std::wstring& name) {
  FirewallRule rule;
  rule.name = name;
  rule.description = L"Allow inbound network traffic from " + name;
  rule.applicationName = L"/opt/velotra/bin/velosvc";
  rule.direction = NET_FW_RULE_DIR_IN;
  rule.profiles = NET_FW_PROFILE2_PRIVATE;
  rule.action = NET_FW_ACTION_ALLOW;
  rule.enabled = true;
  rule.protocol = NET_FW_IP_PROTOCOL_TCP;
  rule.localPorts = L"8080,31124";
  return rule;
}

// Both the flag and the return value must be true for the rule to be written. The result is
// Update's own, so false also covers a store that could not be read.
bool AddRuleToStore(const FirewallRule& rule) {
  return FirewallStore::Update([&](FirewallState& state, bool& changed) {
    state.AddRule(rule);
    changed = true;
    return true;
  });
}

TEST(FirewallStoreTest, MissingStoreIsEnabledAndEmpty) {
  ScopedVeloRoot root;
  FirewallState state;
  // A store that was never written is no error: Load succeeds and yields the defaults, unlike the
  // damaged files further down.
  ASSERT_TRUE(FirewallStore::Load(state));
  EXPECT_TRUE(state.firewallEnabled);
  EXPECT_EQ(state.currentProfileTypes, kDefaultCurrentProfileTypes);
  EXPECT_TRUE(state.authorizedApplications.empty());
  EXPECT_TRUE(state.rules.empty());
}

TEST(FirewallStoreTest, EntriesSurviveAReload) {
  ScopedVeloRoot root;
  FirewallAuthorizedApp app;
  // The two characters outside ASCII show that wide text survives the conversion to the file's
  // bytes and back.
  app.name = L"VELOTRA NX Service \u00e9\u4e2d";
  app.processImageFileName = L"/opt/velotra/bin/velosvc";
  const FirewallRule rule = SampleRule(L"VELOTRA NX Service");
  ASSERT_TRUE(FirewallStore::Update([&](FirewallState& state, bool& changed) {
    state.AddAuthorizedApplication(app);
    state.AddRule(rule);
    changed = true;
    return true;
  }));

  FirewallState state;
  ASSERT_TRUE(FirewallStore::Load(state));
  ASSERT_EQ(state.authorizedApplications.size(), 1u);
  EXPECT_EQ(state.authorizedApplications[0].name, app.name);
  EXPECT_EQ(state.authorizedApplications[0].processImageFileName, app.processImageFileName);
  EXPECT_TRUE(state.authorizedApplications[0].enabled);
  // The test never set this field, so the "*" is a default that must hold after the reload too.
  EXPECT_EQ(state.authorizedApplications[0].remoteAddresses, L"*");
  ASSERT_EQ(state.rules.size(), 1u);
  const FirewallRule& back = state.rules[0];
  EXPECT_EQ(back.name, rule.name);
  EXPECT_EQ(back.description, rule.description);
  EXPECT_EQ(back.applicationName, rule.applicationName);
  EXPECT_EQ(back.direction, rule.direction);
  EXPECT_EQ(back.profiles, rule.profiles);
  EXPECT_EQ(back.action, rule.action);
  EXPECT_EQ(back.enabled, rule.enabled);
  EXPECT_EQ(back.protocol, rule.protocol);
  EXPECT_EQ(back.localPorts, rule.localPorts);
  // The store is readable text.
  const std::string text = ReadFile(root.path() / "firewall" / "policy.json");
  // The match includes the single space after the colon, so a change in how the JSON is laid out
  // fails here even if the data is intact.
  EXPECT_NE(text.find("\"localPorts\": \"8080,31124\""), std::string::npos) << text;
}

TEST(FirewallStoreTest, AddingAnApplicationTwiceKeepsOneEntry) {
  FirewallState state;
  FirewallAuthorizedApp app;
  app.name = L"A";
  app.processImageFileName = L"/bin/a";
  app.enabled = false;
  state.AddAuthorizedApplication(app);
  app.name = L"B";
  app.enabled = true;
  // The image path is the key: the same path with a new name and flag replaces the entry, so "A",
  // disabled, becomes "B", enabled, and the count stays 1.
  state.AddAuthorizedApplication(app);
  ASSERT_EQ(state.authorizedApplications.size(), 1u);
  EXPECT_EQ(state.authorizedApplications[0].name, L"B");
  EXPECT_TRUE(state.authorizedApplications[0].enabled);
  EXPECT_EQ(state.FindAuthorizedApplication(L"/bin/A"), nullptr);  // paths compare exactly
  EXPECT_TRUE(state.RemoveAuthorizedApplication(L"/bin/a"));
  EXPECT_FALSE(state.RemoveAuthorizedApplication(L"/bin/a"));
  EXPECT_TRUE(state.authorizedApplications.empty());
}

// Rules, unlike applications, have no unique key. Of the three added, removing "X" takes both of
// that exact name and reports 2, while "x" stays because case counts.
TEST(FirewallStoreTest, RulesOfOneNameAreKeptApartAndRemovedTogether) {
  FirewallState state;
  state.AddRule(SampleRule(L"X"));
  state.AddRule(SampleRule(L"X"));
  state.AddRule(SampleRule(L"x"));
  EXPECT_EQ(state.rules.size(), 3u);
  EXPECT_EQ(state.RemoveRules(L"X"), 2u);
  ASSERT_EQ(state.rules.size(), 1u);
  EXPECT_EQ(state.rules[0].name, L"x");
}

TEST(FirewallStoreTest, UnchangedOrRefusedEditsWriteNothing) {
  ScopedVeloRoot root;
  // An accepted edit without a change succeeds, yet not even an empty store file is made.
  ASSERT_TRUE(FirewallStore::Update([](FirewallState&, bool& changed) {
    changed = false;
    return true;
  }));
  EXPECT_FALSE(std::filesystem::exists(root.path() / "firewall" / "policy.json"));
  // Here the flag asks for a write but the callback refuses, and the refusal wins: Update returns
  // false and the added rule is dropped.
  EXPECT_FALSE(FirewallStore::Update([](FirewallState& state, bool& changed) {
    state.AddRule(SampleRule(L"X"));
    changed = true;
    return false;
  }));
  FirewallState state;
  ASSERT_TRUE(FirewallStore::Load(state));
  EXPECT_TRUE(state.rules.empty());
}

// Each text is either cut short or has a wrong type at some level. Update has to refuse such a
// store as Load does, since writing a fresh state over it would destroy whatever could still be
// recovered by hand.
TEST(FirewallStoreTest, DamagedStoreIsNeitherReadNorOverwritten) {
  const std::vector<std::string> damaged = {
      "{",
      "[]",
      "{\"rules\": 5}",
      "{\"rules\": [{\"name\": 7}]}",
      "{\"firewallEnabled\": \"yes\"}",
      "{\"authorizedApplications\": [3]}",
  };
  for (const std::string& bytes : damaged) {
    ScopedVeloRoot root;
    const auto file = root.path() / "firewall" / "policy.json";
    std::filesystem::create_directories(file.parent_path());
    WriteFile(file, bytes);
    FirewallState state;
    EXPECT_FALSE(FirewallStore::Load(state)) << bytes;
    EXPECT_TRUE(state.rules.empty()) << bytes;
    EXPECT_FALSE(AddRuleToStore(SampleRule(L"X"))) << bytes;
    EXPECT_EQ(ReadFile(file), bytes);
  }
}

// Every update reads the store, adds one rule and writes it back. If two processes interleaved
// those steps, one rule would vanish and the total would fall below 4 * 25 = 100.
TEST(FirewallStoreTest, UpdatesFromSeveralProcessesAreAllKept) {
  ScopedVeloRoot root;
  constexpr int kProcesses = 4;
  constexpr int kRulesEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ends with _exit, because returning would unwind its copies of the parent's objects
    // and carry on the test run in a second process.
    if (pid == 0) {
      bool ok = true;
      // The add stands before "&& ok", so the child goes on after a failure and still reports it
      // in its exit status.
      for (int i = 0; i < kRulesEach; ++i)
        ok = AddRuleToStore(SampleRule(L"P" + std::to_wstring(p) + L"-" + std::to_wstring(i))) && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // All children must have ended before the store is loaded, or the count could be taken too
  // early.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  FirewallState state;
  ASSERT_TRUE(FirewallStore::Load(state));
  EXPECT_EQ(state.rules.size(), static_cast<size_t>(kProcesses * kRulesEach));
}

}  // namespace
}  // namespace velo::platform
