#pragma once
// The velotray stand-in's record of what it was given: one JSON object per
// line, flushed at once, so a test can read it while the tray runs.
//   {"event":"start","pid":..,"user":"..","port":..,"args":[eight texts]}
//   {"event":"request","pid":..,"connection":n,"binary":false,"text":".."}
//   {"event":"post","pid":..,"path":"/response","status":200} (or "error")
//   {"event":"portFile","pid":..,"path":"..","text":".."}
//   {"event":"terminate","pid":..}
// Without a log path nothing is written.
#include <functional>
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace velotray {

class TrayLog {
 public:
  using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

  explicit TrayLog(const std::string& path);
  ~TrayLog();
  TrayLog(const TrayLog&) = delete;
  TrayLog& operator=(const TrayLog&) = delete;

  // Writes one line: "event" and "pid", then what `members` adds.
  void Line(const char* event, const std::function<void(Writer&)>& members = {});

 private:
  int fd_ = -1;
};

}  // namespace velotray
