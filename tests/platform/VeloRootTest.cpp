/*
 * Checks that drive-letter paths map below the root folder, as narrow and wide strings, and which
 * root applies when VELOTRA_ROOT is unset.
 */
#include "platform/VeloRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/TestSupport.h"

TEST(VeloRoot, MapsWindowsPathsUnderTheRoot) {
  velo::test::ScopedVeloRoot root;
  const std::string r = root.path().string();
  // The drive prefix, in either case, gives way to the root; without one, "relative\dir" only has
  // its backslash turned.
  struct Case { std::string in, out; } cases[] = {
      {"C:\\Logs\\", r + "/Logs/"},
      {"c:/Logs/VELOTRA", r + "/Logs/VELOTRA"},
      {"C:\\", r + "/"},
      {"relative\\dir", "relative/dir"},
      {"/already/native", "/already/native"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(velo::platform::MapWindowsPath(c.in), c.out) << c.in;
  EXPECT_EQ(velo::platform::MapWindowsPath(std::wstring(L"C:\\Logs\\")),
            root.path().wstring() + L"/Logs/");
}

TEST(VeloRoot, DefaultsWhenUnset) {
  velo::test::ScopedVeloRoot root;
  ::unsetenv("VELOTRA_ROOT");
  // The variable is removed after root is built, so nothing set there can hide the default.
  EXPECT_EQ(velo::platform::VeloRoot(), "/var/lib/velotra");
}
