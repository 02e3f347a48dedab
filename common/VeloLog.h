#pragma once
// CVeloLog: the service log, six daily files (one per kind of message) in the
// VELOTRA folder under the log root:
//   level 1  "%d-%02d-%02d_VELOTRA_BASIC.LOG"          (job switch "basicLog")
//   level 2  "%d-%02d-%02d_VELOTRA_HTTP.LOG"           (job switch "httpLog")
//   level 4  "%d-%02d-%02d_VELOTRA_DEBUG.LOG"          (job switch "debugLog")
//   level 8  "%d-%02d-%02d_VELOTRA_MFTTRANSFER.LOG"
//   level 16 "%d-%02d-%02d_VELOTRA_ERROR.LOG"
//   level 32 "%d-%02d-%02d_VELOTRA_TRANSFERERROR.LOG"
// A log without job options writes levels 8, 16 and 32 only.
//
// Usage: make a CVeloLog for one message (plain, or with the job's options),
// format the text with boost::wformat including its own "\r\n", call Write
// with the level and flags 1, let the object go. The object is small; the
// files, their names and their locks are process-wide and stay open between
// entries. Every constructor refreshes the dated names (RefreshNames), so the
// first message after midnight moves each kind to the new day's file.
//
// Repeated error lines: the service log writes an ERROR or TRANSFERERROR
// text that comes again and again unchanged once, then at most once a minute
// with the count of the times it came meanwhile; a text that differs is
// written at once (CVeloLogRepeats, per kind). The other kinds, and a
// per-transfer log, write every line.
//
// A request's own text (what a page sent) is kept only up to
// kMaxRequestTextLength characters in all, and what one account's requests
// write is held to its budget (WriteForAccount). So is every line of a job
// a page started, in the service log and in the job's own log alike: the
// lines written with the job's options (their logAccount) and the lines a
// thread writes while it acts for the account (AccountScope; the job's
// threads and the threads they start), whatever object writes them.
//
// Long lines: a line of an entry (the text between two line ends) longer
// than kMaxLineLength characters is cut there and marked as cut with its
// full length. Lines carry outside text (names, URLs, server answers), and
// one such text would otherwise fill a file with a single line.
//
// Concurrency: any thread may write at any time, also through one shared
// object. Each kind has its own lock,
// which guards the kind's current name and open file, so entries of one kind
// never interleave and kinds are written in parallel. Init takes the six kind
// locks in level order and the root's shared lock inside them.
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>

class CPropertyDataBase;
namespace velo::platform {
class FileAccount;
}

class CVeloLog {
 public:
  static constexpr int kKindCount = 6;

  // Levels: one bit each, one file each.
  static constexpr int kBasic = 1;          // switch "basicLog"
  static constexpr int kHttp = 2;           // switch "httpLog"
  static constexpr int kDebug = 4;          // switch "debugLog"
  static constexpr int kMftTransfer = 8;    // per-transfer log: switch "MTLog"
  static constexpr int kError = 16;
  static constexpr int kTransferError = 32;
  // Entry flags.
  static constexpr int kStamp = 1;      // time stamp and tab first
  static constexpr int kHeader = 2;     // the level's header line
  static constexpr int kSeparator = 4;  // the separator line last
  static constexpr int kLine = kStamp;  // an ordinary line
  static constexpr int kAsIs = 0;       // the text alone, no stamp
  static constexpr int kBlock = kStamp | kHeader | kSeparator;  // a block of HTTP traffic

  // A plain log: no options, levels 1, 2 and 4 off.
  CVeloLog();
  // A log that follows the job's switches. With detailOnly, nothing is
  // written while the options' detail switch is off.
  CVeloLog(bool detailOnly, boost::shared_ptr<CPropertyDataBase> options);
  virtual ~CVeloLog();

  // Recomputes the six file names from the log root and today's local date.
  // A folder that cannot be tested or created keeps the previous names.
  // Called after the log root changes.
  static void Init();
  // What every constructor runs: Init, unless the last good Init was less
  // than a second ago and on the same local day. A log made per message
  // then costs no lock and no folder test, while a new day still moves
  // each kind to its new file at the first message after midnight, and a
  // removed folder is made again within a second.
  static void RefreshNames();

  // Composes one entry (flags: 1 time stamp and tab, 2 the level's header
  // line, 4 the separator line) and appends it to the level's file. Nothing
  // is written for a level that is switched off or not one of the six.
  // A per-transfer log writes into its own files also when it is called
  // through a CVeloLog reference.
  void Write(int level, int flags, std::wstring text);
  // Whether Write would write at this level now (the switches copied anew):
  // callers check it before formatting a text that may be dropped.
  bool IsOn(int level);
  // A line a request of an account makes (pass its text through
  // CutRequestText first): written as Write writes it while the account
  // stays within its log budget (CVeloLogBudget, shared by every kind and
  // by the service log and every job's log), left out and counted
  // otherwise, so that no account can grow the logs faster than a few KiB
  // a second. `account` names the budget (BudgetName); an empty name
  // writes as Write does.
  void WriteForAccount(int level, int flags, std::wstring text, const std::string& account);

  // The name an account's log budget goes by: its user, whatever its
  // groups ("user <uid>", "nobody"); empty for the service's own rights,
  // whose lines are not budgeted.
  static std::string BudgetName(const velo::platform::FileAccount& account);

