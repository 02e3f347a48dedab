#pragma once
// CVelotrayManager: the tray manager, in the minimal form that the service's
// start-up and control need. It knows where the tray program lies and
// whether it runs for a user; launching it in the user's session, asking it
// for its port and ending it are for the tray link to fill in, so this form
// never learns a port.
//
// Ownership: the process-wide pointer holds the manager from GetInstance
// until ReleaseInstance.
// Concurrency: velotrayPath is fixed at construction; launchMutex orders
// EnsureTrayRunning calls; portMutex guards trayPorts.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <map>
#include <string>

// File name of the tray program in the data folder. Linux programs carry no
// ".exe" extension.
inline constexpr wchar_t kVelotrayProgramName[] = L"velotray";

class CVelotrayManager {
 public:
  // The process-wide manager, made on first use from the configuration's
  // data folder.
  static boost::shared_ptr<CVelotrayManager> GetInstance();
  // Asks every tray program with a known port to end, then empties the
  // process-wide pointer.
  static void ReleaseInstance();

  CVelotrayManager();
  CVelotrayManager(const CVelotrayManager&) = delete;
  CVelotrayManager& operator=(const CVelotrayManager&) = delete;

  // True when a tray program runs under that user.
  bool IsExistProcess(const std::wstring& userName);
  // Makes sure the user's tray program runs and has reported its port.
  void EnsureTrayRunning(const std::wstring& userName);
  // The user's tray port; 0 when none is known.
  int GetTrayPort(bool cachedOnly, const std::wstring& userName);

  // The tray program's path: the data folder joined with kVelotrayProgramName.
  // Read directly by the firewall registration.
  std::wstring velotrayPath;

 private:
  boost::mutex launchMutex;
  boost::mutex portMutex;
  std::map<std::wstring, int> trayPorts;  // by user name
};
