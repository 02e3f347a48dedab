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

}  // namespace