  // While it lives, every line the calling thread writes counts against
  // the named budget, as if written with WriteForAccount (unless the log's
  // options name a budget of their own). A thread that acts for one
  // account (a page's job) holds one for its whole run; the job threads
  // it starts take it over (transfer/job/JobThread.h). Scopes nest: the
  // innermost counts, and an empty name writes unbudgeted.
  class AccountScope {
   public:
    explicit AccountScope(std::string account);
    ~AccountScope();
    AccountScope(const AccountScope&) = delete;
    AccountScope& operator=(const AccountScope&) = delete;

   private:
    std::string previous;
  };
  // The budget the calling thread's lines count against; empty when none.
  static std::string ThreadAccount();
  // Narrow (UTF-8) text always goes to the ERROR file (level 16).
  void WriteA(int flags, std::string text);

  // The clock by which repeated lines are folded; nullptr (the default)
  // is the steady clock. Tests set one of their own to pass a minute at once.
  using RepeatClock = std::chrono::steady_clock::time_point (*)();
  static void SetRepeatClock(RepeatClock clock);

  // The job's options; may be assigned after construction. Its switches are
  // copied at every Write, so option changes take effect at the next entry.
  boost::shared_ptr<CPropertyDataBase> options;

  // The log root, a Windows-style path ("C:\Logs\") mapped under
  // VELOTRA_ROOT, or a native path. Replaced (under the exclusive lock) by
  // the configured "logPath", after which Init must be called.
  static std::string LogRootFolder;
  static boost::shared_mutex LogRootFolderMutex;

  // --- Entry form, shared with the per-transfer log and CVeloLogFile. ---
  // Kind index 0..5 of a level, -1 when the value is not one of the six.
  static int KindIndex(int level);
  // The header line of a level, empty for level 1 and for non-levels.
  static const std::wstring& HeaderLine(int level);
  static const std::wstring& SeparatorLine();
  // Boost's simple form, "2026-Dec-12 10:21:30.123456"; no fraction when the
  // microseconds are zero.
  static std::wstring FormatTimeStamp(const boost::posix_time::ptime& time);
  // Prefix (time stamp now, tab), header, text and separator by the flags.
  static std::wstring ComposeEntry(int level, int flags, const std::wstring& text);
  // Longest line an entry keeps, in characters.
  static constexpr size_t kMaxLineLength = 1024;
  // The text with every line longer than kMaxLineLength cut to that length
  // and followed by the mark " [... cut, <n> characters in all]"; line ends
  // and shorter lines stay as they are.
  static std::wstring CutLongLines(std::wstring text);
  // Longest part of a request's text an entry keeps, all its lines together.
  static constexpr size_t kMaxRequestTextLength = kMaxLineLength;
  // The first kMaxRequestTextLength characters of the text followed by
  // " [... cut, <n> characters in all]"; a shorter text as it is. Only the
  // part kept is copied.
  static std::wstring CutRequestText(const std::wstring& text);
  // The same for a UTF-8 text (a large request kept as it came): only the
  // part kept is converted.
  static std::wstring CutRequestText(const std::string& utf8);
  // The dated file name of each kind, in level order.
  static std::array<std::wstring, kKindCount> DatedFileNames(const std::tm& localDate);
  // The log root (read under its shared lock), mapped to a native folder and
  // joined with "VELOTRA".
  static std::string LogFolderA();

 protected:
  // Copies the five switches from the options, when there are options.
  void CopySwitches();
  // The detail-only and level 1/2/4 switch tests on the copied switches.
  bool PassesSwitches(int level) const;
  // The switch test of this kind of log (the per-transfer log adds level 8)
  // and the writer of a composed entry into this kind of log's files.
  virtual bool PassesLevel(int level) const;
  virtual void WriteLevelEntry(int level, const std::wstring& entry);
  // Whether an error line that repeats itself unchanged is folded; a
  // per-transfer log keeps every line of its transfer.
  virtual bool FoldsRepeatedErrorLines() const { return true; }

  // Atomic because one log object (a job's per-transfer log, the service's
  // own log) is written from many threads, and each Write copies them anew.
  std::atomic<bool> basicLog{false};
  std::atomic<bool> httpLog{false};
  std::atomic<bool> debugLog{false};
  std::atomic<bool> mtLog{false};  // copied but not consulted by the service log
  std::atomic<bool> detailLog{false};
  bool detailOnly = false;

 private:
  // Write after the switch test: cut, fold, budget (an empty account
  // writes unbudgeted), compose and hand on.
  void WritePassed(int level, int flags, std::wstring text, const std::string& account);
  // The budget a line of this log counts against: its options', else the
  // thread's.
  std::string BudgetAccount() const;

  static bool WriteBasicFile(const std::wstring& entry);
  static bool WriteHttpFile(const std::wstring& entry);
  static bool WriteDebugFile(const std::wstring& entry);
  static bool WriteMftTransferFile(const std::wstring& entry);
  static bool WriteErrorFile(const std::wstring& entry);
  static bool WriteTransferErrorFile(const std::wstring& entry);
  static bool WriteKindFile(int kind, const std::wstring& entry);
};
