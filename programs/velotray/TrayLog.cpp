#include "programs/velotray/TrayLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace velotray {

TrayLog::TrayLog(const std::string& path) {
  if (path.empty()) return;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) std::fprintf(stderr, "velotray: cannot write %s\n", path.c_str());
}

TrayLog::~TrayLog() {
  if (fd_ >= 0) ::close(fd_);
}

void TrayLog::Line(const char* event, const std::function<void(Writer&)>& members) {
  if (fd_ < 0) return;
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("event");
  writer.String(event);
  writer.Key("pid");
  writer.Int(static_cast<int>(::getpid()));
  if (members) members(writer);
  writer.EndObject();
  // One appending write per line, so the lines of trays that share a log
  // file do not interleave.
  std::string line(buffer.GetString(), buffer.GetSize());
  line += '\n';
  (void)!::write(fd_, line.data(), line.size());
}

}  // namespace velotray
