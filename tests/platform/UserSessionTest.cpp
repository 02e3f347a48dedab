// Starting a program as a user, the active session's user, and ending and
// watching processes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/ProcessControl.h"
#include "platform/UserSession.h"
#include "tests/support/TestSupport.h"

namespace vp = velo::platform;
namespace fs = std::filesystem;

namespace {

// The account these tests start programs as. Without an account entry the name is empty, which
// CreateProcessAsUser refuses with ERROR_NONE_MAPPED.
std::string Me() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "";
}

// Waits for content and not just for the name, because the shell creates the file for its
// redirection before the command writes to it. The error code is checked last since file_size
// returns a huge non-zero value when it fails.
bool WaitForFile(const fs::path& path, int timeoutMs) {
  return velo::test::WaitUntil(
      [&path] {
        std::error_code ec;
        return fs::exists(path, ec) && fs::file_size(path, ec) != 0 && !ec;
      },
      std::chrono::milliseconds(timeoutMs));
}

// Each record becomes one file in a session folder. A user is returned only from a record with
// both ACTIVE=1 and a TYPE of x11 or wayland, whatever the order of its lines; in "active wayland"
// the inactive record of ann is passed over and bob from the second file is the answer.
TEST(ActiveSessionUserName, OnlyAnActiveGraphicalSessionCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::string user;
  } cases[] = {
      {"none", {}, ""},
      {"tty only", {"USER=ann\nACTIVE=1\nTYPE=tty\n"}, ""},
      {"inactive x11", {"USER=ann\nACTIVE=0\nTYPE=x11\n"}, ""},
      {"active wayland", {"USER=ann\nACTIVE=0\nTYPE=x11\n", "UID=1001\nUSER=bob\nACTIVE=1\nTYPE=wayland\n"}, "bob"},
      {"active x11", {"USER=cy\nTYPE=x11\nACTIVE=1\n"}, "cy"},
  };
  for (const Case& c : cases) {
    velo::test::TempDir dir;
    // The files are named from 1 upwards, so the second record of a case lands in the file "2".
    for (size_t i = 0; i < c.records.size(); ++i)
      velo::test::WriteFile(dir / std::to_string(i + 1), c.records[i]);
    EXPECT_EQ(vp::ActiveSessionUserName(dir.path()), c.user) << c.name;
  }
  // A sessions folder that does not exist reads as no active user.
  EXPECT_EQ(vp::ActiveSessionUserName("/nonexistent/sessions"), "");
}

// The argument after the script becomes $0 and the next one $1, so the script prints its first
// extra argument back and writes to the file named by the second. Quotes, semicolon and $(...)
// must arrive unchanged.
TEST(CreateProcessAsUser, ArgumentsAsGivenAndTheUsersEnvironment) {
  velo::test::TempDir dir;
  const fs::path out = dir / "out";
  vp::UserAccount me;
  // Supplies the home folder that the program's HOME is compared with below.
  ASSERT_EQ(vp::LookupAccount(Me(), &me), vp::ERROR_SUCCESS);
  pid_t pid = 0;
  ASSERT_EQ(vp::CreateProcessAsUser(Me(), "/bin/sh",
                                    {"-c", "printf '%s|%s|%s|%s|%s' \"$0\" \"$HOME\" \"$USER\" \"$LOGNAME\" \"$(id -u)\" > \"$1\"",
                                     "a \"b\";$(touch x)", out.string()},
                                    5000, &pid),
            vp::ERROR_SUCCESS);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(vp::WaitProcessEnd(pid, 5000));
  ASSERT_TRUE(WaitForFile(out, 5000));
  EXPECT_EQ(velo::test::ReadFile(out), "a \"b\";$(touch x)|" + me.home + "|" + Me() + "|" + Me() + "|" +
                                           std::to_string(::geteuid()));
  // Had a shell evaluated the argument, touch would have run; the relative name is looked up in
  // this process's working directory.
  EXPECT_FALSE(fs::exists("x"));
  EXPECT_FALSE(vp::IsProcessRunning(pid)) << "an ended child is collected, not left a zombie";
}

