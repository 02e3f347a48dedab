#include "platform/CrashHandler.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

namespace velo::platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr size_t kPrefixSize = 1040;
constexpr size_t kPathSize = 4096;
constexpr int kMaxOffsetChanges = 64;
constexpr int kBacktraceFrames = 128;
constexpr size_t kAltStackSize = 128 * 1024;
// How far ahead the local-time offsets are prepared.
constexpr time_t kOffsetHorizon = 400 * 86400;

// From `from` on (until the next change) local time is UTC plus `offset`
// seconds.
struct OffsetChange {
  time_t from;
  long offset;
};

// Everything the handler needs, prepared at install time.
struct Settings {
  char prefix[kPrefixSize];
  char folder[kPathSize];
  char modulePath[kPathSize];
  OffsetChange offsets[kMaxOffsetChanges];
  int offsetCount;
};

// Install fills the slot the handler is not using and then publishes it, so
// a crash during a re-install sees either the old or the new settings whole.
Settings g_slots[2];
std::atomic<Settings*> g_active{nullptr};
std::mutex g_installMutex;
// The thread writing the report; 0 while none does.
std::atomic<pid_t> g_reportingThread{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<Settings*>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

// The handler's buffers; only the reporting thread touches them.
char g_dumpPath[kPathSize + kPrefixSize + 32];
char g_logPath[kPathSize + 32];
char g_text[kPathSize * 3 + kPrefixSize * 2 + 512];

// Appends to a fixed buffer without allocating; what does not fit is
// dropped and remembered.
class Text {
 public:
  Text(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) { buffer_[0] = '\0'; }

  Text& Add(const char* s) {
    while (*s != '\0') Put(*s++);
    return *this;
  }
  // Decimal, at least `width` digits (zero-padded).
  Text& Dec(long long value, int width = 1) {
    char digits[24];
    int n = 0;
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
    if (value < 0) Put('-');
    while (n > 0) Put(digits[--n]);
    return *this;
  }
  Text& Hex(unsigned long long value, int width) {
    Add("0x");
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) Put("0123456789abcdef"[(value >> shift) & 0xF]);
    return *this;
  }

  const char* data() const { return buffer_; }
  size_t size() const { return length_; }
  bool overflowed() const { return overflowed_; }

 private:
  void Put(char c) {
    if (length_ + 1 < capacity_) {
      buffer_[length_++] = c;
      buffer_[length_] = '\0';
    } else {
      overflowed_ = true;
    }
  }

  char* buffer_;
  size_t capacity_;
  size_t length_ = 0;
  bool overflowed_ = false;
};

bool WriteAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteText(int fd, const Text& text) { return WriteAll(fd, text.data(), text.size()); }

bool CopyString(char* target, size_t capacity, const std::string& source) {
  if (source.size() >= capacity) return false;
  std::memcpy(target, source.c_str(), source.size() + 1);
  return true;
}

long OffsetAt(time_t t) {
  tm local{};
  return ::localtime_r(&t, &local) != nullptr ? local.tm_gmtoff : 0;
}

// Samples the zone hour by hour and pins each change to the second, so the
// handler knows local time without the zone code (which takes a lock).
int PrepareOffsets(OffsetChange* changes, int capacity) {
  ::tzset();
  const time_t now = ::time(nullptr);
  long last = OffsetAt(now);
  int count = 0;
  changes[count++] = {std::numeric_limits<time_t>::min(), last};
  for (time_t t = now + 3600; t <= now + kOffsetHorizon && count < capacity; t += 3600) {
    const long offset = OffsetAt(t);
    if (offset == last) continue;
    time_t before = t - 3600;  // still the old offset
    time_t after = t;          // already the new one
    while (after - before > 1) {
      const time_t middle = before + (after - before) / 2;
      (OffsetAt(middle) == last ? before : after) = middle;
    }
    changes[count++] = {after, offset};
    last = offset;
  }
  return count;
}

struct LocalTime {
  long long year;
  int month, day, hour, minute, second, millisecond;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long long days, long long& year, int& month, int& day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long dayOfEra = days - era * 146097;
  const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long monthIndex = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

LocalTime ToLocalTime(const Settings& settings, const timespec& now) {
  long offset = settings.offsets[0].offset;
  for (int i = 1; i < settings.offsetCount; ++i)
    if (settings.offsets[i].from <= now.tv_sec) offset = settings.offsets[i].offset;
  const long long t = static_cast<long long>(now.tv_sec) + offset;
  long long days = t / 86400;
  long long seconds = t % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  LocalTime local{};
  CivilFromDays(days, local.year, local.month, local.day);
  local.hour = static_cast<int>(seconds / 3600);
  local.minute = static_cast<int>(seconds / 60 % 60);
  local.second = static_cast<int>(seconds % 60);
  local.millisecond = static_cast<int>(now.tv_nsec / 1000000);
  return local;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    default: return "?";
  }
}

