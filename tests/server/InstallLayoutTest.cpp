// What scripts/install.sh lays down under VELOTRA_ROOT and with which
// rights: the program folder every account may run the tray program from,
// the service's folder of port files, and the data folder and log root that
// are the service's alone. An install made before the program folder
// existed (the tray program and its port files in a data folder readable by
// the owning group) moves to this layout when installed again, keeping its
// settings and stores.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/page/DownloadTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrayProgram.h"

namespace fs = std::filesystem;
using namespace velo::test;

namespace {

ProcessResult Install() {
  return RunProcess("/bin/bash", {std::string(VELO_SOURCE_DIR) + "/scripts/install.sh", BinDir().string()});
}

struct Entry {
  fs::path path;
  unsigned mode;
  bool folder;
};

void ExpectLayout(const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path.c_str(), &info), 0) << entry.path;
    EXPECT_EQ(S_ISDIR(info.st_mode), entry.folder) << entry.path;
    EXPECT_EQ(info.st_mode & 07777, entry.mode) << entry.path;
    EXPECT_EQ(info.st_uid, ::geteuid()) << entry.path;
  }
}

class InstallLayout : public ::testing::Test {
 protected:
  fs::path Root() const { return fs::canonical(root_.path()); }
  fs::path Data() const { return Root() / "ProgramData" / "VELOTRA"; }
  // The installed layout, and nothing of the tray left in the data folder.
  void ExpectInstalledLayout() {
    const fs::path program = TrayProgramFolder();
    ExpectLayout({{Root(), 0755, true},
                  {Root() / "Program Files", 0755, true},
                  {program, 0755, true},
                  {program / "velotray", 0755, false},
                  {program / "ports", 0711, true},
                  {Data(), 0700, true},
                  {Root() / "Logs", 0700, true},
                  {Data() / "velosvc.conf", 0600, false},
                  {Data() / "server.conf", 0640, false}});
    EXPECT_EQ(FileSha256(program / "velotray"), FileSha256(BinDir() / "velotray"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Data() / "velotray")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Data() / "trayport")));
  }

  ScopedVeloRoot root_;
};

TEST_F(InstallLayout, AFreshInstallLaysTheTrayDownWhereEveryAccountMayRunIt) {
  // A root made private before the install is opened for the accounts.
  fs::permissions(Root(), fs::perms::owner_all);
  const ProcessResult installed = Install();
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  ExpectInstalledLayout();
  EXPECT_NE(installed.output.find("velotray: " + (TrayProgramFolder() / "velotray").string() + " (installed)"),
            std::string::npos)
      << installed.output;
  // Again: everything is kept, the program replaced by the build's.
  const ProcessResult again = Install();
  ASSERT_EQ(again.exitCode, 0) << again.output;
  ExpectInstalledLayout();
}

TEST_F(InstallLayout, AnEarlierInstallMovesToTheLayoutKeepingItsSettingsAndStores) {
  ASSERT_EQ(Install().exitCode, 0);
  // The earlier layout: no program folder, the tray program and the port
  // file of a tray without user in a data folder the owning group could
  // read, the log root likewise; settings of the administrator's and a
  // store of the service's in it.
  fs::remove_all(Root() / "Program Files");
  fs::copy_file(BinDir() / "velotray", Data() / "velotray");
  fs::permissions(Data() / "velotray", fs::perms(0755));
  WriteFile(Data() / "trayport", "40123");
  WriteFile(Data() / "alice", "40124");
  fs::permissions(Data(), fs::perms(0750));
  fs::permissions(Root() / "Logs", fs::perms(0750));
  const std::string settings = R"({"velosvc_path":")" + Data().string() + R"(","logPath":")" +
                               (Root() / "Logs").string() + R"(","userName":"alice","showTrayIcon":false})";
  WriteFile(Data() / "velosvc.conf", settings);
  const std::string server = ReadFile(Data() / "server.conf") + " ";
  WriteFile(Data() / "server.conf", server);
  fs::create_directories(Data() / "transferInfo");
  WriteFile(Data() / "transferInfo" / "transferInfo", "the stored transfers");

  const ProcessResult moved = Install();
  ASSERT_EQ(moved.exitCode, 0) << moved.output;
  ExpectInstalledLayout();
  EXPECT_EQ(ReadFile(Data() / "velosvc.conf"), settings);
  EXPECT_EQ(ReadFile(Data() / "server.conf"), server);
  EXPECT_EQ(ReadFile(Data() / "transferInfo" / "transferInfo"), "the stored transfers");
  // A port file named after a user is left where it was: nothing reads it
  // there any more, and a file of that name may be the administrator's.
  EXPECT_EQ(ReadFile(Data() / "alice"), "40124");
  EXPECT_NE(moved.output.find("velotray: " + (Data() / "velotray").string() + " (removed"), std::string::npos)
      << moved.output;
}

// A program folder another account owns could have the program every
// user's tray runs replaced: the install refuses it.
TEST_F(InstallLayout, AProgramFolderOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another account";
  fs::create_directories(TrayProgramFolder());
  ASSERT_EQ(::chown(TrayProgramFolder().c_str(), 65534, 65534), 0);
  const ProcessResult refused = Install();
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.output.find("program folder: " + TrayProgramFolder().string() + " belongs to another account"),
            std::string::npos)
      << refused.output;
  EXPECT_FALSE(fs::exists(TrayProgramPath()));
}

}  // namespace