// As root the program runs as the named account: its uid, gid and groups,
// its HOME, in a session of its own. "nobody" is an account every system has;
// nothing is created for the test.
TEST(CreateProcessAsUser, AsAnotherAccountWhenRoot) {
  vp::UserAccount nobody;
  if (::geteuid() != 0 || vp::LookupAccount("nobody", &nobody) != vp::ERROR_SUCCESS)
    GTEST_SKIP() << "needs root and the account nobody";
  velo::test::TempDir dir;
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  // The umask may have trimmed the mode of the new folder, so write access for the other account
  // is set explicitly; without it the shell could not create its output file.
  fs::permissions(shared, fs::perms::all);
  const fs::path out = shared / "out";
  pid_t pid = 0;
  ASSERT_EQ(vp::CreateProcessAsUser("nobody", "/bin/sh",
                                    {"-c", "printf '%s|%s|%s|%s|%s' \"$(id -u)\" \"$(id -g)\" \"$HOME\" \"$USER\" "
                                           "\"$(ps -o sid= -p $$ | tr -d ' ')\" > \"$0\"",
                                     out.string()},
                                    5000, &pid),
            vp::ERROR_SUCCESS);
  ASSERT_TRUE(vp::WaitProcessEnd(pid, 5000));
  ASSERT_TRUE(WaitForFile(out, 5000));
  // The last field is the session id of the shell. It equals the shell's own pid only when the
  // shell leads a session, which shows that it was not left in this process's session.
  EXPECT_EQ(velo::test::ReadFile(out), std::to_string(nobody.uid) + "|" + std::to_string(nobody.gid) +
                                           "|" + nobody.home + "|nobody|" + std::to_string(pid));
}

// The environment is the account's, not this process's: its XDG folders,
// its locale switches and whatever else it holds stay behind, but for the
// installation's root and the names passed on.
TEST(UserEnvironment, BuiltForTheAccountKeepingOnlyWhatIsPassedOn) {
  velo::test::TempDir dir;
  // The comment line is skipped and the quotes are stripped, giving LANG=de_DE.UTF-8. LANGUAGE is
  // not taken over, as the expected list shows.
  velo::test::WriteFile(dir / "locale", "# the machine's default\nLANG=\"de_DE.UTF-8\"\nLANGUAGE=de\n");
  // A folder named after the account's uid and owned by this user, so it qualifies as the runtime
  // folder and replaces the /run/service set below.
  fs::create_directories(dir / "run" / std::to_string(::geteuid()));
  velo::test::ScopedEnvironment state("XDG_STATE_HOME", "/srv/service/state");
  velo::test::ScopedEnvironment config("XDG_CONFIG_HOME", "/srv/service/config");
  velo::test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", "/run/service");
  velo::test::ScopedEnvironment lang("LANG", "fr_FR.UTF-8");
  velo::test::ScopedEnvironment home("HOME", "/srv/service");
  velo::test::ScopedEnvironment zone("TZ", "Asia/Tokyo");
  velo::test::ScopedEnvironment other("VELOTRA_TEST_OTHER", "x");
  // Kept in the result although it is not among the names passed on.
  velo::test::ScopedEnvironment root("VELOTRA_ROOT", "/srv/root");
  // The empty shell field is what leads to SHELL=/bin/sh in the expected list.
  const vp::UserAccount account{"ann", ::geteuid(), ::getegid(), "/home/ann", ""};
  // Of the names passed on, TZ brings its value along, HOME still yields to the account's home
  // folder, and a variable that is not set adds no entry.
  const std::vector<std::string> built =
      vp::UserEnvironment(account, {"TZ", "HOME", "NOT_SET_VELOTRA"}, {dir / "locale", dir / "run"});
  const std::vector<std::string> expected = {
      "HOME=/home/ann",
      "LANG=de_DE.UTF-8",
      "LOGNAME=ann",
      std::string("PATH=") + (::geteuid() == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                               : "/usr/local/bin:/usr/bin:/bin"),
      "SHELL=/bin/sh",
      "TZ=Asia/Tokyo",
      "USER=ann",
      "VELOTRA_ROOT=/srv/root",
      "XDG_RUNTIME_DIR=" + (dir / "run" / std::to_string(::geteuid())).string(),
  };
  // Vectors are compared in order, so the entries must come sorted by name, and an extra entry
  // such as VELOTRA_TEST_OTHER would fail the test.
  EXPECT_EQ(built, expected);

  // Without a locale file the process's own LANG, then C.UTF-8; a runtime
  // folder that is not the account's is left out.
  const vp::UserAccount other_account{"bob", ::geteuid() + 1, ::getegid(), "/home/bob", "/bin/bash"};
  struct Case {
    const char* name;
    const char* lang;
    std::string expected;
  } cases[] = {{"own LANG", "fr_FR.UTF-8", "LANG=fr_FR.UTF-8"}, {"no LANG", nullptr, "LANG=C.UTF-8"}};
  for (const Case& c : cases) {
    velo::test::ScopedEnvironment lang2("LANG", c.lang);
    // This account's uid is one above that of the only folder under run, so no runtime folder fits
    // and no XDG_ entry may appear.
    const std::vector<std::string> env = vp::UserEnvironment(other_account, {}, {dir / "missing", dir / "run"});
    EXPECT_NE(std::find(env.begin(), env.end(), c.expected), env.end()) << c.name;
    for (const std::string& entry : env) EXPECT_NE(entry.rfind("XDG_", 0), 0u) << c.name << ": " << entry;
    EXPECT_NE(std::find(env.begin(), env.end(), "SHELL=/bin/bash"), env.end()) << c.name;
  }
}

