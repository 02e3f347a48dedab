#include "server/ServerConf.h"

#include <cerrno>

#include "common/BoundedJson.h"
#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "platform/NoFollowFile.h"

namespace {

void WriteError(const std::string& path, const std::string& why) {
  CVeloLog log;
  log.Write(16, 1, L"Cannot use server.conf " + Utf8ToWide(path) + L": " + Utf8ToWide(why) + L"\r\n");
}

}  // namespace

bool ReadServerConf(const std::string& path, rapidjson::Document& document) {
  if (path.empty()) return false;
  std::string text;
  int error = 0;
  // The data folder is the service's own: a link or FIFO in place of the file
  // is refused, never followed or waited on.
  if (!velo::platform::ReadStateFile(path, text, &error)) {
    if (error != ENOENT) WriteError(path, velo::platform::DescribeOpenError(error));
    return false;
  }
  std::string why;
  if (!ParseBoundedJson(text, document, &why)) {
    WriteError(path, why);
    return false;
  }
  if (!document.IsObject()) {
    WriteError(path, "not a JSON object");
    return false;
  }
  return true;
}
