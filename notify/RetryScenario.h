#pragma once
// The retry scenario: how long a failed transfer waits before its next try,
// by the number of retries it has made. A scenario is a list of count
// ranges, each with its delay; the first range that holds the count wins,
// and a count that no range holds is not retried any more. The retry
// scheduler and the relay file list manager read the same compiled-in
// scenario.
#include <cstdint>
#include <vector>

#include "common/JsonValue.h"

// One range. The member names follow the scenario text's keys, which are
// spelled "minReteryCount" and "maxReteryCount".
struct RetryScenarioItem {
  int32_t minReteryCount = 0;
  int32_t maxReteryCount = 0;  // 0 or less: no upper bound
  int32_t delaySecond = 0;
};

// The ranges in the order they are tried.
using RetryScenario = std::vector<RetryScenarioItem>;

// The compiled-in scenario: counts 0-10 wait 60 s, 11-20 600 s, 21-30
// 1800 s, 31-40 3600 s; from 41 on there is no retry.
RetryScenario MakeDefaultRetryScenario();

// Appends one range per element of a JSON array, in order; each member is
// read as an integer, and one that is missing, null or does not read as one
// counts as 0. A value that is not an array appends nothing.
void ParseRetryScenario(const WJsonValue& ranges, RetryScenario& scenario);

// The delay in seconds before the next try after `count` retries: 0 for a
// negative count (at once), else the first range's delay whose bounds hold
// the count, else -1 (no more retries).
int32_t GetRetryDelay(const RetryScenario& scenario, int32_t count);
