#include "common/VeloLog.h"

#include <algorithm>
#include <chrono>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "common/PathHelper.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/VeloLogFile.h"
#include "common/VeloLogRepeats.h"
#include "platform/FileAccount.h"
#include "platform/NoFollowFile.h"
#include "platform/VeloRoot.h"

std::string CVeloLog::LogRootFolder = "C:\\Logs\\";
boost::shared_mutex CVeloLog::LogRootFolderMutex;

namespace {

// One kind's process-wide state; the mutex guards the name and the file.
// repeatMutex guards repeats; it is taken alone by a writer, or inside the
// kind's mutex by Init, and no other lock is taken while it is held.
struct Kind {
  boost::mutex mutex;
  std::wstring name;                      // empty until the first good Init
  boost::shared_ptr<CVeloLogFile> file;   // empty until the kind's first entry
  boost::mutex repeatMutex;
  CVeloLogRepeats repeats;
};

std::array<Kind, CVeloLog::kKindCount>& Kinds() {
  static std::array<Kind, CVeloLog::kKindCount> kinds;
  return kinds;
}

const wchar_t* const kNameFormats[CVeloLog::kKindCount] = {
    L"%d-%02d-%02d_VELOTRA_BASIC.LOG",       L"%d-%02d-%02d_VELOTRA_HTTP.LOG",
    L"%d-%02d-%02d_VELOTRA_DEBUG.LOG",       L"%d-%02d-%02d_VELOTRA_MFTTRANSFER.LOG",
    L"%d-%02d-%02d_VELOTRA_ERROR.LOG",       L"%d-%02d-%02d_VELOTRA_TRANSFERERROR.LOG",
};

constexpr int kLogOpenFlags = _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY;

// Until when (steady clock, ns) the names of the last good Init hold: at most
// a second, and never past the next local midnight.
std::atomic<int64_t> namesValidUntil{0};

// The clock of the repeat folding; empty: the steady clock.
std::atomic<CVeloLog::RepeatClock> repeatClock{nullptr};

// The budget the calling thread's lines count against (AccountScope).
thread_local std::string threadAccount;

// Every account's budget, shared by every log object and kind.
CVeloLogBudget::Verdict PassBudget(const std::string& account, size_t characters) {
  static boost::mutex budgetMutex;
  static CVeloLogBudget budget;
  const CVeloLog::RepeatClock clock = repeatClock.load(std::memory_order_acquire);
  const auto now = clock != nullptr ? clock() : std::chrono::steady_clock::now();
  boost::lock_guard<boost::mutex> lock(budgetMutex);
  return budget.Pass(account, characters, now);
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CVeloLog::CVeloLog() { RefreshNames(); }

CVeloLog::CVeloLog(bool detailOnly, boost::shared_ptr<CPropertyDataBase> options)
    : options(std::move(options)), detailOnly(detailOnly) {
  RefreshNames();
}

void CVeloLog::RefreshNames() {
  if (SteadyNowNs() < namesValidUntil.load(std::memory_order_acquire)) return;
  Init();
}

CVeloLog::~CVeloLog() = default;

std::string CVeloLog::LogFolderA() {
  std::string root;
  {
    boost::shared_lock<boost::shared_mutex> lock(LogRootFolderMutex);
    root = LogRootFolder;
  }
  return JoinPathA(velo::platform::MapWindowsPath(root), "VELOTRA");
}

std::array<std::wstring, CVeloLog::kKindCount> CVeloLog::DatedFileNames(const std::tm& date) {
  std::array<std::wstring, kKindCount> names;
  for (int i = 0; i < kKindCount; ++i) {
    names[i] = (boost::wformat(kNameFormats[i]) % (date.tm_year + 1900) % (date.tm_mon + 1) %
                date.tm_mday)
                   .str();
  }
  return names;
}

void CVeloLog::Init() {
  auto& kinds = Kinds();
  // Level order, so that every Init takes the six locks the same way.
  std::array<boost::unique_lock<boost::mutex>, kKindCount> locks;
  for (int i = 0; i < kKindCount; ++i) locks[i] = boost::unique_lock<boost::mutex>(kinds[i].mutex);

  const std::string folder = LogFolderA();
  boost::system::error_code ec;
  const boost::filesystem::path folderPath(folder);
  // A missing folder is not an error of the test (Boost still fills ec).
  const boost::filesystem::file_status status = boost::filesystem::status(folderPath, ec);
  if (status.type() == boost::filesystem::status_error) return;
  if (!boost::filesystem::exists(status)) {
    if (!velo::platform::CreateStateFolders(folder, 0777)) return;
  }
  const std::wstring wideFolder = Utf8ToWide(folder);
  const int64_t now = SteadyNowNs();
  const std::tm date = boost::posix_time::to_tm(boost::posix_time::second_clock::local_time());
  const auto names = DatedFileNames(date);
  for (int i = 0; i < kKindCount; ++i) {
    const std::wstring name = JoinPathW(wideFolder, names[i]);
    // A new file (a new day, another root) starts with every line written
    // once again.
    if (name != kinds[i].name) {
      boost::lock_guard<boost::mutex> repeatLock(kinds[i].repeatMutex);
      kinds[i].repeats.Clear();
    }
    kinds[i].name = name;
  }
  const int64_t toMidnight =
      (86400 - (date.tm_hour * 3600 + date.tm_min * 60 + date.tm_sec)) * 1000000000LL;
  namesValidUntil.store(now + std::min<int64_t>(1000000000LL, toMidnight),
                        std::memory_order_release);

  // Release in the reverse order (the early returns above do the same, as
  // the array destroys its locks last to first).
  for (int i = kKindCount - 1; i >= 0; --i) locks[i].unlock();
}

int CVeloLog::KindIndex(int level) {
  switch (level) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    case 32: return 5;
    default: return -1;
  }
}

const std::wstring& CVeloLog::HeaderLine(int level) {
  static const std::wstring kNone;
  static const std::wstring kHeaders[kKindCount] = {
      L"",
      L"========================= HTTP Log Message =========================\r\n",
      L"========================= Debug Log Message =========================\r\n",
      L"========================= MFTTransfer Log Message =========================\r\n",
      L"========================= Error Log Message =========================\r\n",
      L"========================= Transfer Error Log Message =========================\r\n",
  };
  const int kind = KindIndex(level);
  return kind < 0 ? kNone : kHeaders[kind];
}

const std::wstring& CVeloLog::SeparatorLine() {
  static const std::wstring kSeparator =
      L"\r\n" + std::wstring(71, L'-') + L"\r\n";
  return kSeparator;
}

std::wstring CVeloLog::FormatTimeStamp(const boost::posix_time::ptime& time) {
  return boost::posix_time::to_simple_wstring(time);
}

std::wstring CVeloLog::ComposeEntry(int level, int flags, const std::wstring& text) {
  std::wstring entry;
  if (flags & 1) {
    entry = FormatTimeStamp(boost::posix_time::microsec_clock::local_time());
    entry += L'\t';
  }
  if (flags & 2) entry += HeaderLine(level);
  entry += text;
  if (flags & 4) entry += SeparatorLine();
  return entry;
}

std::wstring CVeloLog::CutLongLines(std::wstring text) {
  // Most entries are short: they pass without a copy.
  const auto longLine = [&](size_t from) {
    for (size_t start = from; start < text.size();) {
      const size_t end = std::min(text.find(L'\n', start), text.size());
      if (end - start > kMaxLineLength) return start;
      start = end + 1;
    }
    return std::wstring::npos;
  };
  size_t start = longLine(0);
  if (start == std::wstring::npos) return text;
  std::wstring cut = text.substr(0, start);
  while (start < text.size()) {
    size_t end = std::min(text.find(L'\n', start), text.size());
    // The CR of a CR LF stays with the line end.
    const size_t lineEnd = end > start && end < text.size() && text[end - 1] == L'\r' ? end - 1 : end;
    const size_t length = lineEnd - start;
    if (length > kMaxLineLength) {
      cut.append(text, start, kMaxLineLength);
      cut += L" [... cut, " + std::to_wstring(length) + L" characters in all]";
      cut.append(text, lineEnd, end - lineEnd);
    } else {
      cut.append(text, start, end - start);
    }
    if (end < text.size()) cut += L'\n';
    start = end + 1;
  }
  return cut;
}

void CVeloLog::CopySwitches() {
  if (!options) return;
  basicLog = options->IsBasicLog();
  httpLog = options->IsHttpLog();
  debugLog = options->IsDebugLog();
  mtLog = options->IsMTLog();
  detailLog = options->IsDetailLog();
}

bool CVeloLog::PassesSwitches(int level) const {
  if (detailOnly && !detailLog) return false;
  if (level == 1 && !basicLog) return false;
  if (level == 2 && !httpLog) return false;
  if (level == 4 && !debugLog) return false;
  return true;
}

bool CVeloLog::PassesLevel(int level) const { return PassesSwitches(level); }

bool CVeloLog::IsOn(int level) {
  CopySwitches();
  return KindIndex(level) >= 0 && PassesLevel(level);
}

void CVeloLog::Write(int level, int flags, std::wstring text) {
  if (!IsOn(level)) return;
  WritePassed(level, flags, std::move(text), BudgetAccount());
}

std::string CVeloLog::BudgetAccount() const {
  // The options' text is set before the job's logs are made and never
  // changed after, so it is read without a lock.
  if (options && !options->logAccount.empty()) return options->logAccount;
  return ThreadAccount();
}

void CVeloLog::WritePassed(int level, int flags, std::wstring text, const std::string& account) {
  text = CutLongLines(std::move(text));
  // Only the error lines of the service log's own files fold: the debug,
  // HTTP and basic logs are switched on to see everything that happens, and
  // a per-transfer log keeps every line of its transfer.
  if ((level == kError || level == kTransferError) && FoldsRepeatedErrorLines()) {
    Kind& kind = Kinds()[KindIndex(level)];
    const RepeatClock clock = repeatClock.load(std::memory_order_acquire);
    const auto now = clock != nullptr ? clock() : std::chrono::steady_clock::now();
    CVeloLogRepeats::Verdict verdict;
    {
      boost::lock_guard<boost::mutex> lock(kind.repeatMutex);
      verdict = kind.repeats.Pass(static_cast<wchar_t>(L'0' + (flags & 7)) + text, now);
    }
    if (!verdict.write) return;
    if (verdict.folded != 0) text = CVeloLogRepeats::WithRepeatCount(text, verdict.folded);
  }
  // The time stamp is taken here, before the kind's lock. A budgeted line
  // costs what it puts into the file.
  std::wstring entry = ComposeEntry(level, flags, text);
  if (!account.empty()) {
    const CVeloLogBudget::Verdict verdict = PassBudget(account, entry.size());
    if (!verdict.write) return;
    if (verdict.leftOut != 0)
      entry = ComposeEntry(level, flags, CVeloLogBudget::WithLeftOutCount(text, verdict.leftOut));
  }
  WriteLevelEntry(level, entry);
}

namespace {

std::wstring CutNote(std::size_t characters) {
  return L" [... cut, " + std::to_wstring(characters) + L" characters in all]";
}

}  // namespace

std::wstring CVeloLog::CutRequestText(const std::wstring& text) {
  if (text.size() <= kMaxRequestTextLength) return text;
  return std::wstring(text, 0, kMaxRequestTextLength) + CutNote(text.size());
}

std::wstring CVeloLog::CutRequestText(const std::string& utf8) {
  // Characters as the wide text counts them, counted in place.
  const std::size_t characters = ReadableUtf8Length(utf8);
  if (characters <= kMaxRequestTextLength) return Utf8ToWide(utf8);
  std::string head = utf8.substr(0, 4 * (kMaxRequestTextLength + 1));
  KeepReadableUtf8(head);
  return std::wstring(Utf8ToWide(head), 0, kMaxRequestTextLength) + CutNote(characters);
}

void CVeloLog::WriteForAccount(int level, int flags, std::wstring text, const std::string& account) {
  if (!IsOn(level)) return;
  WritePassed(level, flags, std::move(text), account);
}

std::string CVeloLog::BudgetName(const velo::platform::FileAccount& account) {
  if (account.IsService()) return {};
  if (account.IsNobody()) return "nobody";
  return "user " + std::to_string(account.Uid());
}

CVeloLog::AccountScope::AccountScope(std::string account) : previous(std::move(threadAccount)) {
  threadAccount = std::move(account);
}

CVeloLog::AccountScope::~AccountScope() { threadAccount = std::move(previous); }

std::string CVeloLog::ThreadAccount() { return threadAccount; }

void CVeloLog::SetRepeatClock(RepeatClock clock) { repeatClock.store(clock, std::memory_order_release); }

void CVeloLog::WriteLevelEntry(int level, const std::wstring& entry) {
  switch (level) {
    case kBasic: WriteBasicFile(entry); break;
    case kHttp: WriteHttpFile(entry); break;
    case kDebug: WriteDebugFile(entry); break;
    case kMftTransfer: WriteMftTransferFile(entry); break;
    case kError: WriteErrorFile(entry); break;
    case kTransferError: WriteTransferErrorFile(entry); break;
    default: break;
  }
}

void CVeloLog::WriteA(int flags, std::string text) { Write(kError, flags, Utf8ToWide(text)); }

bool CVeloLog::WriteKindFile(int index, const std::wstring& entry) {
  Kind& kind = Kinds()[index];
  boost::lock_guard<boost::mutex> lock(kind.mutex);
  // A file that failed to open stays in the slot until the name changes, so
  // a kind whose file cannot be opened is silent for the rest of the day.
  if (!kind.file || kind.file->GetPath() != kind.name) {
    // Log files live under the root: a link planted in place of one (or of
    // its folder) is never appended to.
    kind.file = boost::make_shared<CVeloLogFile>();
    kind.file->OpenState(kind.name, kLogOpenFlags);
  }
  kind.file->WriteEntry(0, entry);
  return true;
}

bool CVeloLog::WriteBasicFile(const std::wstring& entry) { return WriteKindFile(0, entry); }
bool CVeloLog::WriteHttpFile(const std::wstring& entry) { return WriteKindFile(1, entry); }
bool CVeloLog::WriteDebugFile(const std::wstring& entry) { return WriteKindFile(2, entry); }
bool CVeloLog::WriteMftTransferFile(const std::wstring& entry) { return WriteKindFile(3, entry); }
bool CVeloLog::WriteErrorFile(const std::wstring& entry) { return WriteKindFile(4, entry); }
bool CVeloLog::WriteTransferErrorFile(const std::wstring& entry) { return WriteKindFile(5, entry); }
