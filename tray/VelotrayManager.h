#pragma once
// CVelotrayManager: the service's one point of contact with the users' tray
// programs (velotray). It keeps the tray port table (which port each user's
// tray program listens on), learns ports from the tray's port report (the
// local HTTP server's "/response" route calls SetTrayPort and
// NotifyTrayStarted) or from the tray's port file, and finds, starts and ends
// tray programs (VelotrayManagerLaunch.cpp).
//
// User names are account names, compared exactly; an empty name means no
// particular user: any tray program counts, and a launch runs as the active
// user (the owner of the active graphical session, else the configured
// user).
//
// A port is taken into the table only when the listener on 127.0.0.1 at that
// port belongs to a tray program of that user: anything else could send the
// user's requests (file names, the verify key) to another program.
//
// Ownership: the process-wide pointer holds the manager from GetInstance
// until ReleaseInstance; callers that still hold a copy keep the object, which
// then launches nothing more.
// Concurrency and lock order: launchMutex (the look-up-or-launch paths of all
// users, one at a time) before launchExecutionMutex (a whole ExecuteVelotray),
// before trayStartedMutex, before portMutex. portMutex guards trayPorts and is
// never held while another lock is taken; trayStartedMutex guards the waits
// of trayStarted together with `stopping`.
#include <atomic>
#include <map>
#include <string>
#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>

// File name of the tray program in the data folder. Linux programs carry no
// ".exe" extension.
inline constexpr wchar_t kVelotrayProgramName[] = L"velotray";
// Port file of a tray program started without a user name; a named user's
// port file is named after the user.
inline constexpr wchar_t kTrayPortFileName[] = L"trayport";
// How long an asked tray program may take to end before it is killed.
inline constexpr int kTerminateTrayWaitMs = 5000;
// How long a launch waits for the started program to be running.
inline constexpr int kTrayReadyWaitMs = 5000;
// How long EnsureTrayRunning gives a running tray to write its port file.
inline constexpr int kPortFileRetryWaitMs = 1000;

class CVelotrayManager {
 public:
  // The process-wide manager, made on first use from the configuration's
  // data folder.
  static boost::shared_ptr<CVelotrayManager> GetInstance();
  // Service stop: empties the process-wide pointer, wakes every waiter and
  // asks every tray program with a known port to end (TerminateTray).
  static void ReleaseInstance();

  // The port texts of the local HTTP server, which a launch passes to the
  // tray program so that it can post its port report. The server sets them
  // when it starts; until then the defaults "5033" and "5543" stand.
  static void SetLocalServerPorts(const std::string& httpPort, const std::string& httpsPort);

  CVelotrayManager();
  CVelotrayManager(const CVelotrayManager&) = delete;
  CVelotrayManager& operator=(const CVelotrayManager&) = delete;

  // --- Tray port table. ---
  // Stores a reported port: text that is not a decimal number stores 0; a
  // port whose listener is not the user's tray program changes nothing (a
  // line in the error log says so).
  void SetTrayPort(const std::wstring& userName, const std::wstring& portText);
  // The same for a port number (0 is stored as it is).
  void SetTrayPortNumber(const std::wstring& userName, int port);
  void RemoveTrayPort(const std::wstring& userName);
  std::map<std::wstring, int> GetTrayPorts();
  // The user's port. With cachedOnly, or when a port is known, the table's
  // answer; otherwise a running tray's port file is read (a tray whose file
  // names no port is ended), a tray is started when none runs, and the call
  // waits for its report. 0 when no port could be had.
  int GetTrayPort(bool cachedOnly, const std::wstring& userName);
  // Makes sure the user's tray program runs and, when it can be learned,
  // that its port is known. Never ends a running tray.
  void EnsureTrayRunning(const std::wstring& userName);
  // The port in the user's port file; 0 when it is missing, empty or not
  // exactly a decimal number.
  int ReadTrayPortFile(const std::wstring& userName);
  // Waits until the user's port is known, at most the configured
  // "trayStartWaitMs"; returns at once while the manager is being released.
  // True when the port is known.
  bool WaitTrayStarted(const std::wstring& userName);
  // Wakes every WaitTrayStarted; the port report calls it after storing.
  void NotifyTrayStarted();
  // Asks the user's tray program to end: {"action":"terminate"} on a
  // one-shot exchange to the port the tray link knows for the user (else
  // `port`), never launching or connecting anything. Nothing is sent for
  // port 0. True when the tray answered exactly "true".
  bool TerminateTray(const std::wstring& userName, int port);
  // True when the listener on 127.0.0.1 at the port belongs to a tray
  // program of this installation running as the user (any user for an
  // empty name). Needs no manager: the tray link asks it before every
  // connection.
  static bool IsTrayListener(const std::wstring& userName, int port);

  // --- The tray program's processes (VelotrayManagerLaunch.cpp). ---
  // True when a tray program of this installation runs as the user (any
  // user for an empty name).
  bool IsExistProcess(const std::wstring& userName);
  // Ends the user's first running tray program: SIGTERM, at most
  // kTerminateTrayWaitMs, then SIGKILL. True when it was asked to end.
  bool TerminateTrayProcess(const std::wstring& userName);
  // Starts the tray program as the user (the active user for an empty name)
  // with the eight launch arguments; true when it was started and is then
  // found running.
  bool ExecuteVelotray(bool showTrayIcon, const std::string& programFolder,
                       const std::string& logFolder, const std::string& httpPort,
                       const std::string& httpsPort, const std::wstring& launchId,
                       const std::wstring& userName);

  // The tray program's path: the data folder joined with kVelotrayProgramName.
  // Fixed at construction; read directly by the firewall registration.
  const std::wstring velotrayPath;

 private:
  // Starts the user's tray with the configured arguments and a new launch
  // identifier, then waits for its port; nothing once stopping.
  void LaunchAndWait(const std::wstring& userName);
  // The port when 0 or when its listener is the user's tray program; 0 (and
  // a line in the error log naming `source`) otherwise.
  int CheckedPort(const std::wstring& userName, int port, const wchar_t* source);
  // The first running tray process of this installation for the user; 0
  // when none. With logFound it writes the look-up line of a found tray,
  // else the line of a process list that could not be read.
  pid_t FindTrayProcess(const std::wstring& userName, bool logFound);
  // True when pid is a running tray process of this installation for the
  // user.
  static bool IsTrayProcessOf(pid_t pid, const std::string& exeFile, const std::wstring& userName,
                              std::wstring* account);
  // The port file's path (UTF-8); empty for a name that is no file name.
  std::string PortFilePath(const std::wstring& userName) const;
  // Makes the port file the tray's own before it starts: created when
  // missing, owned by the tray's account, mode 0600.
  void PreparePortFile(const std::wstring& userName, uid_t uid, gid_t gid);

  boost::mutex launchMutex;
  boost::mutex launchExecutionMutex;

  boost::mutex trayStartedMutex;
  boost::condition_variable trayStarted;
  std::atomic<bool> stopping{false};  // written under trayStartedMutex

  boost::shared_mutex portMutex;
  std::map<std::wstring, int> trayPorts;  // by user name; guarded by portMutex
};
