#include "platform/NamedPathStatus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/NoFollowFile.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;
using velo::test::TempDir;
using velo::test::WriteFile;

namespace {

// The files a page might name, and the descriptors this process holds as
// the service holds its logs and folders open.
struct Layout {
  TempDir dir;
  fs::path file = dir / "file";
  fs::path empty = dir / "empty";
  fs::path folder = dir / "folder";
  fs::path emptyFolder = dir / "emptyFolder";
  fs::path fifo = dir / "fifo";
  int heldFile = -1;
  int heldFolder = -1;
  Layout() {
    WriteFile(file, "seven b");
    WriteFile(empty, "");
    fs::create_directories(folder);
    WriteFile(folder / "inside", "x");
    fs::create_directories(emptyFolder);
    ::mkfifo(fifo.c_str(), 0600);
    fs::create_symlink(file, dir / "to-file");
    fs::create_symlink(dir / "missing", dir / "dangling");
    // A file and a folder only the held descriptors reach: what a look
    // through the kernel's links would tell of them is the leak.
    fs::create_directories(dir / "private" / "logs");
    WriteFile(dir / "private" / "service.log", std::string(4321, 'l'));
    heldFile = ::open((dir / "private" / "service.log").c_str(), O_RDONLY | O_CLOEXEC);
    heldFolder = ::open((dir / "private" / "logs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fs::create_symlink(HeldLink(heldFile), dir / "to-held");
  }
  ~Layout() {
    ::close(heldFile);
    ::close(heldFolder);
  }
  static std::string HeldLink(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
};

struct Case {
  std::string path;
  fs::file_type type;  // not_found: the look answers as for a missing path
  long long size;      // -1: no size (not a regular file)
  bool empty;          // NamedIsEmpty, where it answers
};

using EntryOpen = std::function<int(const std::string&, bool)>;

// Every look answers from the entry opening the path reaches; through the
// kernel's links of /proc, and on /proc, is nothing.
void RunTable(const EntryOpen& open) {
  Layout layout;
  const Case cases[] = {
      {layout.file.string(), fs::file_type::regular, 7, false},
      {layout.empty.string(), fs::file_type::regular, 0, true},
      {(layout.dir / "to-file").string(), fs::file_type::regular, 7, false},
      {layout.folder.string(), fs::file_type::directory, -1, false},
      {layout.emptyFolder.string(), fs::file_type::directory, -1, true},
      {layout.fifo.string(), fs::file_type::fifo, -1, false},
      {"/dev/null", fs::file_type::character, -1, false},
      {(layout.dir / "dangling").string(), fs::file_type::not_found, -1, false},
      {(layout.dir / "missing").string(), fs::file_type::not_found, -1, false},
      {(layout.file / "below").string(), fs::file_type::not_found, -1, false},
      {Layout::HeldLink(layout.heldFile), fs::file_type::not_found, -1, false},
      {Layout::HeldLink(layout.heldFolder), fs::file_type::not_found, -1, false},
      {Layout::HeldLink(layout.heldFolder) + "/..", fs::file_type::not_found, -1, false},
      {(layout.dir / "to-held").string(), fs::file_type::not_found, -1, false},
      {"/proc/self/root" + layout.file.string(), fs::file_type::not_found, -1, false},
      {"/proc/self/environ", fs::file_type::not_found, -1, false},
      {"/proc/self", fs::file_type::not_found, -1, false},
      {"/proc", fs::file_type::not_found, -1, false},
      {"", fs::file_type::not_found, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const int fd = open(c.path, true);
    if (c.type == fs::file_type::not_found) {
      EXPECT_EQ(fd, -1);
      EXPECT_TRUE(errno == ENOENT || errno == ENOTDIR) << std::strerror(errno);
    } else {
      ASSERT_GE(fd, 0) << std::strerror(errno);
      struct stat info {};
      ASSERT_EQ(::fstat(fd, &info), 0);
      EXPECT_EQ(fs::is_directory(fs::status(c.path)), S_ISDIR(info.st_mode));
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      ::close(fd);
    }

    std::error_code ec;
    EXPECT_EQ(vp::NamedStatus(c.path, ec).type(), c.type);
    EXPECT_EQ(vp::NamedExists(c.path, ec), c.type != fs::file_type::not_found);
    EXPECT_FALSE(ec);
    const std::uintmax_t size = vp::NamedFileSize(c.path, ec);
    if (c.size >= 0) {
      EXPECT_FALSE(ec);
      EXPECT_EQ(size, static_cast<std::uintmax_t>(c.size));
    } else {
      EXPECT_TRUE(ec);
    }
    EXPECT_EQ(vp::NamedIsEmpty(c.path, ec), c.empty);
    struct stat info {};
    EXPECT_EQ(vp::StatNamedPath(c.path, &info), c.type != fs::file_type::not_found);
  }
  // The last link itself, when asked: a link in the asker's folder is its
  // own, even one that points through the kernel's links.
  std::error_code ec;
  EXPECT_EQ(vp::NamedStatus((layout.dir / "to-held").string(), ec, false).type(), fs::file_type::symlink);
  EXPECT_EQ(vp::NamedStatus((layout.dir / "dangling").string(), ec, false).type(), fs::file_type::symlink);
  EXPECT_EQ(vp::NamedStatus(Layout::HeldLink(layout.heldFile), ec, false).type(), fs::file_type::not_found);
  const int link = open((layout.dir / "to-file").string(), false);
  ASSERT_GE(link, 0);
  struct stat info {};
  EXPECT_EQ(::fstat(link, &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ::close(link);
}

}  // namespace

TEST(NamedPathStatus, ALookNeverPassesTheKernelsLinksAndAnswersAsForAMissingPath) {
  RunTable([](const std::string& path, bool followLast) { return vp::OpenNamedEntry(path, followLast); });
}

TEST(NamedPathStatus, TheComponentWalkReachesTheSameEntries) {
  RunTable([](const std::string& path, bool followLast) { return vp::OpenNamedEntryByComponents(path, followLast); });
}
