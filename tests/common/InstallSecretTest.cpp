// The per-install secret: made once, kept with service-only rights, shared by
// every process of the install, and never silently replaced.
#include "common/InstallSecret.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/CryptoHelper.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using velo::test::ReadFile;
using velo::test::TempDir;
using velo::test::WriteFile;

// Points the secret at a folder for the test's lifetime.
class ScopedSecretFolder {
 public:
  explicit ScopedSecretFolder(const fs::path& folder) { SetInstallSecretFolder(folder.string()); }
  // Sets a fixed value instead of the folder in force before, so nested scopes do not stack: the
  // end of an inner one also takes away the outer one's folder.
  ~ScopedSecretFolder() { SetInstallSecretFolder(""); }
};

constexpr char kRaceFolderEnv[] = "VELO_SECRET_RACE_FOLDER";

std::string Hex(const std::string& bytes) { return HexEncodeLower(bytes.data(), bytes.size()); }

}  // namespace

// One racer of FreshInstallRaceGivesOneSecret, run only as a child process.
TEST(InstallSecretChild, PrintSecret) {
  const char* folder = std::getenv(kRaceFolderEnv);
  if (folder == nullptr) GTEST_SKIP() << "runs only as a child process";
  ScopedSecretFolder scoped(folder);
  std::string secret;
  ASSERT_TRUE(GetInstallSecret(secret));
  // The leading line break keeps the marker at the start of a line, whatever the test framework
  // printed before it. Hex makes the raw bytes printable.
  std::printf("\nSECRET=%s\n", Hex(secret).c_str());
}

// Six copies of this test program ask for the secret of one still empty folder at about the same
// time. Processes are used because threads of one process could share a value held in memory and
// would not compete for the file.
TEST(InstallSecret, FreshInstallRaceGivesOneSecret) {
  TempDir config;
  ::setenv(kRaceFolderEnv, config.path().c_str(), 1);
  // Resolved here in the parent, because /proc/self means whichever process reads it.
  const auto self = fs::read_symlink("/proc/self/exe");
  // Sized before the threads start and never resized, so the references they hold stay valid; each
  // thread writes its own element and needs no lock.
  std::vector<std::string> outputs(6);
  std::vector<std::thread> racers;
  for (auto& output : outputs) {
    racers.emplace_back([&self, &output] {
      output = velo::test::RunProcess(self, {"--gtest_filter=InstallSecretChild.PrintSecret"}).output;
    });
  }
  // Joining comes first: the children take the folder from the environment, and the outputs are
  // complete only after their threads end.
  for (auto& racer : racers) racer.join();
  ::unsetenv(kRaceFolderEnv);

  std::set<std::string> secrets;
  for (const auto& output : outputs) {
    const auto at = output.find("SECRET=");
    ASSERT_NE(at, std::string::npos) << output;
    // 7 is the length of "SECRET=", and 32 secret bytes make 64 hex digits.
    secrets.insert(output.substr(at + 7, 64));
  }
  EXPECT_EQ(secrets.size(), 1u);
  ScopedSecretFolder scoped(config.path());
  std::string secret;
  ASSERT_TRUE(GetInstallSecret(secret));
  EXPECT_EQ(*secrets.begin(), Hex(secret));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(config.path() / "keys")) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

TEST(InstallSecret, MadeOnceWithServiceOnlyRights) {
  TempDir config;
  ScopedSecretFolder scoped(config.path());
  std::string first;
  ASSERT_TRUE(GetInstallSecret(first));
  ASSERT_EQ(first.size(), 32u);
  EXPECT_NE(first, std::string(32, '\0'));

  const fs::path file = GetInstallSecretPath();
  EXPECT_EQ(file, config.path() / "keys" / "record.key");
  // The file holds the raw 32 bytes, without encoding or header.
  EXPECT_EQ(ReadFile(file), first);
  // perms::all masks the nine read, write and execute bits; the file must come out as 0600 and its
  // folder as 0700.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Nothing else is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  std::string again;
  ASSERT_TRUE(GetInstallSecret(again));
  EXPECT_EQ(again, first);
}

