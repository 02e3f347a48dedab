/*
 * Checks the parts of the service framework that need no running service: command line, help text,
 * default settings and error messages. The settings are one static record that a later
 * CServiceManager does not refill, so a test that changes it has to put it back. The default name
 * comes from the program's file name; to try another name, the last test runs a copy of this
 * program and passes the expected name in VELO_EXPECT_SERVICE_NAME.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/ModulePath.h"
#include "service/ServiceEntry.h"
#include "service/ServiceManager.h"
#include "tests/support/TestSupport.h"

namespace {

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

}  // namespace

TEST(ServiceCommandLine, LowestModeWinsAndBadWordsStopTheReading) {
  // Reading goes left to right and ends at a bad word, but keeps the mode found so far: -install
  // -bogus -help gives Invalid with SERVICE_MODE_INSTALL and -bogus, and the help word is not
  // reached. Between valid modes the order does not matter, as the two rows with -install and
  // -start show.
  struct Case {
    std::vector<std::wstring> args;
    ServiceCommand command;
    int mode;
    std::wstring invalid;
  } cases[] = {
      {{}, ServiceCommand::Run, SERVICE_MODE_NONE, L""},
      {{L"-install"}, ServiceCommand::Run, SERVICE_MODE_INSTALL, L""},
      {{L"/UNINSTALL"}, ServiceCommand::Run, SERVICE_MODE_UNINSTALL, L""},
      {{L"-start", L"-install"}, ServiceCommand::Run, SERVICE_MODE_INSTALL, L""},
      {{L"-install", L"-start"}, ServiceCommand::Run, SERVICE_MODE_INSTALL, L""},
      {{L"-stop", L"-start"}, ServiceCommand::Run, SERVICE_MODE_STOP, L""},
      {{L"/consolestart", L"-Stop"}, ServiceCommand::Run, SERVICE_MODE_CONSOLE_START, L""},
      {{L"-START", L"/uninstall", L"-install"}, ServiceCommand::Run, SERVICE_MODE_UNINSTALL, L""},
      {{L"-help"}, ServiceCommand::Help, SERVICE_MODE_NONE, L""},
      {{L"/?"}, ServiceCommand::Help, SERVICE_MODE_NONE, L""},
      {{L"-install", L"-HELP"}, ServiceCommand::Help, SERVICE_MODE_INSTALL, L""},
      {{L"-help", L"-install"}, ServiceCommand::Help, SERVICE_MODE_NONE, L""},
      {{L"install"}, ServiceCommand::Invalid, SERVICE_MODE_NONE, L"install"},
      {{L"-"}, ServiceCommand::Invalid, SERVICE_MODE_NONE, L"-"},
      {{L"/"}, ServiceCommand::Invalid, SERVICE_MODE_NONE, L"/"},
      {{L""}, ServiceCommand::Invalid, SERVICE_MODE_NONE, L""},
      {{L"-update"}, ServiceCommand::Invalid, SERVICE_MODE_NONE, L"-update"},
      {{L"--install"}, ServiceCommand::Invalid, SERVICE_MODE_NONE, L"--install"},
      {{L"-install", L"-bogus", L"-help"}, ServiceCommand::Invalid, SERVICE_MODE_INSTALL, L"-bogus"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + Narrow(a) + "]";
    // Preset so that a mode the parser leaves unwritten shows up in the comparison.
    int mode = -5;
    std::wstring invalid;
    EXPECT_EQ(ParseServiceCommandLine(c.args, &mode, &invalid), c.command) << shown;
    // With Help the mode is not compared, so the mode given in those rows has no effect.
    if (c.command != ServiceCommand::Help) {
      EXPECT_EQ(mode, c.mode) << shown;
    }
    EXPECT_EQ(invalid, c.invalid) << shown;
  }
}

TEST(ServiceCommandLine, HelpLinesHaveTheirPrefixesAndEndings) {
  const std::string help = ServiceHelpText();
  std::vector<std::string> lines;
  size_t start = 0;
  // After the loop start is just past the last line break, so it equals the text's size only if
  // nothing follows that break.
  for (size_t nl; (nl = help.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(help.substr(start, nl - start));
  ASSERT_EQ(start, help.size()) << "ends with a line break";
  ASSERT_EQ(lines.size(), 6u);
  struct Case {
    size_t line;
    std::string prefix;
    bool blankAtEnd;
  } cases[] = {
      {0, "-help, -?: ", false},
      {2, "-install: ", false},
      {3, "-uninstall: ", true},
      {4, "-start: ", true},
      {5, "-stop: ", true},
  };
  for (const auto& c : cases) {
    const std::string& line = lines[c.line];
    EXPECT_EQ(line.rfind(c.prefix, 0), 0u) << line;
    EXPECT_GT(line.size(), c.prefix.size() + 3) << "has a sentence: " << line;
    EXPECT_EQ(!line.empty() && line.back() == ' ', c.blankAtEnd) << line;
  }
  EXPECT_EQ(lines[1], "") << "an empty line follows the first";
}

// Run again from a copy of this program named "my.service.tests" (see the
// programs test), the default name keeps what comes before the last period.
TEST(ServiceManager, DefaultsComeFromTheModuleFileName) {
  CServiceManager manager;
  const ServiceSettings& settings = CServiceManager::Settings();
  // Set only for the copy started by the last test; a direct run expects the program's own name,
  // service_tests.
  const char* expected = std::getenv("VELO_EXPECT_SERVICE_NAME");
  const std::wstring name = expected ? std::wstring(expected, expected + std::strlen(expected))
                                     : std::wstring(L"service_tests");
  EXPECT_EQ(settings.serviceName, name);
  EXPECT_EQ(settings.displayName, name);
  EXPECT_EQ(settings.imagePath, velo::platform::GetModuleFileName());
  EXPECT_EQ(settings.description, L"");
  EXPECT_EQ(settings.desiredAccess, 0xF01FFu);
  EXPECT_EQ(settings.serviceType, 16u);
  EXPECT_EQ(settings.startType, 2u);
  EXPECT_EQ(settings.errorControl, 1u);
  EXPECT_EQ(settings.controlsAccepted, 0u);
  EXPECT_EQ(settings.commandMode, SERVICE_MODE_NONE);
  // A later construction leaves the record alone.
  CServiceManager::Settings().description = L"kept";
  CServiceManager again;
  EXPECT_EQ(CServiceManager::Settings().description, L"kept");
  // The record outlives this test, so the description goes back to empty for the tests after it.
  CServiceManager::Settings().description.clear();
}

TEST(ServiceManager, FormatErrorMessage) {
  CServiceManager manager;
  const std::wstring text = manager.FormatErrorMessage(1073);
  // On a shorter text size() - 2 would wrap round and substr would throw.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), L"\r\n");
  EXPECT_EQ(manager.FormatErrorMessage(987654), L"");
}

TEST(ServiceManager, TwoPeriodsInTheFileNameKeepWhatIsBeforeTheLast) {
  if (std::getenv("VELO_EXPECT_SERVICE_NAME") != nullptr) GTEST_SKIP() << "already the copy";
  velo::test::TempDir dir;
  // The last period splits off .tests and leaves my.service; a cut at the first one would leave my
  // and fail in the copy.
  const auto copy = dir / "my.service.tests";
  std::filesystem::copy_file("/proc/self/exe", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  ::setenv("VELO_EXPECT_SERVICE_NAME", "my.service", 1);
  const auto result =
      velo::test::RunProcess(copy, {"--gtest_filter=ServiceManager.DefaultsComeFromTheModuleFileName"});
  ::unsetenv("VELO_EXPECT_SERVICE_NAME");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // A filter that matches no test also ends with 0 by default, so the output has to show that one
  // test ran.
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}
