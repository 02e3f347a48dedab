// Component lines follow the data folder's property.conf: off by default,
// on once "logLevel" turns the debug log on (seen within the recheck
// period), with the text formatted only when the line is written.
#include "service/ComponentLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "service/VelosvcConfig.h"
#include "tests/common/LogTestSupport.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ComponentLog, FollowsPropertyConfAndFormatsOnlyWrittenLines) {
  velo::test::ScopedVeloRoot root;
  const fs::path data = root.path() / "data";
  fs::create_directories(data);
  CVelosvcConfig::ReleaseInstance();
  CVelosvcConfig::GetInstance()->UpdateSettings(
      [&](VelosvcSettings& s) { s.velosvc_path = data.string(); });
  velo::test::SetLogRoot((root.path() / "logs").string() + "/");
  const fs::path debugFile = root.path() / "logs" / "VELOTRA" / velo::test::TodayLogName("DEBUG");
  const auto contents = [&] { return fs::exists(debugFile) ? velo::test::ReadFile(debugFile) : ""; };

  int formatted = 0;
  const auto make = [&] {
    ++formatted;
    return std::wstring(L"CTest::Line formatted\r\n");
  };
  WriteComponentLog(L"CTest::Line off\r\n");
  WriteComponentLogWith(make);
  EXPECT_FALSE(IsComponentLogOn());
  EXPECT_EQ(formatted, 0) << "a line whose level is off is never formatted";
  EXPECT_EQ(contents(), "");

  // Turned on: seen once the cached switch is checked again.
  velo::test::WriteFile(data / "property.conf", "{\"logLevel\":2}");
  ASSERT_TRUE(velo::test::WaitUntil(IsComponentLogOn, 5s)) << "the new property.conf was not seen";
  WriteComponentLogWith(make);
  EXPECT_EQ(formatted, 1);
  EXPECT_NE(contents().find("\tCTest::Line formatted\r\n"), std::string::npos) << contents();

  // And off again.
  velo::test::WriteFile(data / "property.conf", "{\"logLevel\":0, \"other\":1}");
  ASSERT_TRUE(velo::test::WaitUntil([] { return !IsComponentLogOn(); }, 5s));
  CVelosvcConfig::ReleaseInstance();
}
