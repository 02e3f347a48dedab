#pragma once
// The scene of the tray tests: a temporary VELOTRA_ROOT with the velotray
// stand-in in its program folder (tests/support/TrayProgram.h) and a data
// folder, the configuration object pointing at it with the current account
// as the configured user, a script for the tray (VELOTRAY_SCRIPT) whose
// record the test reads and which keeps the tray's own state below the
// root, and the local HTTP server on free ports so that the trays' port
// reports reach the tray manager. The trays a test started are killed when
// it ends.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace velo::test {

// One line of the tray's record (see programs/velotray/TrayLog.h).
struct TrayLogLine {
  std::string event;
  pid_t pid = 0;
  std::string user;
  int port = 0;
  std::vector<std::string> args;
  int connection = 0;
  std::string text;
  std::string path;
  int status = 0;
  bool resumed = false;  // the request's connection resumed a TLS session
};

// How long a tray launch waits for the stand-in's port report in these
// tests. A tray that reports comes as soon as it is up, so the bound costs
// nothing there; it covers a start on a loaded machine, which took over
// three seconds. Tests of a tray that never reports set their own.
inline constexpr int kTrayFixtureStartWaitMs = 30000;

// The page origin the suite's local HTTP server lists in "allowed_origins".
inline constexpr char kTrayFixturePageOrigin[] = "http://page.test:8000";

// The account this test runs as.
std::string CurrentUser();
// Waits until `done` is true, at most timeoutMs; true when it became true.
bool WaitFor(const std::function<bool()>& done, int timeoutMs);

class TrayFixture : public ::testing::Test {
 protected:
  // The server runs for the whole suite: stopping the embedded server takes
  // a moment, and nothing of it belongs to one test.
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // Starts the suite's server on ports the system chooses.
  static void StartServer();
  // The service stops its server and starts it again, on ports the system
  // chooses anew (httpPort_ and sslPort_ follow).
  static void RestartServer();
  void SetUp() override;
  void TearDown() override;

  // Writes the tray's script: the record's path, the state folder and then
  // the given members (JSON text without braces, may be empty).
  void WriteScript(const std::string& members);
  // The trays' own state folder (their store, its secret, their logs).
  std::filesystem::path TrayStateFolder() const;
  std::vector<TrayLogLine> Log() const;
  std::vector<TrayLogLine> Events(const std::string& event) const;
  // The texts of every request the trays received, in order.
  std::vector<std::string> RequestTexts() const;
  // Waits until the trays received a request with exactly this text. The
  // default bound covers a tray started for the request on a loaded machine
  // (a start can take over ten seconds there).
  bool WaitRequest(const std::string& text, int timeoutMs = 30000) const;
  // Waits until the record holds `count` lines of the event.
  bool WaitEvents(const std::string& event, size_t count, int timeoutMs = 30000) const;

  // Starts velotray directly (not through the manager) with the eight
  // arguments; 0 when it could not be started.
  pid_t StartTray(const std::vector<std::string>& args);
  // Arguments for a tray of the given user, started as the service would.
  std::vector<std::string> TrayArgs(const std::string& user) const;

  // The origin the suite's server lists; a suite may set it before its
  // SetUpTestSuite runs.
  static std::string pageOrigin_;
  static int httpPort_;
  static int sslPort_;
  ScopedVeloRoot root_;
  std::filesystem::path data_;
  std::filesystem::path script_;
  std::filesystem::path log_;
  std::string user_;
  std::string previousScript_;
  bool hadScript_ = false;
};

// The tray link's scene on top: no tray session from an earlier test, the
// one-shot exchanges bounded by `exchangeMs` (restored after the test).
class TrayLinkFixture : public TrayFixture {
 protected:
  explicit TrayLinkFixture(int exchangeMs) : exchangeMs_(exchangeMs) {}
  void SetUp() override;
  void TearDown() override;
  // Every file of the service log, joined.
  std::string ServiceLogs() const;

  std::wstring wuser_;

 private:
  const int exchangeMs_;
  int previousExchangeMs_ = 0;
};

}  // namespace velo::test
