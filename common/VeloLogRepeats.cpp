/*
 * Decides, entry by entry, whether a log line is written or only counted. Both classes keep a map
 * from a key to a small record, and Pass looks the record up, changes it and returns a verdict. A
 * count held back is handed out once, with the next entry let through, and starts again from 0.
 * The caller supplies the time and adds the count to the text itself through the static helpers.
 */
#include "common/VeloLogRepeats.h"

#include <algorithm>

// At least 1, since with 0 the loop in MakeRoom would go on to erase from an empty map.
CVeloLogRepeats::CVeloLogRepeats(Clock::duration interval, size_t maxTexts)
    : interval(interval), maxTexts(std::max<size_t>(maxTexts, 1)) {}

CVeloLogRepeats::Verdict CVeloLogRepeats::Pass(const std::wstring& text, Clock::time_point now) {
  if (text.size() > kMaxFollowedLength) return {};
  const auto found = seen.find(text);
  if (found != seen.end()) {
    Seen& entry = found->second;
    // A folded repeat leaves the written time alone, so a steady stream still gets through once
    // per interval.
    if (now - entry.written < interval) {
      ++entry.folded;
      return {false, 0};
    }
    const Verdict verdict{true, entry.folded};
    entry = Seen{now, 0};
    return verdict;
  }
  if (seen.size() >= maxTexts) MakeRoom(now);
  seen.emplace(text, Seen{now, 0});
  return {};
}

void CVeloLogRepeats::MakeRoom(Clock::time_point now) {
  // An entry with a pending count is spared here, because erasing it would lose that count.
  for (auto it = seen.begin(); it != seen.end();)
    it = now - it->second.written >= interval && it->second.folded == 0 ? seen.erase(it) : std::next(it);
  while (seen.size() >= maxTexts) {
    const auto oldest = std::min_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
      return a.second.written < b.second.written;
    });
    seen.erase(oldest);
  }
}

void CVeloLogRepeats::Clear() { seen.clear(); }

namespace {

// The note goes before the text's closing line end.
std::wstring WithNote(const std::wstring& text, const std::wstring& note) {
  size_t end = text.size();
  if (end >= 2 && text.compare(end - 2, 2, L"\r\n") == 0)
    end -= 2;
  else if (end >= 1 && text[end - 1] == L'\n')
    end -= 1;
  return text.substr(0, end) + note + text.substr(end);
}

}  // namespace

std::wstring CVeloLogRepeats::WithRepeatCount(const std::wstring& text, uint64_t folded) {
  return WithNote(text, L" (repeated " + std::to_wstring(folded) + L" times since last written)");
}

CVeloLogBudget::CVeloLogBudget(size_t maxAccounts) : maxAccounts(std::max<size_t>(maxAccounts, 1)) {}

void CVeloLogBudget::Refill(Budget& budget, Clock::time_point now) const {
  // With 1000 bytes left, 3 seconds add 6144 and give 7144; 4 seconds would pass 8192 and stop
  // there.
  const double seconds = std::chrono::duration<double>(now - budget.refilled).count();
  if (seconds > 0) budget.bytes = std::min<double>(kBurstBytes, budget.bytes + seconds * kBytesPerSecond);
  budget.refilled = now;
}

CVeloLogBudget::Verdict CVeloLogBudget::Pass(const std::string& account, size_t bytes, Clock::time_point now) {
  auto found = budgets.find(account);
  if (found == budgets.end()) {
    if (budgets.size() >= maxAccounts) MakeRoom(now);
    found = budgets.emplace(account, Budget{static_cast<double>(kBurstBytes), now, 0}).first;
  }
  Budget& budget = found->second;
  Refill(budget, now);
  // A line left out costs no budget. One longer than kBurstBytes never fits, even into a full
  // budget.
  if (budget.bytes < static_cast<double>(bytes)) {
    ++budget.leftOut;
    return {false, 0};
  }
  budget.bytes -= static_cast<double>(bytes);
  const Verdict verdict{true, budget.leftOut};
  budget.leftOut = 0;
  return verdict;
}

void CVeloLogBudget::MakeRoom(Clock::time_point now) {
  for (auto it = budgets.begin(); it != budgets.end();) {
    Refill(it->second, now);
    // A full budget with no count equals a new one, so dropping it changes nothing for the
    // account.
    it = it->second.bytes >= kBurstBytes && it->second.leftOut == 0 ? budgets.erase(it) : std::next(it);
  }
  while (budgets.size() >= maxAccounts) {
    const auto oldest = std::min_element(budgets.begin(), budgets.end(), [](const auto& a, const auto& b) {
      return a.second.refilled < b.second.refilled;
    });
    budgets.erase(oldest);
  }
}

std::wstring CVeloLogBudget::WithLeftOutCount(const std::wstring& text, uint64_t leftOut) {
  return WithNote(text, L" (" + std::to_wstring(leftOut) + L" lines of this account left out before)");
}
