/*
 * Turns a JSON array of count ranges into a list and searches it front to back for a delay; the
 * built-in text takes the same parsing path.
 */
#include "notify/RetryScenario.h"

#include "common/BoundedJson.h"

namespace {

// The scenario as the product ships it; its keys keep their spelling.
constexpr wchar_t kDefaultRetryScenarioText[] =
    L"{\"retryTransferScenario\":["
    L"{\"minReteryCount\":0,\"maxReteryCount\":10,\"delaySecond\":60},"
    L"{\"minReteryCount\":11,\"maxReteryCount\":20,\"delaySecond\":600},"
    L"{\"minReteryCount\":21,\"maxReteryCount\":30,\"delaySecond\":1800},"
    L"{\"minReteryCount\":31,\"maxReteryCount\":40,\"delaySecond\":3600}"
    L"]}";

}  // namespace

RetryScenario MakeDefaultRetryScenario() {
  RetryScenario scenario;
  WJsonDocument document;
  // On failure the list stays empty, so every count from 0 up gets -1 and is not retried.
  if (!ParseBoundedWJson(kDefaultRetryScenarioText, document)) return scenario;
  ParseRetryScenario(WJsonMember(document, L"retryTransferScenario"), scenario);
  return scenario;
}

void ParseRetryScenario(const WJsonValue& ranges, RetryScenario& scenario) {
  if (!ranges.IsArray()) return;
  for (const WJsonValue& range : ranges.GetArray()) {
    RetryScenarioItem item;
    item.minReteryCount = WJsonValueToInt(WJsonMember(range, L"minReteryCount"), 0);
    // A missing maximum becomes 0, which leaves the range open-ended and hides later ranges with
    // higher minimums.
    item.maxReteryCount = WJsonValueToInt(WJsonMember(range, L"maxReteryCount"), 0);
    item.delaySecond = WJsonValueToInt(WJsonMember(range, L"delaySecond"), 0);
    scenario.push_back(item);
  }
}

int32_t GetRetryDelay(const RetryScenario& scenario, int32_t count) {
  // A restarted transfer carries -1; without this test it would miss the built-in ranges and never
  // run.
  if (count < 0) return 0;
  for (const RetryScenarioItem& item : scenario) {
    if (count < item.minReteryCount) continue;
    // Count 15 fails 0-10, then fits 11-20 and yields 600.
    if (item.maxReteryCount <= 0 || count <= item.maxReteryCount) return item.delaySecond;
  }
  return -1;
}
