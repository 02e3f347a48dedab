// What one account may hold open on a local server: past its bounds the
// account loses its own oldest idle connection (else its oldest incomplete
// one), a request begun past the incomplete bound closes the account's
// oldest incomplete one, busy connections and other accounts are never
// touched.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/AccountConnections.h"

namespace {

using State = CAccountConnections::State;

// A table of bound 3 connections / 2 incomplete, with named connections.
class Table {
 public:
  Table() : table_(3, 2) {}
  void Add(const std::string& name, long long account) {
    // The callback can run inside this very Add, when the new connection is itself the one closed,
    // and so before its entry is stored. It therefore records only its own copy of the name and
    // does not look in entries_. It also holds this, so a Table must stay in place while its
    // callbacks can run.
    entries_[name] = table_.Add(account, [this, name] { closed_.push_back(name); });
  }
  void Set(const std::string& name, State state) { table_.Set(entries_.at(name), state); }
  // The entry stays in entries_ after removal, so a test can still call Set, Remove or Closed on a
  // connection the table has let go.
  void Remove(const std::string& name) { table_.Remove(entries_.at(name)); }
  bool Closed(const std::string& name) const { return table_.Closed(entries_.at(name)); }
  // Joined in closing order, so one comparison checks both which connections were closed and in
  // what sequence; an empty string means none were.
  std::string ClosedNames() const {
    std::string all;
    for (const std::string& name : closed_) all += (all.empty() ? "" : ",") + name;
    return all;
  }
  CAccountConnections table_;

 private:
  std::map<std::string, CAccountConnections::EntryPtr> entries_;
  std::vector<std::string> closed_;
};

struct Step {
  enum Kind { kAdd, kIdle, kIncomplete, kBusy, kRemove } kind;
  std::string name;
  // Read only by kAdd. The other kinds find the connection by name, so an account given with them
  // has no effect.
  long long account = 1;
};

struct Case {
  const char* what;
  std::vector<Step> steps;
  std::string closed;  // the names closed, in order
};

TEST(AccountConnections, OverItsBoundAnAccountLosesItsOwnOldestIdleOrIncompleteConnections) {
  using K = Step;
  // A connection counts as idle from its Add, so with no other steps age is the order of adding. A
  // change of state starts the age anew: after "a" goes busy and idle again, "b" is the oldest
  // idle one and goes when "d" arrives. Incomplete ones age from the moment they became
  // incomplete: with "b" set before "a", setting "c" makes three against a bound of two and closes
  // "b", although "a" was added earlier.
  const std::vector<Case> cases = {
      {"within the bound", {{K::kAdd, "a"}, {K::kAdd, "b"}, {K::kAdd, "c"}}, ""},
      {"the longest idle goes first", {{K::kAdd, "a"}, {K::kAdd, "b"}, {K::kAdd, "c"}, {K::kAdd, "d"}}, "a"},
      {"idle again counts from then",
       {{K::kAdd, "a"}, {K::kAdd, "b"}, {K::kAdd, "c"}, {K::kBusy, "a"}, {K::kIdle, "a"}, {K::kAdd, "d"}},
       "b"},
      {"an idle one before an incomplete one",
       {{K::kAdd, "a"}, {K::kAdd, "b"}, {K::kAdd, "c"}, {K::kIncomplete, "a"}, {K::kAdd, "d"}},
       "b"},
      {"none idle but the new one: the new one, not a request under way",
       {{K::kAdd, "a"},
        {K::kAdd, "b"},
        {K::kAdd, "c"},
        {K::kBusy, "a"},
        {K::kIncomplete, "b"},
        {K::kBusy, "c"},
        {K::kAdd, "d"}},
       "d"},
      {"all busy: the new one itself",
       {{K::kAdd, "a"}, {K::kAdd, "b"}, {K::kAdd, "c"}, {K::kBusy, "a"}, {K::kBusy, "b"}, {K::kBusy, "c"},
        {K::kAdd, "d"}},
       "d"},
      {"a third request begun closes the oldest incomplete one",
       {{K::kAdd, "a"}, {K::kAdd, "b"}, {K::kAdd, "c"}, {K::kIncomplete, "b"}, {K::kIncomplete, "a"},
        {K::kIncomplete, "c"}},
       "b"},
      {"a removed connection frees its place",
       {{K::kAdd, "a"}, {K::kAdd, "b"}, {K::kAdd, "c"}, {K::kRemove, "a"}, {K::kAdd, "d"}},
       ""},
      {"another account's connections are its own",
       {{K::kAdd, "a", 1}, {K::kAdd, "b", 1}, {K::kAdd, "c", 1}, {K::kAdd, "x", 2}, {K::kAdd, "y", 2},
        {K::kAdd, "z", 2}, {K::kIncomplete, "x", 2}, {K::kIncomplete, "y", 2}},
       ""},
      {"one account over its bound leaves the other's alone",
       {{K::kAdd, "x", 2}, {K::kAdd, "a", 1}, {K::kAdd, "b", 1}, {K::kAdd, "c", 1}, {K::kAdd, "d", 1}},
       "a"},
  };
  for (const Case& c : cases) {
    // A fresh table for each case, so that neither open connections nor recorded names carry over.
    Table table;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case K::kAdd:
          table.Add(step.name, step.account);
          break;
        case K::kIdle:
          table.Set(step.name, State::kIdle);
          break;
        case K::kIncomplete:
          table.Set(step.name, State::kIncomplete);
          break;
        case K::kBusy:
          table.Set(step.name, State::kBusy);
          break;
        case K::kRemove:
          table.Remove(step.name);
          break;
      }
    }
    EXPECT_EQ(table.ClosedNames(), c.closed) << c.what;
    // The bounds are checked once the steps are done, and for account 1 only; account 2 is covered
    // by the list of closed names.
    EXPECT_LE(table.table_.Open(1), 3u) << c.what;
    EXPECT_LE(table.table_.Incomplete(1), 2u) << c.what;
  }
}

TEST(AccountConnections, AClosedConnectionIsOutOfTheTableAndLeavesItOnce) {
  Table table;
  table.Add("a", 1);
  table.Add("b", 1);
  table.Add("c", 1);
  // The fourth connection exceeds the bound of three, so "a", the oldest idle one, is closed
  // during this call.
  table.Add("d", 1);
  EXPECT_TRUE(table.Closed("a"));
  EXPECT_FALSE(table.Closed("d"));
  EXPECT_EQ(table.table_.Open(1), 3u);
  // Its own end later (the connection's step failing) changes nothing more.
  table.Remove("a");
  // A state set on a closed connection must not count: "a" would otherwise appear as incomplete
  // below, or push out a live connection.
  table.Set("a", State::kIncomplete);
  // Still "b", "c" and "d". Had the removal of "a" been counted a second time, this would be 2.
  EXPECT_EQ(table.table_.Open(1), 3u);
  EXPECT_EQ(table.table_.Incomplete(1), 0u);
  // Three removals take the count from 3 to 0, which shows that each live connection was counted
  // exactly once.
  for (const char* name : {"b", "c", "d"}) table.Remove(name);
  EXPECT_EQ(table.table_.Open(1), 0u);
}

}  // namespace