bool IsDumpName(const char* name, const char* prefix, size_t prefixLength) {
  if (name[0] == '.') return false;
  const size_t length = std::strlen(name);
  return length >= prefixLength + 1 + 4 && std::memcmp(name, prefix, prefixLength) == 0 &&
         name[prefixLength] == '_' && std::memcmp(name + length - 4, ".dmp", 4) == 0;
}

bool WriteDump(int fd, const Settings& settings, int sig, const siginfo_t* info, pid_t tid,
               const LocalTime& local) {
  Text head(g_text, sizeof g_text);
  head.Add("VELOTRA crash dump\n")
      .Add("Signal: ").Dec(sig).Add(" (").Add(SignalName(sig)).Add(")\n")
      .Add("Code: ").Dec(info != nullptr ? info->si_code : 0).Add("\n")
      .Add("FaultAddress: ")
      .Hex(info != nullptr ? reinterpret_cast<unsigned long long>(info->si_addr) : 0, 16)
      .Add("\n")
      .Add("ProcessId: ").Dec(::getpid()).Add("\n")
      .Add("ThreadId: ").Dec(tid).Add("\n")
      .Add("Module: ").Add(settings.modulePath).Add("\n")
      .Add("LocalTime: ").Dec(local.year, 4).Add("-").Dec(local.month, 2).Add("-").Dec(local.day, 2)
      .Add(" ").Dec(local.hour, 2).Add(":").Dec(local.minute, 2).Add(":").Dec(local.second, 2)
      .Add(".").Dec(local.millisecond, 3).Add("\n\nBacktrace:\n");
  bool ok = WriteText(fd, head);

  void* frames[kBacktraceFrames];
  const int count = ::backtrace(frames, kBacktraceFrames);
  ::backtrace_symbols_fd(frames, count, fd);

  // The memory map places the backtrace's addresses in their modules.
  static const char kMapsTitle[] = "\nMemoryMap:\n";
  ok = WriteAll(fd, kMapsTitle, sizeof kMapsTitle - 1) && ok;
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    char block[1024];
    for (;;) {
      const ssize_t n = ::read(maps, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ok = WriteAll(fd, block, static_cast<size_t>(n)) && ok;
    }
    ::close(maps);
  }
  return ok;
}

void AppendRecord(const Settings& settings, const LocalTime& local, const char* dumpPath,
                  bool written) {
  Text logPath(g_logPath, sizeof g_logPath);
  logPath.Add(settings.folder).Add("/CrashDmp.log");
  if (logPath.overflowed()) return;
  Text record(g_text, sizeof g_text);
  record.Add("[").Dec(local.year, 4).Dec(local.month, 2).Dec(local.day, 2).Add("_")
      .Dec(local.hour, 2).Dec(local.minute, 2).Dec(local.second, 2).Dec(local.millisecond, 3)
      .Add("]\r\n")
      .Add("Prefix=").Add(settings.prefix).Add("\r\n")
      .Add("DumpPath=").Add(dumpPath).Add("\r\n")
      .Add("ProcessId=").Dec(::getpid()).Add("\r\n")
      .Add("CrashModulePath=").Add(settings.modulePath).Add("\r\n")
      .Add("SuccessWriteDump=").Add(written ? "yes" : "no").Add("\r\n");
  // Never through a link planted in the data folder (the handler runs as
  // root); O_NONBLOCK keeps a FIFO there from stopping the dump.
  const int fd = ::open(g_logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return;
  // One write, so records of processes crashing at once do not interleave.
  WriteText(fd, record);
  ::close(fd);
}

void WriteCrashReport(const Settings& settings, int sig, const siginfo_t* info, pid_t tid) {
  struct stat folder{};
  if (::stat(settings.folder, &folder) != 0 || !S_ISDIR(folder.st_mode)) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const LocalTime local = ToLocalTime(settings, now);

  char dumpName[kPrefixSize + 32];
  Text name(dumpName, sizeof dumpName);
  name.Add(settings.prefix).Add("_").Dec(local.year, 4).Dec(local.month, 2).Dec(local.day, 2)
      .Dec(local.hour, 2).Dec(local.minute, 2).Dec(local.second, 2).Add(".dmp");
  Text path(g_dumpPath, sizeof g_dumpPath);
  path.Add(settings.folder).Add("/").Add(dumpName);
  const bool named = !name.overflowed() && !path.overflowed();

  bool written = false;
  if (named) {
    const int fd =
        ::open(g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd >= 0) {
      PruneCrashDumps(settings.folder, settings.prefix, dumpName);
      written = WriteDump(fd, settings, sig, info, tid, local);
      written = ::close(fd) == 0 && written;
    }
  }
  AppendRecord(settings, local, named ? g_dumpPath : "", written);
}

// Restores the default action and raises the signal again. The signal is
// blocked while its handler runs, so it is delivered, and the process ends
// of it, as soon as the handler returns; a fault re-executed on return ends
// it the same way.
void DieOf(int sig) {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  ::raise(sig);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  const pid_t tid = ::gettid();
  pid_t reporting = 0;
  if (!g_reportingThread.compare_exchange_strong(reporting, tid)) {
    if (reporting != tid) {
      // Another thread is writing the report and will end the process;
      // wait for it, but not for ever.
      for (int i = 0; i < 300; ++i) {
        timespec pause{0, 100000000};
        ::nanosleep(&pause, nullptr);
      }
    }
    // Else a fault inside the report itself: give up on the report.
    DieOf(sig);
    return;
  }
  if (const Settings* settings = g_active.load(std::memory_order_acquire))
    WriteCrashReport(*settings, sig, info, tid);
  DieOf(sig);
}

}  // namespace

