/*
 * Ignores SIGPIPE process-wide; an exec would inherit that, so ResetChildBeforeExec restores the
 * default first.
 */
#include "platform/ProcessSignals.h"

#include <csignal>

namespace velo::platform {

void IgnoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace velo::platform
