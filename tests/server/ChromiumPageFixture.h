#pragma once
// The scene of the headless Chromium tests: the tray fixture (or one derived
// from it) whose suite serves one page of testkit/page from a listed origin,
// the origin the suite's local server allows. A test skips itself where
// Chromium is not installed (ChromiumMissing).
#include <filesystem>
#include <memory>

#include "tests/server/HeadlessChromium.h"
#include "tests/server/StaticPageServer.h"
#include "tests/support/TestSupport.h"
#include "tests/tray/TrayFixture.h"

namespace velo::test {

template <const char* kPageFile, class Base = TrayFixture>
class ChromiumPageFixture : public Base {
 protected:
  using Base::Base;

  static void SetUpTestSuite() {
    Page() = std::make_unique<StaticPageServer>(
        ReadFile(std::filesystem::path(VELO_SOURCE_DIR) / "testkit" / "page" / kPageFile));
    Base::pageOrigin_ = Page()->Origin();
    Base::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    Base::TearDownTestSuite();
    Page().reset();
  }
  static std::unique_ptr<StaticPageServer>& Page() {
    static std::unique_ptr<StaticPageServer> page;
    return page;
  }
  static bool ChromiumMissing() { return !std::filesystem::exists(kChromium); }
};

}  // namespace velo::test
