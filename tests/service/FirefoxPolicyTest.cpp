#include "service/FirefoxPolicy.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "platform/BrowserFolders.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using velo::test::ReadFile;
using velo::test::ScopedVeloRoot;
using velo::test::WriteFile;

const std::string kCfg =
    "// velotra_vedizor.cfg\n"
    "lockPref(\"security.enterprise_roots.enabled\", true);";
const std::string kJs =
    "// velotra_vedizor.js\n"
    "pref(\"general.config.obscure_value\", 0);\n"
    "pref(\"general.config.filename\", \"velotra_vedizor.cfg\");\n";

// A root of its own whose Linux Firefox folder list names one folder under
// it, so the test never looks at the machine's real browsers.
class PolicyRoot {
 public:
  PolicyRoot() {
    if (const char* old = std::getenv(velo::platform::kFirefoxFoldersVariable)) previous_ = old;
    ::setenv(velo::platform::kFirefoxFoldersVariable, linuxFirefox().c_str(), 1);
  }
  ~PolicyRoot() {
    if (previous_)
      ::setenv(velo::platform::kFirefoxFoldersVariable, previous_->c_str(), 1);
    else
      ::unsetenv(velo::platform::kFirefoxFoldersVariable);
  }
  fs::path linuxFirefox() const { return root_.path() / "usr/lib/firefox-esr"; }
  fs::path programFilesFirefox() const { return root_.path() / "Program Files/Mozilla Firefox"; }
  fs::path programFilesX86Firefox() const {
    return root_.path() / "Program Files (x86)/Mozilla Firefox";
  }

 private:
  ScopedVeloRoot root_;
  std::optional<std::string> previous_;
};

// A Firefox installation folder, with or without "defaults/pref".
void MakeFirefox(const fs::path& folder, bool withPrefFolder = true) {
  fs::create_directories(withPrefFolder ? folder / "defaults" / "pref" : folder);
}

fs::path CfgOf(const fs::path& folder) { return folder / "velotra_vedizor.cfg"; }
fs::path JsOf(const fs::path& folder) { return folder / "defaults" / "pref" / "velotra_vedizor.js"; }

TEST(FirefoxPolicyTest, WritesTheExactPairIntoEveryFirefoxFolder) {
  PolicyRoot root;
  for (const fs::path& folder :
       {root.linuxFirefox(), root.programFilesFirefox(), root.programFilesX86Firefox()}) {
    SCOPED_TRACE(folder.string());
    MakeFirefox(folder);
    WriteFirefoxPolicy();
    EXPECT_EQ(ReadFile(CfgOf(folder)), kCfg);
    EXPECT_EQ(ReadFile(JsOf(folder)), kJs);
  }
}

TEST(FirefoxPolicyTest, MissingFirefoxFolderIsNotCreated) {
  PolicyRoot root;
  WriteFirefoxPolicy();
  EXPECT_FALSE(fs::exists(root.linuxFirefox()));
  EXPECT_FALSE(fs::exists(root.programFilesFirefox()));
  EXPECT_FALSE(fs::exists(root.programFilesX86Firefox()));
}

TEST(FirefoxPolicyTest, ExistingFilesAreNeverRewritten) {
  PolicyRoot root;
  MakeFirefox(root.linuxFirefox());
  WriteFile(CfgOf(root.linuxFirefox()), "// mine\n");
  WriteFirefoxPolicy();
  EXPECT_EQ(ReadFile(CfgOf(root.linuxFirefox())), "// mine\n");
  EXPECT_EQ(ReadFile(JsOf(root.linuxFirefox())), kJs);

  WriteFile(JsOf(root.linuxFirefox()), "");
  WriteFirefoxPolicy();
  EXPECT_EQ(ReadFile(CfgOf(root.linuxFirefox())), "// mine\n");
  EXPECT_EQ(ReadFile(JsOf(root.linuxFirefox())), "");
}

TEST(FirefoxPolicyTest, FolderWithoutPrefFolderGetsOnlyTheCfg) {
  PolicyRoot root;
  MakeFirefox(root.linuxFirefox(), false);
  WriteFirefoxPolicy();
  EXPECT_EQ(ReadFile(CfgOf(root.linuxFirefox())), kCfg);
  EXPECT_FALSE(fs::exists(root.linuxFirefox() / "defaults"));
}

TEST(FirefoxPolicyTest, FileThatCannotBeOpenedSkipsOnlyThatFile) {
  PolicyRoot root;
  MakeFirefox(root.linuxFirefox());
  // A folder where the .cfg file should be makes its open fail.
  fs::create_directory(CfgOf(root.linuxFirefox()));
  WriteFirefoxPolicy();
  EXPECT_TRUE(fs::is_directory(CfgOf(root.linuxFirefox())));
  EXPECT_EQ(ReadFile(JsOf(root.linuxFirefox())), kJs);
}

}  // namespace

namespace {

// A start killed at any moment of the policy write leaves, after the next
// start, both files complete: never an empty or cut file that a later start
// would keep for good.
TEST(FirefoxPolicyTest, AKillDuringTheWriteLeavesCompleteFilesAfterTheNextStart) {
  PolicyRoot root;
  MakeFirefox(root.linuxFirefox());
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    fs::remove(CfgOf(root.linuxFirefox()));
    fs::remove(JsOf(root.linuxFirefox()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      WriteFirefoxPolicy();
      ::_exit(0);
    }
    // Spread the kill over the whole write, from before it starts to after.
    ::usleep(static_cast<useconds_t>((round * 97) % 4000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    WriteFirefoxPolicy();
    EXPECT_EQ(ReadFile(CfgOf(root.linuxFirefox())), kCfg);
    EXPECT_EQ(ReadFile(JsOf(root.linuxFirefox())), kJs);
  }
  // Nothing of the side files is left once the files are in place.
  for (const auto& entry : fs::recursive_directory_iterator(root.linuxFirefox()))
    EXPECT_EQ(entry.path().string().find(".velotra-new"), std::string::npos) << entry.path();
}

TEST(FirefoxPolicyTest, ALinkInPlaceOfAFileIsNeitherFollowedNorReplaced) {
  PolicyRoot root;
  MakeFirefox(root.linuxFirefox());
  velo::test::TempDir outside;
  fs::create_symlink(outside / "target.cfg", CfgOf(root.linuxFirefox()));
  fs::create_symlink(outside / "side", CfgOf(root.linuxFirefox()).string() + ".velotra-new");
  WriteFile(outside / "side", "keep");
  fs::create_symlink(outside / "side", JsOf(root.linuxFirefox()).string() + ".velotra-new");
  WriteFirefoxPolicy();
  EXPECT_FALSE(fs::exists(outside / "target.cfg"));
  EXPECT_EQ(ReadFile(outside / "side"), "keep");
  EXPECT_TRUE(fs::is_symlink(CfgOf(root.linuxFirefox())));
  // The .js side name is a planted link: the file cannot be made safely and
  // is left missing rather than written through the link.
  EXPECT_FALSE(fs::exists(JsOf(root.linuxFirefox())));
}

}  // namespace
