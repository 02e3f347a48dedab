#pragma once
// CTrayLaunchLog: the service-log lines of one tray launch
// (CVelotrayManager::ExecuteVelotray).
//
// While no tray can be started (no active or configured user, no program),
// the tray look-up tries the launch again every second and every try fails
// with the same lines. A launch that ends before it starts a process, with
// the very lines of the last launch that ended so, writes none: the log
// holds such a failure once, and the look-up opens no file while nothing
// changed. Its lines are therefore held until the launch either starts a
// process (they are written then, and later ones at once) or ends.
//
// The log is made, with the data folder's level switches, only when a line
// is written. Not thread-safe: the manager's launch execution lock guards a
// launch and the lines kept between launches.
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CVeloLog;

class CTrayLaunchLog {
 public:
  // Level and text of each line.
  using Lines = std::vector<std::pair<int, std::wstring>>;

  // lastEarlyEnd: the lines of the last launch that ended before it started
  // a process, kept by the caller between launches.
  explicit CTrayLaunchLog(Lines& lastEarlyEnd);
  // Ends the launch: the held lines of a launch that started nothing are
  // written unless they repeat the last such launch's.
  ~CTrayLaunchLog();
  CTrayLaunchLog(const CTrayLaunchLog&) = delete;
  CTrayLaunchLog& operator=(const CTrayLaunchLog&) = delete;

  // A line (its text with its own "\r\n") at the level, with a time stamp.
  void Write(int level, std::wstring text);
  // The launch starts a process: the held lines are written now, and so is
  // every later line; the next launch that ends early is written again.
  void Starting();

 private:
  void Emit(int level, const std::wstring& text);

  Lines& lastEarlyEnd;
  Lines held;
  bool started = false;
  std::unique_ptr<CVeloLog> log;  // made for the first line written
};
