#pragma once
// CTrayLaunchLog: the service-log lines of one tray launch
// (CVelotrayManager::ExecuteVelotray).
//
// While no tray can be started (no active or configured user, no program, a
// program the user may not run, a tray that ends at once), the tray look-up
// tries the launch again every second and every try fails with the same
// lines. A launch that fails with the very lines of the last launch that
// failed writes none: the log holds such a failure, with its reason, once,
// and the look-up opens no file while nothing changed. Lines that differ
// from launch to launch only in what each launch makes anew (the launch
// identifier on the command line) are compared by a key without it. The
// lines are therefore held until the launch has either succeeded (they are
// written then, and later ones at once) or failed.
//
// The log is made, with the data folder's level switches, only when a line
// is written. Not thread-safe: the manager's launch execution lock guards a
// launch and the lines kept between launches.
#include <memory>
#include <string>
#include <vector>

class CVeloLog;

class CTrayLaunchLog {
 public:
  struct Line {
    int level = 0;
    std::wstring text;  // with its own "\r\n"
    std::wstring key;   // what a repeat is told by
    bool operator==(const Line& other) const { return level == other.level && key == other.key; }
  };
  using Lines = std::vector<Line>;

  // lastFailed: the lines of the last launch that failed, kept by the
  // caller between launches.
  explicit CTrayLaunchLog(Lines& lastFailed);
  // Ends the launch: the held lines of a launch that did not succeed are
  // written unless they repeat the last failed launch's.
  ~CTrayLaunchLog();
  CTrayLaunchLog(const CTrayLaunchLog&) = delete;
  CTrayLaunchLog& operator=(const CTrayLaunchLog&) = delete;

  // A line (its text with its own "\r\n") at the level, with a time stamp.
  void Write(int level, std::wstring text);
  // The same for a line told apart from the last failure's by `key`.
  void WriteKeyed(int level, std::wstring text, std::wstring key);
  // The launch succeeded: the held lines are written now, and so is every
  // later line; the next failed launch is written again.
  void Succeeded();

 private:
  void Emit(const Line& line);

  Lines& lastFailed;
  Lines held;
  bool succeeded = false;
  std::unique_ptr<CVeloLog> log;  // made for the first line written
};
