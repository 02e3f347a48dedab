#include "watchdog/WatchdogThread.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/StringConvert.h"
#include "platform/ImagePath.h"
#include "platform/NetstatText.h"
#include "platform/ProcessControl.h"
#include "platform/ProcessSnapshot.h"
#include "platform/ProgramRun.h"
#include "platform/VeloRoot.h"
#include "watchdog/NetstatPort.h"
#include "watchdog/ServiceRegistry.h"

namespace vp = velo::platform;

namespace {

constexpr wchar_t kTransferServiceProcess[] = L"velosvc.exe";
constexpr std::chrono::seconds kRoundInterval(10);
constexpr std::chrono::seconds kAfterEndingOwners(1);
constexpr std::chrono::seconds kOwnerStillRunning(10);

std::atomic<bool> stopFlag{false};  // set by a stop or pause, cleared by a start
std::atomic<int> runningCount{0};

std::mutex threadMutex;
std::condition_variable stopChanged;  // waited on with threadMutex
std::thread watchdog;                 // guarded by threadMutex
bool watchdogRunning = false;         // guarded by threadMutex: ends only under it
bool joining = false;                 // guarded by threadMutex: no start meanwhile

void PrintCommand(const std::string& command) {
  std::printf("command : %s\n", command.c_str());
  std::fflush(stdout);
}

// Waits, unless stopped; false when the stop flag is set.
bool WaitUnlessStopped(std::chrono::seconds time) {
  std::unique_lock<std::mutex> lock(threadMutex);
  return !stopChanged.wait_for(lock, time, [] { return stopFlag.load(); });
}

// A decimal process id with nothing else in the text.
bool ParsePid(const std::string& text, pid_t* pid) {
  if (text.empty() || text.size() > 9) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *pid = static_cast<pid_t>(value);
  return true;
}

// The Part's reading of an id for the wait: decimal, one leading sign
// allowed; false for any other text.
bool ParseSignedId(const std::string& text, long* id) {
  size_t at = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    at = 1;
  }
  if (at == text.size() || text.size() - at > 9) return false;
  long value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    value = value * 10 + (text[at] - '0');
  }
  *id = negative ? -value : value;
  return true;
}

// The root stands for the machine: a port held by another installation's
// process is none of this watchdog's business. Ids that name no process of
// any root (0 for a socket nobody holds, a damaged line) stay, as the
// command for them ends nothing.
OwnerIdSet OwnersOfThisRoot(const OwnerIdSet& owners) {
  OwnerIdSet kept;
  for (const std::string& id : owners) {
    pid_t pid = 0;
    if (ParsePid(id, &pid) && pid > 0 && !vp::IsProcessOfThisRoot(pid)) continue;
    kept.insert(id);
  }
  return kept;
}

void RestartTransferService() {
  std::vector<std::string> argv = vp::SplitImagePath(Utf8ToWide(TransferServiceImagePath));
  if (!argv.empty()) {
    argv.push_back("-start");
    int exitCode = 0;
    vp::RunProgramAndWait(argv, &exitCode);  // its outcome shows in the next round
  }
  PrintCommand("\"" + TransferServiceImagePath + "\" -start");
}

bool IsRootPresent() {
  std::error_code error;
  return std::filesystem::is_directory(vp::VeloRoot(), error);
}

// Ends the running mark under the thread lock, so that a start that finds
// the watchdog still running can rely on it to go on.
bool EndIfStopped() {
  std::lock_guard<std::mutex> lock(threadMutex);
  if (!stopFlag) return false;
  watchdogRunning = false;
  return true;
}

}  // namespace

bool WatchdogStopRequested() { return stopFlag; }

bool EndPortOwner(const std::string& id) {
  pid_t pid = 0;
  const bool ours = ParsePid(id, &pid) && pid > 1 && pid != ::getpid() && vp::IsProcessOfThisRoot(pid);
  const bool ended = ours && vp::KillProcess(pid);
  PrintCommand("taskkill /F /pid " + id);
  return ended;
}

bool IsProcessRunning(const std::wstring& name) {
  // Windows names the program with its ".exe"; here it has none.
  std::wstring program = name;
  const std::wstring suffix = L".exe";
  if (program.size() > suffix.size() && program.compare(program.size() - suffix.size(), suffix.size(), suffix) == 0)
    program.resize(program.size() - suffix.size());
  const std::string wanted = WideToUtf8(program);
  for (const vp::ProcessEntry& entry : vp::SnapshotProcesses()) {
    if (stopFlag) return false;
    if (entry.exeFile == wanted && vp::IsProcessRunning(entry.processId) && vp::IsProcessOfThisRoot(entry.processId))
      return true;
  }
  return false;
}

void RunWatchdogRound() {
  // A root removed while the watchdog runs has no transfer service left to
  // bring back: a start would only make its folders again.
  if (!IsRootPresent() || IsProcessRunning(kTransferServiceProcess) || stopFlag) return;

  PortSet ports = GetDefaultPorts();
  ReadServerConfPorts(ports, ConfigurationFolder);
  NetstatResult netstat;
  netstat.text = vp::NetstatText();
  if (SkipNetstatHeader(netstat)) ParseNetstatOutput(netstat);
  const OwnerIdSet owners = OwnersOfThisRoot(CollectPortOwnerPids(netstat, ports));

  if (!owners.empty()) {
    for (const std::string& id : owners) EndPortOwner(id);
    if (!WaitUnlessStopped(kAfterEndingOwners)) return;
    for (const std::string& id : owners) {
      long pid = 0;
      if (!ParseSignedId(id, &pid)) continue;
      if (vp::IsProcessRunning(static_cast<pid_t>(pid)) && !WaitUnlessStopped(kOwnerStillRunning)) return;
    }
  }
  RestartTransferService();
}

void WatchdogThreadProc() {
  for (;;) {
    if (!stopFlag) RunWatchdogRound();
    if (!WaitUnlessStopped(kRoundInterval) && EndIfStopped()) break;
  }
  --runningCount;
}

void StartWatchdogThread() {
  std::lock_guard<std::mutex> lock(threadMutex);
  if (joining) return;
  stopFlag = false;
  if (watchdogRunning) return;  // it sees the cleared flag and goes on
  // One that has ended (or is on its way out after marking so) is joined.
  if (watchdog.joinable()) watchdog.join();
  // Counted from here, so that the count is right as soon as this returns.
  ++runningCount;
  try {
    watchdog = std::thread(WatchdogThreadProc);
  } catch (...) {
    --runningCount;
    throw;
  }
  watchdogRunning = true;
}

void StopWatchdogThread() {
  {
    std::lock_guard<std::mutex> lock(threadMutex);
    stopFlag = true;
  }
  stopChanged.notify_all();
}

void JoinWatchdogThread() {
  std::thread ended;
  {
    std::lock_guard<std::mutex> lock(threadMutex);
    stopFlag = true;
    joining = true;
    ended = std::move(watchdog);
  }
  stopChanged.notify_all();
  if (ended.joinable()) ended.join();
  std::lock_guard<std::mutex> lock(threadMutex);
  joining = false;
}

int RunningWatchdogCount() { return runningCount; }