TEST(CreateProcessAsUser, TheStartedProgramHasTheEnvironmentBuiltForItsAccount) {
  velo::test::TempDir dir;
  const fs::path out = dir / "out";
  // None of the service's XDG folders stays, also not for its own account:
  // root's tray keeps root's own state folder.
  velo::test::ScopedEnvironment config("XDG_CONFIG_HOME", "/srv/service/config");
  velo::test::ScopedEnvironment state("XDG_STATE_HOME", "/srv/service/state");
  velo::test::ScopedEnvironment passed("VELOTRA_TEST_PASSED", "kept");
  velo::test::ScopedEnvironment other("VELOTRA_TEST_OTHER", "dropped");
  pid_t pid = 0;
  // The last argument lists the variables to pass on; the other one set above is not named there
  // and must be dropped.
  ASSERT_EQ(vp::CreateProcessAsUser(Me(), "/bin/sh",
                                    {"-c", "env > \"$0\"", out.string()}, 5000, &pid, {"VELOTRA_TEST_PASSED"}),
            vp::ERROR_SUCCESS);
  ASSERT_TRUE(vp::WaitProcessEnd(pid, 5000));
  ASSERT_TRUE(WaitForFile(out, 5000));
  const std::string env = velo::test::ReadFile(out);
  // env prints one variable per line, so including the newline checks the whole value and not just
  // its beginning.
  EXPECT_NE(env.find("VELOTRA_TEST_PASSED=kept\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("VELOTRA_TEST_OTHER"), std::string::npos) << env;
  EXPECT_EQ(env.find("XDG_CONFIG_HOME"), std::string::npos) << env;
  EXPECT_EQ(env.find("XDG_STATE_HOME"), std::string::npos) << env;
}

// Bytes handed to the program reach it alone, on the descriptor its
// environment names, and end there; without any, it has neither the
// descriptor nor the variable.
TEST(CreateProcessAsUser, HandedBytesReachTheProgramOnItsDescriptor) {
  velo::test::TempDir dir;
  struct Case {
    const char* name;
    std::string handed;
    std::string expected;
  };
  // The explicit length keeps the embedded NUL, at which a plain C string would end. 15 is the 14
  // bytes written plus the literal's closing NUL, so the payload ends in a NUL too.
  const std::string secret("\x01secret\0bytes\xff", 15);
  // The output is the bytes read, the descriptor number from the variable, or "-" when it is
  // unset, and whether descriptor 3 was there.
  const std::vector<Case> cases = {
      {"handed", secret, secret + "|3|open"},
      {"none", "", "|-|closed"},
  };
  for (const Case& c : cases) {
    const fs::path out = dir / c.name;
    pid_t pid = 0;
    // cat returns only at end of file, so the writing side of the descriptor has to be closed once
    // the bytes are delivered; otherwise the program would not end and the wait below would time
    // out.
    ASSERT_EQ(vp::CreateProcessAsUser(
                  Me(), "/bin/sh",
                  {"-c",
                   "{ if [ -e /proc/self/fd/3 ]; then cat <&3; s=open; else s=closed; fi; "
                   "printf '|%s|%s' \"${VELOTRA_HANDED_FD:--}\" \"$s\"; } > \"$0\"",
                   out.string()},
                  5000, &pid, {}, nullptr, c.handed),
              vp::ERROR_SUCCESS)
        << c.name;
    ASSERT_TRUE(vp::WaitProcessEnd(pid, 5000)) << c.name;
    ASSERT_TRUE(WaitForFile(out, 5000)) << c.name;
    EXPECT_EQ(velo::test::ReadFile(out), c.expected) << c.name;
  }
}

TEST(CreateProcessAsUser, Failures) {
  velo::test::TempDir dir;
  velo::test::WriteFile(dir / "plain", "not a program");
  // Starts non-zero so that the check after the first failure proves the pid is reset to 0.
  pid_t pid = 123;
  EXPECT_EQ(vp::CreateProcessAsUser("no-such-account-velotra", "/bin/true", {}, 1000, &pid),
            vp::ERROR_NONE_MAPPED);
  EXPECT_EQ(pid, 0);
  EXPECT_EQ(vp::CreateProcessAsUser("", "/bin/true", {}, 1000, &pid), vp::ERROR_NONE_MAPPED);
  // The account is fine here and the program itself cannot be started, so the failure of execve
  // has to come back to the caller as an error code.
  EXPECT_EQ(vp::CreateProcessAsUser(Me(), (dir / "missing").string(), {}, 1000, &pid),
            vp::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(vp::CreateProcessAsUser(Me(), (dir / "plain").string(), {}, 1000, &pid),
            vp::ERROR_ACCESS_DENIED);
  // The reason of a failure, named.
  std::string why;
  EXPECT_EQ(vp::CreateProcessAsUser(Me(), (dir / "plain").string(), {}, 1000, &pid, {}, &why),
            vp::ERROR_ACCESS_DENIED);
  // The reason names the call that failed, its path and the system's error text.
  EXPECT_EQ(why, "execve " + (dir / "plain").string() + ": Permission denied");
  EXPECT_EQ(vp::CreateProcessAsUser(Me(), (dir / "missing").string(), {}, 1000, &pid, {}, &why),
            vp::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(why, "execve " + (dir / "missing").string() + ": No such file or directory");
  EXPECT_EQ(vp::CreateProcessAsUser("no-such-account-velotra", "/bin/true", {}, 1000, &pid, {}, &why),
            vp::ERROR_NONE_MAPPED);
  // This failure comes before any execve, so the reason speaks of the account instead.
  EXPECT_EQ(why, "no account named \"no-such-account-velotra\"");
  // Root may start programs as root, so the missing privilege shows only when the tests run as
  // another user.
  if (::geteuid() != 0) {
    EXPECT_EQ(vp::CreateProcessAsUser("root", "/bin/true", {}, 1000, &pid), vp::ERROR_PRIVILEGE_NOT_HELD);
  }
}

TEST(EndProcess, AskedFirstThenKilledAfterTheGrace) {
  pid_t polite = 0, stubborn = 0;
  ASSERT_EQ(vp::CreateProcessAsUser(Me(), "/bin/sleep", {"60"}, 5000, &polite), vp::ERROR_SUCCESS);
  // The empty trap makes the shell ignore SIGTERM, and its sleep commands inherit that, so only a
  // kill ends the loop.
  ASSERT_EQ(vp::CreateProcessAsUser(Me(), "/bin/sh", {"-c", "trap '' TERM; while :; do sleep 0.05; done"},
                                    5000, &stubborn),
            vp::ERROR_SUCCESS);
  EXPECT_TRUE(vp::IsProcessRunning(polite));
  // A wait that times out returns false and leaves the process running.
  EXPECT_FALSE(vp::WaitProcessEnd(polite, 50));
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(vp::EndProcess(polite, 3000));
  // Ending before the grace of 3000 ms is over shows that the request was enough and no kill was
  // needed.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(3000));
  EXPECT_FALSE(vp::IsProcessRunning(polite));

  // The shell must have set its trap before it is asked: wait until the
  // kernel lists SIGTERM among its ignored signals.
  ASSERT_TRUE(velo::test::WaitUntil(
      [stubborn] { return velo::test::ProcessSignalMaskHas(stubborn, "SigIgn:", SIGTERM); },
      std::chrono::seconds(5)));
  begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(vp::EndProcess(stubborn, 300));
  // At least the full 300 ms must pass, which shows that the kill is held back until the grace is
  // used up.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
  EXPECT_FALSE(vp::IsProcessRunning(stubborn));
  EXPECT_FALSE(vp::EndProcess(stubborn, 300)) << "nothing left to ask";
}

TEST(ProcessEnvironment, ValuesAndTheInstallationRoot) {
  velo::test::ScopedVeloRoot root;
  pid_t pid = 0;
  ASSERT_EQ(vp::CreateProcessAsUser(Me(), "/bin/sleep", {"60"}, 5000, &pid), vp::ERROR_SUCCESS);
  // The program was started while the scoped root was in place, so its environment carries that
  // root's path.
  EXPECT_EQ(vp::ProcessEnvironmentValue(pid, "VELOTRA_ROOT"), root.path().string());
  EXPECT_EQ(vp::ProcessEnvironmentValue(pid, "NO_SUCH_VARIABLE_VELOTRA"), std::nullopt);
  EXPECT_TRUE(vp::IsProcessOfThisRoot(pid));
  {
    // Changes the root of this process only. The running program keeps the one it was started
    // with, so the two no longer match until the block ends.
    velo::test::ScopedVeloRoot other;
    EXPECT_FALSE(vp::IsProcessOfThisRoot(pid));
  }
  // sleep opens no sockets, so it serves as the negative case.
  EXPECT_FALSE(vp::IsProcessListeningOnLoopback(pid));
  // The program would otherwise outlive the test by up to a minute.
  EXPECT_TRUE(vp::EndProcess(pid, 3000));
}

}  // namespace
