/*
 * Checks how port files are read and made. Reading accepts a regular file that holds nothing but
 * the digits of a number and gives 0 for all else; making one succeeds only where nothing stands
 * yet. Both are tried against the entries of kPlanted, on a second thread with a time limit, since
 * opening a FIFO can block.
 */
#include "platform/PortFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;
using velo::test::ReadFile;
using velo::test::TempDir;
using velo::test::WriteFile;

namespace {

// A result of 0 means no port, so the text "0" and refused text look alike. 2147483647 is the
// largest number taken; one more gives 0 instead of wrapping round.
TEST(PortFile, OnlyExactlyTheDigitsOfA32BitNumberAreAPort) {
  struct Case {
    // A std::string, because the last case has a zero byte inside: its length of 5 is given
    // explicitly, or the text would end at "50" and read as a port.
    std::string text;
    int port;
  } cases[] = {{"5090", 5090}, {"0", 0},          {"2147483647", 2147483647}, {"2147483648", 0},
               {"5090\n", 0},  {"5090\r\n", 0},   {"5090 ", 0},               {" 5090", 0},
               {"", 0},        {"-5", 0},         {"+5", 0},                  {"12ab", 0},
               {"99999999999", 0}, {std::string("50\0" "90", 5), 0}};
  TempDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(vp::ParsePortText(c.text), c.port) << "\"" << c.text << "\"";
    WriteFile(dir / "port", c.text);
    EXPECT_EQ(vp::ReadPortFile((dir / "port").string()), c.port) << "\"" << c.text << "\"";
  }
  EXPECT_EQ(vp::ReadPortFile((dir / "missing").string()), 0);
  EXPECT_EQ(vp::ReadPortFile(""), 0);
}

// What may stand in a port file's place besides a regular file.
const std::vector<std::pair<const char*, std::function<void(const fs::path&, const fs::path&)>>> kPlanted = {
    {"link", [](const fs::path& at, const fs::path& target) { fs::create_symlink(target, at); }},
    {"dangling link", [](const fs::path& at, const fs::path& target) { fs::create_symlink(target.parent_path() / "none", at); }},
    {"FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
};

TEST(PortFile, AnythingButARegularFileIsRefusedWithoutBlocking) {
  TempDir dir;
  WriteFile(dir / "target", "5091");
  for (const auto& [kind, plant] : kPlanted) {
    SCOPED_TRACE(kind);
    // Removes a planted link itself and not its target, so the name is free for the next kind.
    fs::remove_all(dir / "port");
    plant(dir / "port", dir / "target");
    // The target holds "5091", a valid port, so following the link would give 5091 instead of 0.
    auto read = std::async(std::launch::async, [&] { return vp::ReadPortFile((dir / "port").string()); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(read.get(), 0);
  }
}

TEST(PortFile, OnlyANewFileIsMadeAndGivenTheMode) {
  TempDir dir;
  const fs::path port = dir / "alice";
  ::umask(022);
  // The owner and group are the process's own, which it may set without being root.
  ASSERT_TRUE(vp::CreatePortFile(port.string(), ::geteuid(), ::getegid()));
  struct stat st {};
  ASSERT_EQ(::lstat(port.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The exact mode is compared, so extra bits for group or others would fail.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // A file that is there keeps its bytes and its mode.
  WriteFile(port, "5090");
  ::chmod(port.c_str(), 0644);
  EXPECT_FALSE(vp::CreatePortFile(port.string(), ::geteuid(), ::getegid()));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(port), "5090");
  EXPECT_EQ(fs::status(port).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Nothing else that stands there is opened, followed or changed.
  WriteFile(dir / "target", "keep");
  ::chmod((dir / "target").c_str(), 0644);
  for (const auto& [kind, plant] : kPlanted) {
    SCOPED_TRACE(kind);
    fs::remove_all(port);
    plant(port, dir / "target");
    // Read without following links, so that the comparison after the call shows whether the entry
    // itself was replaced.
    const auto type = fs::symlink_status(port).type();
    auto made = std::async(std::launch::async, [&] { return vp::CreatePortFile(port.string(), 0, 0); });
    ASSERT_EQ(made.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // errno belongs to each thread, so the error set on the other thread cannot be read here; only
    // the result is checked.
    EXPECT_FALSE(made.get());
    EXPECT_EQ(fs::symlink_status(port).type(), type);
    EXPECT_FALSE(fs::exists(dir / "none")) << "a dangling link is not created through";
    EXPECT_EQ(ReadFile(dir / "target"), "keep");
    EXPECT_EQ(fs::status(dir / "target").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
}

}  // namespace
