#pragma once
// CVeloLogRepeats: how the service log folds an error line that comes again
// and again (a launch that fails twice a second on a machine without a
// graphical session would write some 170,000 lines a day). A text is written
// the first time it comes; while it comes again unchanged within the
// interval (a minute) of its last written entry it is only counted; the
// first time it comes after that it is written again together with that
// count. Any other text is another line, written at once. Texts are never
// changed: the count goes beside the text (WithRepeatCount).
//
// Not thread-safe: the service log keeps one per kind under a mutex of its
// own. Memory stays bounded: at most maxTexts texts are followed (the ones
// whose interval is over, then the oldest, make room), and a text longer
// than kMaxFollowedLength is always written.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

class CVeloLogRepeats {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kDefaultInterval = std::chrono::minutes(1);
  static constexpr size_t kDefaultMaxTexts = 256;
  static constexpr size_t kMaxFollowedLength = 4096;

  explicit CVeloLogRepeats(Clock::duration interval = kDefaultInterval, size_t maxTexts = kDefaultMaxTexts);

  struct Verdict {
    bool write = true;
    // How often the text came unwritten since its last written entry.
    uint64_t folded = 0;
  };
  // The text (with whatever else makes two entries differ, e.g. the flags)
  // comes now: whether to write it, and with which count.
  Verdict Pass(const std::wstring& text, Clock::time_point now);
  // Forgets every text (the log moved to another file).
  void Clear();

  // The text with the count of folded repeats after it, before its closing
  // line end: "couldn't find explorer (repeated 119 times since last
  // written)\r\n".
  static std::wstring WithRepeatCount(const std::wstring& text, uint64_t folded);

 private:
  struct Seen {
    Clock::time_point written;
    uint64_t folded = 0;
  };
  // Drops texts whose interval is over and that hold no count (they would
  // be written at once anyway), then, while still full, the one written
  // longest ago.
  void MakeRoom(Clock::time_point now);

  const Clock::duration interval;
  const size_t maxTexts;
  std::unordered_map<std::wstring, Seen> seen;
};

// CVeloLogBudget: how much one account's requests and jobs may write into
// the logs (the service log and the jobs' own). Each account has a budget
// that refills at kBytesPerSecond up to kBurstBytes; a line that does not
// fit is left out and counted, and the next line written for the account
// carries that count. So no account can grow the logs faster than its
// budget, whatever it sends or starts, and the others keep theirs.
//
// Not thread-safe: the service log keeps one under a mutex of its own.
// Memory stays bounded: at most maxAccounts accounts are followed (the ones
// whose budget is full again and who have nothing left out, then the one
// seen longest ago, make room).
class CVeloLogBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kBytesPerSecond = 2048;
  static constexpr size_t kBurstBytes = 8192;
  static constexpr size_t kDefaultMaxAccounts = 256;

  explicit CVeloLogBudget(size_t maxAccounts = kDefaultMaxAccounts);

  struct Verdict {
    bool write = true;
    // Lines of the account left out since its last written one.
    uint64_t leftOut = 0;
  };
  // A line of `bytes` for the account comes now.
  Verdict Pass(const std::string& account, size_t bytes, Clock::time_point now);

  // The text with the count of left-out lines after it, before its closing
  // line end: "... (3 lines of this account left out before)\r\n".
  static std::wstring WithLeftOutCount(const std::wstring& text, uint64_t leftOut);

 private:
  struct Budget {
    double bytes = 0;  // what may still be written
    Clock::time_point refilled;
    uint64_t leftOut = 0;
  };
  void Refill(Budget& budget, Clock::time_point now) const;
  void MakeRoom(Clock::time_point now);

  const size_t maxAccounts;
  std::unordered_map<std::string, Budget> budgets;
};