TEST(InstallSecret, ExistingSecretIsReadAndRightsTightened) {
  TempDir config;
  const fs::path keys = config.path() / "keys";
  fs::create_directories(keys);
  // Set explicitly, as the process umask could already have narrowed the rights given at creation.
  fs::permissions(keys, fs::perms::all);
  const std::string existing(32, 'S');
  WriteFile(keys / "record.key", existing);
  fs::permissions(keys / "record.key", fs::perms::all);

  ScopedSecretFolder scoped(config.path());
  std::string secret;
  ASSERT_TRUE(GetInstallSecret(secret));
  EXPECT_EQ(secret, existing);
  EXPECT_EQ(fs::status(keys).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(keys / "record.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(InstallSecret, DamagedSecretIsNeitherUsedNorReplaced) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& file);
  };
  // A secret has exactly 32 bytes: the short file has 9 and the long one 33. The link points to a
  // file of a valid size, so the link itself must be the reason for the refusal.
  const Case cases[] = {
      {"short file", [](const fs::path& f) { WriteFile(f, "too short"); }},
      {"long file", [](const fs::path& f) { WriteFile(f, std::string(33, 'x')); }},
      {"empty file", [](const fs::path& f) { WriteFile(f, ""); }},
      {"folder in its place", [](const fs::path& f) { fs::create_directories(f); }},
      {"link in its place",
       [](const fs::path& f) {
         WriteFile(f.parent_path() / "elsewhere", std::string(32, 'L'));
         fs::create_symlink(f.parent_path() / "elsewhere", f);
       }},
  };
  for (const auto& c : cases) {
    TempDir config;
    fs::create_directories(config.path() / "keys");
    const fs::path file = config.path() / "keys" / "record.key";
    c.make(file);
    // symlink_status looks at the link and not at its target, so a link replaced by a regular file
    // would change the type.
    const auto typeBefore = fs::symlink_status(file).type();
    ScopedSecretFolder scoped(config.path());
    std::string secret;
    EXPECT_FALSE(GetInstallSecret(secret)) << c.name;
    EXPECT_EQ(fs::symlink_status(file).type(), typeBefore) << c.name;
  }
}

// No ScopedSecretFolder here, since a folder set by hand would hide the default. The root object
// has to come first, so that the secret is made inside the test's tree.
TEST(InstallSecret, DefaultFolderFollowsTheRoot) {
  velo::test::ScopedVeloRoot root;
  SetInstallSecretFolder("");
  EXPECT_EQ(fs::path(GetInstallSecretFolder()), root.path() / "ProgramData" / "VELOTRA");
  std::string secret;
  ASSERT_TRUE(GetInstallSecret(secret));
  EXPECT_TRUE(fs::exists(root.path() / "ProgramData" / "VELOTRA" / "keys" / "record.key"));
}

// The kept adapter address keys every protected column: once read it holds
// for the process, whatever happens to the file later, so rows written before
// and after stay readable with one key; a damaged file is never taken.
TEST(InstallMacText, KeptAddressIsReadOnceAndHoldsForTheProcess) {
  TempDir config;
  const fs::path keys = config.path() / "keys";
  fs::create_directories(keys);
  fs::permissions(keys, fs::perms::owner_all);
  WriteFile(keys / "adapter.mac", "02:00:5E:10:00:07");
  ScopedSecretFolder scoped(config.path());
  std::string mac;
  ASSERT_TRUE(GetInstallMacText(mac));
  EXPECT_EQ(mac, "02:00:5E:10:00:07");

  WriteFile(keys / "adapter.mac", "02:00:5E:10:00:08");
  ASSERT_TRUE(GetInstallMacText(mac));
  EXPECT_EQ(mac, "02:00:5E:10:00:07");
  fs::remove(keys / "adapter.mac");
  ASSERT_TRUE(GetInstallMacText(mac));
  EXPECT_EQ(mac, "02:00:5E:10:00:07");
  EXPECT_FALSE(fs::exists(keys / "adapter.mac")) << "not made again while the kept text holds";

  TempDir damaged;
  fs::create_directories(damaged.path() / "keys");
  WriteFile(damaged.path() / "keys" / "adapter.mac", std::string(80, 'x'));
  // The kept text belongs to its folder: after a switch to another one, the address read earlier
  // must not stand in for the damaged file.
  ScopedSecretFolder other(damaged.path());
  EXPECT_FALSE(GetInstallMacText(mac));
  EXPECT_FALSE(GetInstallMacText(mac)) << "a damaged file is refused at every call";
}