bool EnableCrashSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
      current.ss_size >= kAltStackSize)
    return true;
  // Kept for the life of the process: the thread may crash at any time.
  void* memory = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackSize;
  stack.ss_flags = 0;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, kAltStackSize);
    return false;
  }
  return true;
}

bool InstallCrashHandler(const std::string& prefix, const std::string& folder,
                         const std::string& modulePath) {
  std::lock_guard<std::mutex> lock(g_installMutex);
  Settings* current = g_active.load(std::memory_order_acquire);
  Settings* next = current == &g_slots[0] ? &g_slots[1] : &g_slots[0];
  std::memset(next, 0, sizeof *next);
  if (!CopyString(next->prefix, sizeof next->prefix, prefix) ||
      !CopyString(next->folder, sizeof next->folder, folder) ||
      !CopyString(next->modulePath, sizeof next->modulePath, modulePath))
    return false;
  next->offsetCount = PrepareOffsets(next->offsets, kMaxOffsetChanges);
  // The unwinder is loaded on first use, which allocates: do that now.
  void* frames[2];
  ::backtrace(frames, 2);
  g_active.store(next, std::memory_order_release);

  bool ok = EnableCrashSignalStack();
  struct sigaction action{};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (const int sig : kFatalSignals) ok = ::sigaction(sig, &action, nullptr) == 0 && ok;
  return ok;
}

int PruneCrashDumps(const char* folder, const char* prefix, const char* keepName) {
  if (folder == nullptr || prefix == nullptr) return 0;
  const size_t prefixLength = std::strlen(prefix);
  int deleted = 0;
  for (int pass = 0; pass < kCrashDumpMaxPrunePasses; ++pass) {
    const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) break;
    unsigned long long total = 0;
    char oldest[NAME_MAX + 1];
    bool found = false;
    alignas(8) char entries[2048];
    for (;;) {
      const ssize_t n = ::getdents64(dir, entries, sizeof entries);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (!IsDumpName(name, prefix, prefixLength)) continue;
        struct stat file{};
        if (::fstatat(dir, name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode)) continue;
        total += static_cast<unsigned long long>(file.st_size);
        // The current crash's dump is counted but never chosen.
        if (keepName != nullptr && std::strcmp(name, keepName) == 0) continue;
        if (!found || std::strcmp(name, oldest) < 0) {
          std::strncpy(oldest, name, sizeof oldest - 1);
          oldest[sizeof oldest - 1] = '\0';
          found = true;
        }
      }
    }
    const bool removed = total >= kCrashDumpBudgetBytes && found && ::unlinkat(dir, oldest, 0) == 0;
    ::close(dir);
    if (!removed) break;
    ++deleted;
  }
  return deleted;
}

}  // namespace velo::platform
