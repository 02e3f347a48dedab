/*
 * Turns the server.conf file into a JSON object and a port list text into entries. ReadServerConf
 * goes on only while each stage succeeds: read, bounded parse, object check. ParseListeningPorts
 * cuts its text at commas, trims each piece and lets ParseEntry decode it, stopping at the first
 * bad one.
 */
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
  // The parsed array or scalar stays in `document`, so callers must go by the return value.
  if (!document.IsObject()) {
    vp::ReportStateFileProblem("Damaged server.conf", path, "not a JSON object");
    return false;
  }
  return true;
}

namespace {

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  // Blank text ends here, since substr would throw on npos.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool ParseEntry(std::string entry, ListeningPortEntry* out) {
  // The last colon, because an IPv6 address has its own: "[::1]:5033r" leaves "5033r".
  const size_t colon = entry.rfind(':');
  if (colon != std::string::npos) entry.erase(0, colon + 1);
  if (!entry.empty() && entry.back() == 's') {
    out->tls = true;
    entry.pop_back();
  } else if (!entry.empty() && entry.back() == 'r') {
    out->redirect = true;
    entry.pop_back();
  }
  // Five digits at most keep the value within 99999, so it cannot overflow; 65536 gets this far
  // and fails the range check below.
  if (entry.empty() || entry.size() > 5) return false;
  unsigned long value = 0;
  for (const char c : entry) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535) return false;
  out->port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

bool ParseListeningPorts(const std::string& text, std::vector<ListeningPortEntry>* entries) {
  entries->clear();
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string entry =
        Trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!entry.empty()) {
      ListeningPortEntry parsed;
      if (!ParseEntry(entry, &parsed)) return false;
      entries->push_back(parsed);
    }
    // Tested after the piece is handled, so the last one counts; "5033," ends with an empty piece,
    // which is skipped.
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}
