#pragma once
// How the platform layer tells about a problem nobody asked it about: a state
// file it could not read (damaged, a link, a FIFO), so that the fault shows
// as a clear line in the program's error log rather than as a silent default.
// The platform layer cannot reach the log itself (it sits below it): the
// program registers a reporter at start; until then, and in programs that
// register none, lines go to the standard error stream.
#include <functional>
#include <string>

namespace velo::platform {

using ProblemReporter = std::function<void(const std::string& line)>;

// Replaces the reporter (an empty one restores the standard error stream).
// Safe to call from any thread.
void SetProblemReporter(ProblemReporter reporter);

// Reports one line (UTF-8, without a line end). Safe from any thread; the
// reporter is called without the layer's lock held.
void ReportProblem(const std::string& line);

// "<what> <path>: <why>" for a file that could not be opened, read or
// parsed, the wording every state file uses.
void ReportStateFileProblem(const std::string& what, const std::string& path, const std::string& why);

}  // namespace velo::platform
