#include "server/ServerConf.h"

#include <cerrno>

#include "common/BoundedJson.h"
#include "platform/NoFollowFile.h"
#include "platform/ProblemReport.h"

namespace vp = velo::platform;

bool ReadServerConf(const std::string& path, rapidjson::Document& document) {
  if (path.empty()) return false;
  std::string text;
  int error = 0;
  // The data folder is the service's own: a link or FIFO in place of the file
  // is refused, never followed or waited on. A missing file is the
  // defaults, not a fault.
  if (!vp::ReadStateFile(path, text, &error)) {
    if (error != ENOENT) vp::ReportStateFileProblem("Cannot read server.conf", path, vp::DescribeOpenError(error));
    return false;
  }
  std::string why;
  if (!ParseBoundedJson(text, document, &why)) {
    vp::ReportStateFileProblem("Damaged server.conf", path, why);
    return false;
  }
  if (!document.IsObject()) {
    vp::ReportStateFileProblem("Damaged server.conf", path, "not a JSON object");
    return false;
  }
  return true;
}
