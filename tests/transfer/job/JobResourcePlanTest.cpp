// The plan of what page jobs may hold of the service's descriptors and
// threads: the service's reserve and the pools that follow from the
// process's limits, one account's share, and tickets that are refused past
// the share or the pool and given back when they go.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "transfer/job/JobResourcePlan.h"

namespace {

using velo::platform::FileAccount;
using Cost = CJobResourcePlan::Cost;

const FileAccount kFirst = FileAccount::User(70001, 70001, {70001});
const FileAccount kSecond = FileAccount::User(70002, 70002, {70002});

TEST(JobResourcePlan, ThePoolsLeaveTheServiceItsReserveAndOneAccountAQuarter) {
  struct Case {
    const char* what;
    CJobResourcePlan::Limits limits;
    Cost pool;
  };
  const std::vector<Case> cases = {
      {"a raised limit: a quarter stays the service's", {20000, 32768}, {8192, 15000}},
      {"a large machine: threads stop at 8,192", {1 << 20, 4194304}, {8192, 786432}},
      {"the usual soft limit keeps 1,024 to the service", {4000, 1000}, {250, 2976}},
      {"a small limit keeps half", {1024, 400}, {100, 512}},
      {"nothing to plan with", {0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    const CJobResourcePlan plan(c.limits);
    EXPECT_EQ(plan.Pool().descriptors, c.pool.descriptors) << c.what;
    EXPECT_EQ(plan.Pool().threads, c.pool.threads) << c.what;
    EXPECT_EQ(plan.Share().descriptors, c.pool.descriptors / CJobResourcePlan::kAccountShares) << c.what;
    EXPECT_EQ(plan.Share().threads, c.pool.threads / CJobResourcePlan::kAccountShares) << c.what;
  }
}

TEST(JobResourcePlan, AnUploadRunCostsItsSessionsUpToTheBound) {
  const Cost one = CJobResourcePlan::UploadRun(1);
  EXPECT_EQ(CJobResourcePlan::UploadRun(0).threads, one.threads);
  const Cost most = CJobResourcePlan::UploadRun(CJobResourcePlan::kMaxSessions);
  EXPECT_GT(most.threads, one.threads);
  EXPECT_GT(most.descriptors, one.descriptors);
  // A page that asks for more sessions runs, and costs, no more.
  const Cost asked = CJobResourcePlan::UploadRun(1000);
  EXPECT_EQ(asked.threads, most.threads);
  EXPECT_EQ(asked.descriptors, most.descriptors);
}

TEST(JobResourcePlan, AnAccountGetsTicketsUpToItsShareAndTheOthersTheirs) {
  // Pool: 400 threads, 2,976 descriptors; share: 100 threads, 744 descriptors.
  CJobResourcePlan plan({4000, 1600});
  const Cost cost{30, 100};
  std::vector<std::shared_ptr<CJobResourcePlan::Ticket>> first;
  while (auto ticket = plan.Take(kFirst, cost)) first.push_back(ticket);
  // Three tickets fill the thread share (90 of 100).
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(plan.Held(kFirst).threads, 90);
  EXPECT_EQ(plan.Held(kFirst).descriptors, 300);
  // The other account is served all the same.
  auto second = plan.Take(kSecond, cost);
  ASSERT_TRUE(second);
  EXPECT_EQ(plan.HeldInAll().threads, 120);
  // A ticket that goes gives its cost back: the account may take one again.
  first.pop_back();
  EXPECT_EQ(plan.Held(kFirst).threads, 60);
  EXPECT_TRUE(plan.Take(kFirst, cost));
  first.clear();
  second.reset();
  EXPECT_EQ(plan.HeldInAll().threads, 0);
  EXPECT_EQ(plan.HeldInAll().descriptors, 0);
}

TEST(JobResourcePlan, ThePoolHoldsAgainstEveryAccount) {
  // Pool: 16 threads, 2,976 descriptors; share: 4 threads each.
  CJobResourcePlan plan({4000, 64});
  std::vector<std::shared_ptr<CJobResourcePlan::Ticket>> held;
  for (uid_t uid = 71000; uid < 71010; ++uid)
    if (auto ticket = plan.Take(FileAccount::User(uid, uid, {uid}), {4, 1})) held.push_back(ticket);
  EXPECT_EQ(held.size(), 4u);
  EXPECT_EQ(plan.HeldInAll().threads, 16);
}

TEST(JobResourcePlan, AccountsAreCountedByTheirUser) {
  CJobResourcePlan plan({4000, 1600});
  // Other groups, the same user: one account.
  auto a = plan.Take(kFirst, {10, 10});
  auto b = plan.Take(FileAccount::User(70001, 70001, {70001, 4}), {10, 10});
  EXPECT_EQ(plan.Held(kFirst).threads, 20);
  // The service's own is root's; the accounts that could not be found are
  // one account of their own.
  auto service = plan.Take(FileAccount::Service(), {10, 10});
  EXPECT_EQ(plan.Held(FileAccount::User(0, 0, {0})).threads, 10);
  auto nobody = plan.Take(FileAccount::Nobody(), {10, 10});
  EXPECT_EQ(plan.Held(FileAccount::Nobody()).threads, 10);
  EXPECT_EQ(plan.HeldInAll().threads, 40);
}

}  // namespace
