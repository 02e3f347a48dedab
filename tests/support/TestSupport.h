#pragma once
// Fixtures shared by the test programs.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velo::test {

// A fresh temporary folder, removed with its contents on destruction.
// Every process still running whose command line names the folder (a
// program started from below it, such as the velotray stand-in a service
// under test started, or one given a path in it) is ended first, in every
// path out of the test, so none outlives it. The making of a folder ends
// such processes left by test programs that were killed before their
// tear-down (their folders name their process id).
class TempDir {
 public:
  TempDir();
  // A folder whose programs the test ends itself: neither its making nor
  // its removal looks at the other processes (a look reads every process's
  // command line, which takes up to seconds on a loaded machine).
  struct OwnProcessesOnly {};
  explicit TempDir(OwnProcessesOnly);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  void Make();

  std::filesystem::path path_;
  bool endsProcesses_ = true;
};

// Sets an environment variable for the object's lifetime (unset with a null
// value) and restores the previous state afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Ends (SIGKILL) every other process whose command line names the folder or
// a path below it and waits a little for each to end; how many it ended.
int EndProcessesNaming(const std::filesystem::path& folder);
// Ends the processes that name a temporary folder of a test program which
// no longer runs; how many it ended.
int EndProcessesOfEndedTests();

// Points VELOTRA_ROOT at a fresh temporary folder for the object's lifetime
// and restores the previous value afterwards. The machine's browser folders
// are out of reach meanwhile: the Firefox folder list is set to none (a test
// that wants one sets its own below the root).
class ScopedVeloRoot {
 public:
  ScopedVeloRoot();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnvironment root_;
  ScopedEnvironment firefox_;
  // The state folder of this user's programs (a tray's store and logs)
  // lies in the root too, never in the home folder.
  ScopedEnvironment state_;
};

// Lays down the agent's settings below root as the install step does: the
// registry value "configPath" naming root/config, a velosvc.conf there whose
// data folder is root/data and whose log root is root/Logs, and a server.conf
// whose ports are all 0, so that a started agent binds no fixed port. Returns
// the data folder.
std::filesystem::path WriteAgentSettings(const std::filesystem::path& root);

// Folder holding the built programs (velosvc, velomgr, fake peers).
std::filesystem::path BinDir();

// An installed service started through the service layer, as its "-start"
// does, without a program run of its own for the command: waits until the
// service reports running. Empty when it runs, else why not.
std::string StartInstalledService(const std::wstring& name, std::chrono::milliseconds limit);
// Stopped through the service layer, as "-stop" does, and waited for until
// its process has ended (a service that does not run is left so). Empty
// when it is stopped, else why not.
std::string StopInstalledService(const std::wstring& name, std::chrono::milliseconds limit);

struct ProcessResult {
  int exitCode = -1;   // exit status, or -signal when killed by a signal
  std::string output;  // stdout and stderr together
};

// Runs a program with arguments (no shell) and waits for it.
ProcessResult RunProcess(const std::filesystem::path& program,
                         const std::vector<std::string>& args);

// The output (stdout and stderr) of a started child read from `output`,
// the read end of its pipe, which is closed, and how the child ended.
ProcessResult WaitProcessOutput(pid_t pid, int output);

// The ordinary account ("uid:gid" of nobody) that tests run clients as when
// they check what one account may reach of another's.
constexpr char kNobodyAccount[] = "65534:65534";

// The "transferState" word of a page's state answer; "<body>" when it has
// none.
std::string PageStateWord(const std::string& body);

// A port no socket holds right now, for a program the test starts later.
unsigned FreePort();

// Checks the predicate every few milliseconds until it holds or the limit
// has passed; true when it held. Every wait of a test for another thread or
// process goes through here, so none waits without a bound.
bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit);

// Runs the work on a thread of its own and waits at most the limit for it to
// end; true when it ended. A test that proves "no deadlock" asserts on this,
// so a deadlock fails the test with its message instead of hanging it until
// ctest's kill. A work that does not end is left running (detached): the
// test has failed and its process ends soon after.
bool FinishesWithin(std::function<void()> work, std::chrono::milliseconds limit);

// Whether the process's signal mask of that /proc status field ("SigCgt:"
// caught, "SigIgn:" ignored, "SigBlk:" blocked) holds the signal.
bool ProcessSignalMaskHas(int pid, const char* field, int signal);

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);
// The texts of every regular file below the folder whose name ends with
// nameEnd (a kind of daily log, say; "" for every file), joined.
std::string ReadFilesEndingWith(const std::filesystem::path& folder, const std::string& nameEnd);
// How often the text holds `what`, counted without overlaps.
size_t Occurrences(const std::string& text, const std::string& what);

}  // namespace velo::test
