#pragma once
// The command line and the run the fake peers' programs share: options
// each followed by its value, and serving until SIGINT or SIGTERM.
#include <signal.h>

#include <exception>
#include <functional>
#include <iostream>
#include <string>

namespace velo::testkit {

class PeerArguments {
 public:
  PeerArguments(std::string program, int argc, char** argv);

  // Steps to the next option; false after the last.
  bool Next();
  bool Is(const char* option) const { return option_ == option; }
  // The option's value; a missing one ends the program (status 2).
  std::string Value();
  // The value as a whole number from 0 to most; anything else ends the
  // program (status 2).
  unsigned long Number(unsigned long most);
  // Ends the program (status 2) with "<program>: <why>".
  [[noreturn]] void Fail(const std::string& why) const;
  // Ends the program (status 2): the option is not known.
  [[noreturn]] void Unknown() const { Fail("unknown argument " + option_); }

 private:
  const std::string program_;
  const int argc_;
  char** const argv_;
  int next_ = 1;
  std::string option_;
};

// The whole number a text holds, from 0 to most; false for anything else
// (signs, spaces, other characters, too large).
bool ParseWholeNumber(const std::string& text, unsigned long most, unsigned long& number);

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// it starts afterwards; WaitForStopSignal takes them.
sigset_t BlockStopSignals();
void WaitForStopSignal(const sigset_t& signals);

// Runs the peer until SIGINT or SIGTERM: blocks both before the peer starts
// its threads, starts it, calls `started` (which prints where it listens),
// waits, and stops it. The exit status: 0, or 1 when it could not start
// (its reason on standard error).
template <class Peer>
int ServeUntilStopSignal(const std::string& program, Peer& peer, const std::function<void()>& started) {
  const sigset_t signals = BlockStopSignals();
  try {
    peer.Start();
  } catch (const std::exception& e) {
    std::cerr << program << ": " << e.what() << "\n";
    return 1;
  }
  started();
  WaitForStopSignal(signals);
  peer.Stop();
  return 0;
}

}  // namespace velo::testkit
