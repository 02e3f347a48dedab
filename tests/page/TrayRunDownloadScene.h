#pragma once
// The scene of page downloads that the velotray stand-in runs itself: the
// tray's own transfer store below the test's root (XDG_STATE_HOME, which the
// service passes on to the trays it starts), the download folder, and the
// tray's answers that accept that folder. Shared by the tests that follow
// such a download over "/webpage", from a page in Chromium, and across a
// kill of velosvc.
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"

namespace velo::test {

// The script members of a tray that runs the downloads it is handed: the
// folder is the user's own, not on a mapped drive, and it exists.
inline constexpr char kTrayRunsDownloadsScript[] =
    R"("actions":{"networkDrive":{"payload":"{}"},"existFile":{"payload":"{\"value\":true}"}})";

class TrayRunDownloadScene {
 public:
  explicit TrayRunDownloadScene(const std::filesystem::path& root)
      : state_(root / "state"), stateHome_("XDG_STATE_HOME", state_.c_str()), folder_(root / "downloads") {
    std::filesystem::create_directories(folder_);
  }
  TrayRunDownloadScene(const TrayRunDownloadScene&) = delete;
  TrayRunDownloadScene& operator=(const TrayRunDownloadScene&) = delete;

  // Where the files arrive.
  const std::filesystem::path& folder() const { return folder_; }
  // The tray's store folder.
  std::filesystem::path store() const { return state_ / "velotray"; }

 private:
  const std::filesystem::path state_;
  ScopedEnvironment stateHome_;
  const std::filesystem::path folder_;
};

}  // namespace velo::test
