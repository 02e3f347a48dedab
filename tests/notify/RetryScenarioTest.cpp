// The retry scenario: the compiled-in delays by retry count, the first
// matching range of a scenario of one's own (open upper bounds, gaps,
// overlaps), and the reading of scenario texts with missing or null members.
#include <gtest/gtest.h>

#include <string>

#include "common/BoundedJson.h"
#include "notify/RetryScenario.h"

namespace {

TEST(RetryScenarioTest, CompiledInDelaysByCount) {
  const RetryScenario scenario = MakeDefaultRetryScenario();
  ASSERT_EQ(scenario.size(), 4u);
  const struct {
    int32_t count;
    int32_t delay;
  } cases[] = {{-100, 0}, {-1, 0},     {0, 60},     {10, 60},     {11, 600},     {20, 600},
               {21, 1800}, {30, 1800}, {31, 3600}, {40, 3600}, {41, -1}, {999999, -1}};
  for (const auto& c : cases) EXPECT_EQ(GetRetryDelay(scenario, c.count), c.delay) << "count " << c.count;
}

TEST(RetryScenarioTest, FirstMatchingRangeWinsAndAnUpperBoundOfZeroOrLessIsOpen) {
  // 0-2 wait 1 s, 3 and 4 have no range, from 5 on 7 s (open), and the
  // overlapping 5-9 range behind it is never reached; -3 is open as well.
  const RetryScenario scenario = {{0, 2, 1}, {5, 0, 7}, {5, 9, 100}};
  const RetryScenario negativeMax = {{2, -3, 9}};
  const struct {
    const RetryScenario* scenario;
    int32_t count;
    int32_t delay;
  } cases[] = {{&scenario, -1, 0}, {&scenario, 0, 1},      {&scenario, 2, 1},       {&scenario, 3, -1},
               {&scenario, 4, -1}, {&scenario, 5, 7},      {&scenario, 1000, 7},    {&negativeMax, 1, -1},
               {&negativeMax, 2, 9}, {&negativeMax, 50000, 9}};
  for (const auto& c : cases) EXPECT_EQ(GetRetryDelay(*c.scenario, c.count), c.delay) << "count " << c.count;
  EXPECT_EQ(GetRetryDelay(RetryScenario{}, 0), -1) << "an empty scenario retries nothing";
  EXPECT_EQ(GetRetryDelay(RetryScenario{}, -1), 0) << "a negative count is always at once";
}

TEST(RetryScenarioTest, ScenarioTextsAreReadRangeByRange) {
  const struct {
    const wchar_t* text;
    RetryScenario expected;
  } cases[] = {
      {L"[{\"minReteryCount\":1,\"maxReteryCount\":2,\"delaySecond\":3}]", {{1, 2, 3}}},
      {L"[{\"maxReteryCount\":5},{\"minReteryCount\":null,\"delaySecond\":9}]", {{0, 5, 0}, {0, 0, 9}}},
      // Keys spelled "Retry" are not the scenario's keys.
      {L"[{\"minRetryCount\":4,\"maxRetryCount\":8,\"delaySecond\":2}]", {{0, 0, 2}}},
      {L"[]", {}},
      {L"{\"minReteryCount\":1}", {}},
      {L"\"ranges\"", {}},
  };
  for (const auto& c : cases) {
    WJsonDocument document;
    ASSERT_TRUE(ParseBoundedWJson(c.text, document));
    RetryScenario scenario;
    ParseRetryScenario(document, scenario);
    ASSERT_EQ(scenario.size(), c.expected.size()) << std::string(c.text, c.text + wcslen(c.text));
    for (size_t i = 0; i < scenario.size(); ++i) {
      EXPECT_EQ(scenario[i].minReteryCount, c.expected[i].minReteryCount) << i;
      EXPECT_EQ(scenario[i].maxReteryCount, c.expected[i].maxReteryCount) << i;
      EXPECT_EQ(scenario[i].delaySecond, c.expected[i].delaySecond) << i;
    }
  }
  // Ranges are appended behind those already there.
  RetryScenario scenario = {{0, 1, 5}};
  WJsonDocument document;
  ASSERT_TRUE(ParseBoundedWJson(L"[{\"minReteryCount\":2,\"maxReteryCount\":0,\"delaySecond\":8}]", document));
  ParseRetryScenario(document, scenario);
  ASSERT_EQ(scenario.size(), 2u);
  EXPECT_EQ(GetRetryDelay(scenario, 1), 5);
  EXPECT_EQ(GetRetryDelay(scenario, 77), 8);
}

}  // namespace
