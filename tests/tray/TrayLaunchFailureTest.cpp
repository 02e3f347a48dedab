// A tray that cannot be started is tried again every second (the service's
// launcher) and at every request that needs it: the service's error log
// names the failure and its reason once, not once per try, and a launch
// that succeeds in between makes the next failure worth a line again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/VeloLog.h"
#include "service/VelosvcConfig.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrayProgram.h"
#include "tests/tray/TrayFixture.h"
#include "tray/VelotrayManager.h"

namespace fs = std::filesystem;
using velo::test::TrayFixture;

namespace {

class TrayLaunchFailure : public TrayFixture {
 protected:
  std::string ErrorLog() const {
    return velo::test::ReadFilesEndingWith(root_.path() / "Logs" / "VELOTRA", "_ERROR.LOG");
  }
  // What the launcher thread does once a second.
  int LookUp() {
    const auto manager = CVelotrayManager::GetInstance();
    manager->EnsureTrayRunning(wuser());
    return manager->GetTrayPort(false, wuser());
  }
  std::wstring wuser() const { return std::wstring(user_.begin(), user_.end()); }
};

TEST_F(TrayLaunchFailure, AProgramThatCannotRunIsLoggedOnceWithItsReason) {
  const fs::path program = velo::test::TrayProgramPath();
  // Not executable, for any account.
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  const std::string reason = "velotray not started as " + user_ + ": execve " + program.string() +
                             ": Permission denied\r\n";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(LookUp(), 0);
  std::string errors = ErrorLog();
  EXPECT_EQ(velo::test::Occurrences(errors, reason), 1u) << errors;
  EXPECT_EQ(velo::test::Occurrences(errors, "couldn't execute velotray\r\n"), 1u) << errors;
  // The command line of the failed launch, once: each try has a launch
  // identifier of its own, and the line is told by the rest.
  EXPECT_EQ(velo::test::Occurrences(errors, "\"" + velo::test::TrayPortFolder().string() + "\""), 1u) << errors;
  EXPECT_LE(velo::test::Occurrences(errors, "\n"), 5u) << errors;
  EXPECT_TRUE(Events("start").empty());

  // The program can run again: the launch succeeds and is logged.
  fs::permissions(program, fs::perms(0755));
  const int port = LookUp();
  ASSERT_NE(port, 0);
  EXPECT_EQ(Events("start").size(), 1u);
  ASSERT_TRUE(CVelotrayManager::GetInstance()->TerminateTrayProcess(wuser()));
  CVelotrayManager::GetInstance()->RemoveTrayPort(wuser());

  // A failure after a success is a launch worth a line again, once (its
  // reason, the same text within the minute, the log itself folds).
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LookUp(), 0);
  errors = ErrorLog();
  EXPECT_EQ(velo::test::Occurrences(errors, "\"" + velo::test::TrayPortFolder().string() + "\""), 3u) << errors;
  EXPECT_EQ(velo::test::Occurrences(errors, reason), 1u) << errors;
  fs::permissions(program, fs::perms(0755));
}

}  // namespace
