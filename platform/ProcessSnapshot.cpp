#include "platform/ProcessSnapshot.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace velo::platform {

namespace fs = std::filesystem;

namespace {

bool AllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "pid (comm) state ppid ...": the name may hold blanks and parentheses, so
// the fields after it are found from the last ")".
bool ReadStat(const fs::path& folder, std::string* comm, pid_t* parent) {
  const std::string stat = ReadWhole(folder / "stat");
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  *comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return false;
  *parent = static_cast<pid_t>(ppid);
  return true;
}

}  // namespace

std::vector<ProcessEntry> SnapshotProcesses() {
  std::vector<ProcessEntry> entries;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!AllDigits(name)) continue;
    ProcessEntry entry;
    entry.processId = static_cast<pid_t>(std::stol(name));
    std::string comm;
    if (!ReadStat(it->path(), &comm, &entry.parentProcessId)) continue;
    const std::string cmdline = ReadWhole(it->path() / "cmdline");
    const std::string first = cmdline.substr(0, cmdline.find('\0'));
    if (!first.empty()) {
      const size_t slash = first.rfind('/');
      entry.exeFile = slash == std::string::npos ? first : first.substr(slash + 1);
    } else {
      entry.exeFile = comm;
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.processId < b.processId; });
  return entries;
}

}  // namespace velo::platform
