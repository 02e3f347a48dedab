#include "common/VeloLogRepeats.h"

#include <algorithm>

CVeloLogRepeats::CVeloLogRepeats(Clock::duration interval, size_t maxTexts)
    : interval(interval), maxTexts(std::max<size_t>(maxTexts, 1)) {}

CVeloLogRepeats::Verdict CVeloLogRepeats::Pass(const std::wstring& text, Clock::time_point now) {
  if (text.size() > kMaxFollowedLength) return {};
  const auto found = seen.find(text);
  if (found != seen.end()) {
    Seen& entry = found->second;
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

std::wstring CVeloLogRepeats::WithRepeatCount(const std::wstring& text, uint64_t folded) {
  const std::wstring note = L" (repeated " + std::to_wstring(folded) + L" times since last written)";
  size_t end = text.size();
  if (end >= 2 && text.compare(end - 2, 2, L"\r\n") == 0)
    end -= 2;
  else if (end >= 1 && text[end - 1] == L'\n')
    end -= 1;
  return text.substr(0, end) + note + text.substr(end);
}
