/*
 * Sends problem lines to one process-wide reporter, swapped and fetched under a mutex, or to
 * standard error.
 */
#include "platform/ProblemReport.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace velo::platform {

namespace {

std::mutex g_reporterMutex;
std::shared_ptr<const ProblemReporter> g_reporter;

}  // namespace

void SetProblemReporter(ProblemReporter reporter) {
  // An empty function becomes a null pointer, which ReportProblem tests for.
  auto next = reporter ? std::make_shared<const ProblemReporter>(std::move(reporter)) : nullptr;
  const std::lock_guard<std::mutex> lock(g_reporterMutex);
  g_reporter = std::move(next);
}

void ReportProblem(const std::string& line) {
  std::shared_ptr<const ProblemReporter> reporter;
  {
    const std::lock_guard<std::mutex> lock(g_reporterMutex);
    // This copy keeps the reporter alive if another thread replaces it mid-call, so it can run
    // unlocked.
    reporter = g_reporter;
  }
  if (reporter) {
    (*reporter)(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void ReportStateFileProblem(const std::string& what, const std::string& path, const std::string& why) {
  ReportProblem(what + " " + path + ": " + why);
}

}  // namespace velo::platform
