#pragma once
// The scene of page downloads that the velotray stand-in runs itself: the
// tray's own state folder (its transfer store) below the test's root (the
// script's "stateFolder": the service builds the tray's environment for its
// account, so the account's own state folder would be the tray's), the
// download folder, and the tray's answers that accept that folder. Shared by the tests that follow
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
      : state_(root / "state"), folder_(root / "downloads") {
    std::filesystem::create_directories(folder_);
  }
  TrayRunDownloadScene(const TrayRunDownloadScene&) = delete;
  TrayRunDownloadScene& operator=(const TrayRunDownloadScene&) = delete;

  // Where the files arrive.
  const std::filesystem::path& folder() const { return folder_; }
  // The tray's state folder, where its store lies (the one TrayFixture's
  // scripts name).
  std::filesystem::path store() const { return state_ / "velotray"; }
  // The script member that keeps the tray's state there.
  std::string StateFolderMember() const { return "\"stateFolder\":\"" + store().string() + "\""; }

 private:
  const std::filesystem::path state_;
  const std::filesystem::path folder_;
};

}  // namespace velo::test
