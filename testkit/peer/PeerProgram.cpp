/*
 * Walks a peer's command line option by option and holds the process until a stop signal. Next
 * picks an option, Value or Number then takes its argument, and bad input ends the process through
 * Fail. The stop signals have to be blocked before the wait for them.
 */
#include "testkit/peer/PeerProgram.h"

#include <pthread.h>

#include <cstdlib>
#include <utility>

namespace velo::testkit {

PeerArguments::PeerArguments(std::string program, int argc, char** argv)
    : program_(std::move(program)), argc_(argc), argv_(argv) {}

bool PeerArguments::Next() {
  if (next_ >= argc_) return false;
  option_ = argv_[next_++];
  return true;
}

std::string PeerArguments::Value() {
  if (next_ >= argc_) Fail(option_ + " needs a value");
  return argv_[next_++];
}

unsigned long PeerArguments::Number(unsigned long most) {
  const std::string text = Value();
  unsigned long number = 0;
  if (!ParseWholeNumber(text, most, number))
    Fail(option_ + " takes a whole number up to " + std::to_string(most) + ", not \"" + text + "\"");
  return number;
}

void PeerArguments::Fail(const std::string& why) const {
  std::cerr << program_ << ": " << why << "\n";
  std::exit(2);
}

bool ParseWholeNumber(const std::string& text, unsigned long most, unsigned long& number) {
  // At most 19 digits, so the sum cannot overflow a 64-bit unsigned long: 9999999999999999999 is
  // still below 2^64.
  if (text.empty() || text.size() > 19) return false;
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > most) return false;
  number = value;
  return true;
}

sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // sigwait needs the signals blocked; threads started later inherit this mask, so a stop signal
  // does not kill the process through them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

void WaitForStopSignal(const sigset_t& signals) {
  int signal = 0;
  sigwait(&signals, &signal);
}

}  // namespace velo::testkit
