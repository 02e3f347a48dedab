#include "common/VeloLogRepeats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Clock = CVeloLogRepeats::Clock;
using std::chrono::seconds;

// One text coming at a second of a made-up clock, and what the rule says.
struct Step {
  int second;
  std::wstring text;
  bool write;
  uint64_t folded;
};

void RunSteps(CVeloLogRepeats& repeats, const std::vector<Step>& steps) {
  const Clock::time_point start{};
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const auto verdict = repeats.Pass(s.text, start + seconds(s.second));
    EXPECT_EQ(verdict.write, s.write) << "step " << i << " at " << s.second << " s";
    EXPECT_EQ(verdict.folded, s.folded) << "step " << i << " at " << s.second << " s";
  }
}

TEST(VeloLogRepeats, ATextIsWrittenOnceThenAtMostOnceAMinuteWithItsCount) {
  CVeloLogRepeats repeats;
  RunSteps(repeats, {
                        {0, L"A", true, 0},
                        {0, L"A", false, 0},
                        {30, L"A", false, 0},
                        {59, L"A", false, 0},
                        {60, L"A", true, 3},   // the three folded since 0 s
                        {61, L"A", false, 0},
                        {200, L"A", true, 1},  // long after: written with its one fold
                        {261, L"A", true, 0},  // a minute on and nothing folded
                    });
}

TEST(VeloLogRepeats, ADifferentTextIsWrittenAtOnceAndInterleavedTextsFoldEachOnTheirOwn) {
  CVeloLogRepeats repeats;
  RunSteps(repeats, {
                        {0, L"couldn't find explorer", true, 0},
                        {0, L"VelotrayPath not exist", true, 0},
                        {0, L"couldn't find explorer", false, 0},
                        {1, L"couldn't find explorer", false, 0},
                        {1, L"VelotrayPath not exist", false, 0},
                        {2, L"couldn't find explorer!", true, 0},  // changed: at once
                        {60, L"couldn't find explorer", true, 2},
                        {61, L"VelotrayPath not exist", true, 1},
                    });
}

TEST(VeloLogRepeats, TheIntervalIsTheOneGiven) {
  CVeloLogRepeats repeats(seconds(5));
  RunSteps(repeats, {{0, L"A", true, 0}, {4, L"A", false, 0}, {5, L"A", true, 1}});
}

TEST(VeloLogRepeats, MemoryStaysBoundedAndLongTextsAreAlwaysWritten) {
  CVeloLogRepeats repeats(seconds(60), 2);
  // Full with A and B: C pushes out the oldest (A), which then counts as new.
  RunSteps(repeats, {{0, L"A", true, 0},
                     {1, L"B", true, 0},
                     {2, L"C", true, 0},
                     {3, L"B", false, 0},
                     {4, L"A", true, 0}});
  const std::wstring longText(CVeloLogRepeats::kMaxFollowedLength + 1, L'x');
  RunSteps(repeats, {{5, longText, true, 0}, {5, longText, true, 0}});
  // Clear forgets everything.
  repeats.Clear();
  RunSteps(repeats, {{6, L"A", true, 0}});
}

TEST(VeloLogRepeats, TheCountGoesBesideTheTextBeforeItsLineEnd) {
  struct Case {
    std::wstring text, expected;
  } cases[] = {
      {L"couldn't find explorer\r\n", L"couldn't find explorer (repeated 7 times since last written)\r\n"},
      {L"line\n", L"line (repeated 7 times since last written)\n"},
      {L"no end", L"no end (repeated 7 times since last written)"},
      {L"two\r\nlines\r\n", L"two\r\nlines (repeated 7 times since last written)\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(CVeloLogRepeats::WithRepeatCount(c.text, 7), c.expected);
}

// An account's lines: a burst up to its budget is written, what comes
// over it is left out and counted, the budget refills with time, and
// another account keeps its own.
TEST(VeloLogBudget, AnAccountWritesWithinItsBudgetAndTheOthersKeepTheirs) {
  CVeloLogBudget budget;
  const CVeloLogBudget::Clock::time_point start{};
  constexpr size_t kLine = 1024;
  const size_t burst = CVeloLogBudget::kBurstBytes / kLine;
  for (size_t i = 0; i < burst; ++i) EXPECT_TRUE(budget.Pass("a", kLine, start).write) << i;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(budget.Pass("a", kLine, start).write) << i;
  EXPECT_TRUE(budget.Pass("b", kLine, start).write) << "another account is not held";
  // Half a second brings back one line's worth.
  const auto later = start + std::chrono::milliseconds(500);
  const auto verdict = budget.Pass("a", kLine, later);
  EXPECT_TRUE(verdict.write);
  EXPECT_EQ(verdict.leftOut, 5u);
  EXPECT_FALSE(budget.Pass("a", kLine, later).write);
  EXPECT_EQ(budget.Pass("a", kLine, later + seconds(10)).leftOut, 1u);
}

// However the lines come, an account never writes more than its burst and
// its rate; the number of accounts followed stays bounded.
TEST(VeloLogBudget, WhatAnAccountWritesIsBoundedByItsRate) {
  CVeloLogBudget budget(4);
  const CVeloLogBudget::Clock::time_point start{};
  size_t written = 0;
  for (int ms = 0; ms < 10000; ++ms) {
    if (budget.Pass("a", 700, start + std::chrono::milliseconds(ms)).write) written += 700;
    for (int other = 0; other < 8; ++other)
      budget.Pass("x" + std::to_string(other), 10, start + std::chrono::milliseconds(ms));
  }
  EXPECT_LE(written, CVeloLogBudget::kBurstBytes + 10 * CVeloLogBudget::kBytesPerSecond);
  EXPECT_GE(written, 10 * CVeloLogBudget::kBytesPerSecond - 700);
  EXPECT_EQ(CVeloLogBudget::WithLeftOutCount(L"text\r\n", 3), L"text (3 lines of this account left out before)\r\n");
}

}  // namespace
