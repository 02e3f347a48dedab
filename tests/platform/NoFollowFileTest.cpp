/*
 * Checks that opening, creating, renaming and reading files refuses symbolic links where they must
 * not be followed, and refuses what is not a regular file. Two tables of paths, flags and expected
 * errors each run against two functions, a direct one and one that walks the path by components,
 * so both must give the same answers. Each run builds its own folder tree with links that lead out
 * of it, then checks the error and, for opens beneath a folder, that nothing outside changed. The
 * last tests cover state files, with their folders, renames and size limits.
 */
#include "platform/NoFollowFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;
using velo::test::ReadFile;
using velo::test::ScopedVeloRoot;
using velo::test::TempDir;
using velo::test::WriteFile;

namespace {

// A folder "base" to open beneath, and "outside" beside it that no open
// below base may touch.
struct Layout {
  // Members are initialised in the order they are declared, so dir must stay ahead of the two
  // paths built from it.
  TempDir dir;
  fs::path base = dir / "base";
  fs::path outside = dir / "outside";
  Layout() {
    fs::create_directories(base / "sub");
    fs::create_directories(outside);
    WriteFile(base / "sub" / "file", "inside");
    WriteFile(outside / "file", "outside");
    // The three links test different places: linkdir is a link in the middle of a path, linkfile
    // one at its end, and dangling points at a name that does not exist, which an open with
    // O_CREAT would make if it followed the link.
    fs::create_directory_symlink(outside, base / "linkdir");
    fs::create_symlink(outside / "file", base / "sub" / "linkfile");
    fs::create_symlink(outside / "new", base / "sub" / "dangling");
    ::mkfifo((base / "sub" / "fifo").c_str(), 0600);
  }
};

struct Case {
  const char* relative;
  int flags;
  // Otherwise the value errno must hold after the call; kNotRegularFile is reported through errno
  // too.
  int error;  // 0: the open succeeds
};

using OpenFn = std::function<int(int, const std::string&, int, unsigned)>;

// All rows share one tree and one base descriptor. Going up is judged by where the path leads:
// "sub/../../outside/file" goes into sub, back to base and then above it, so it gives EXDEV, as an
// absolute path does.
void RunTable(const OpenFn& open) {
  const Case cases[] = {
      {"sub/file", O_RDONLY, 0},
      {"./sub//file", O_RDWR, 0},
      {"sub/new", O_WRONLY | O_CREAT, 0},
      {"sub", O_RDONLY | O_DIRECTORY, 0},
      {"sub", O_RDONLY, vp::kNotRegularFile},
      {"sub/fifo", O_RDONLY, vp::kNotRegularFile},
      {"sub/fifo", O_WRONLY, vp::kNotRegularFile},
      {"sub/linkfile", O_RDONLY, ELOOP},
      {"sub/linkfile", O_WRONLY | O_TRUNC, ELOOP},
      {"sub/dangling", O_WRONLY | O_CREAT, ELOOP},
      {"linkdir/file", O_RDONLY, ELOOP},
      {"linkdir/made", O_WRONLY | O_CREAT, ELOOP},
      {"../outside/file", O_RDONLY, EXDEV},
      {"sub/../../outside/file", O_RDONLY, EXDEV},
      {"/etc/hostname", O_RDONLY, EXDEV},
      {"", O_RDONLY, EINVAL},
  };
  Layout layout;
  const int base = vp::OpenFolder(layout.base.string());
  ASSERT_GE(base, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    // Cleared so that an error left by an earlier call cannot pass for the result of this one.
    errno = 0;
    const int fd = open(base, c.relative, c.flags, 0600);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << vp::DescribeOpenError(errno);
      // Handed back blocking and close-on-exec.
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error) << vp::DescribeOpenError(errno);
    }
  }
  ::close(base);
  // The O_TRUNC row would have emptied this file through linkfile, and the O_CREAT rows would have
  // made "new" through dangling and "made" through linkdir.
  EXPECT_EQ(ReadFile(layout.outside / "file"), "outside");
  EXPECT_FALSE(fs::exists(layout.outside / "new"));
  EXPECT_FALSE(fs::exists(layout.outside / "made"));
  // The refused create must not have replaced the link with a file of its own either.
  EXPECT_TRUE(fs::is_symlink(layout.base / "sub" / "dangling"));
}

using NamedOpenFn = std::function<int(const std::string&, int, unsigned)>;

// A path named by a page: its ordinary links are followed, the kernel's own
// links of /proc and every file of /proc are refused, and only a regular
// file (or a folder asked for) opens, never waiting on a FIFO.
void RunNamedTable(const NamedOpenFn& open) {
  Layout layout;
  const fs::path file = layout.base / "sub" / "file";
  // An open file of this process, as the service holds its logs open.
  const int held = ::open((layout.outside / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Opening this entry reaches the file behind the descriptor directly, whatever its path is.
  const std::string heldLink = "/proc/self/fd/" + std::to_string(held);
  // These two ordinary links lead into /proc, so a check of the first part of the given path alone
  // would miss them.
  fs::create_symlink(heldLink, layout.dir / "to-held");
  fs::create_directory_symlink("/proc/self", layout.dir / "to-self");
  // Unlike in RunTable, linkfile and linkdir open here, and so does a path with "..". An empty
  // path gives ENOENT instead of EINVAL.
  const struct {
    std::string path;
    int flags;
    int error;  // 0: the open succeeds
  } cases[] = {
      {file.string(), O_RDONLY, 0},
      {(layout.base / "sub" / "linkfile").string(), O_RDONLY, 0},
      {(layout.base / "linkdir" / "file").string(), O_RDONLY, 0},
      {(layout.base / "sub" / ".." / "sub" / "file").string(), O_RDONLY, 0},
      {(layout.base / "sub").string(), O_RDONLY | O_DIRECTORY, 0},
      {(layout.base / "sub").string(), O_RDONLY, vp::kNotRegularFile},
      {(layout.base / "sub" / "fifo").string(), O_RDONLY, vp::kNotRegularFile},
      {"/dev/null", O_RDONLY, vp::kNotRegularFile},
      {"/dev/urandom", O_RDONLY, vp::kNotRegularFile},
      {heldLink, O_RDONLY, ELOOP},
      {(layout.dir / "to-held").string(), O_RDONLY, ELOOP},
      {(layout.dir / "to-self" / "fd" / std::to_string(held)).string(), O_RDONLY, ELOOP},
      {"/proc/self/root" + file.string(), O_RDONLY, ELOOP},
      {"/proc/self/cwd/" + fs::relative(file, fs::current_path()).string(), O_RDONLY, ELOOP},
      {"/proc/self/environ", O_RDONLY, ELOOP},
      {(layout.base / "missing").string(), O_RDONLY, ENOENT},
      {"", O_RDONLY, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    const int fd = open(c.path, c.flags, 0);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << vp::DescribeOpenError(errno);
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      if (fd >= 0) ::close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error) << vp::DescribeOpenError(errno);
      // Reached only when a row fails by opening something; closing it keeps the descriptor from
      // leaking into later rows.
      if (fd >= 0) ::close(fd);
    }
  }
  // Asked non-blocking, it stays so.
  const int fd = open(file.string(), O_RDONLY | O_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  // The rows above demand a blocking descriptor when the flag was not asked for, so O_NONBLOCK may
  // be cleared only when the caller did not pass it.
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
  ::close(held);
}

}  // namespace

TEST(NoFollowFile, OpensBeneathTheFolderWithoutFollowingLinks) { RunTable(vp::OpenBeneath); }

TEST(NoFollowFile, ANamedPathNeverGoesThroughTheKernelsLinksOrIntoNonFiles) { RunNamedTable(vp::OpenNamedPath); }

TEST(NoFollowFile, TheNamedPathWalkRefusesTheSameEntries) { RunNamedTable(vp::OpenNamedPathByComponents); }

TEST(NoFollowFile, TheComponentWalkRefusesTheSameEntries) { RunTable(vp::OpenBeneathByComponents); }

TEST(NoFollowFile, StateFilesBelowTheRootAllowNoLinkBelowIt) {
  ScopedVeloRoot root;
  TempDir elsewhere;
  WriteFile(elsewhere / "HKLM.json", "{}");
  fs::create_directory_symlink(elsewhere.path(), root.path() / "registry");
  errno = 0;
  // The link target is a real, readable file, so only the link named registry below the root can
  // cause the refusal.
  EXPECT_EQ(vp::OpenStateFile((root.path() / "registry" / "HKLM.json").string(), O_RDONLY), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(vp::CreateStateFolders((root.path() / "registry" / "deeper").string()));
  EXPECT_FALSE(fs::exists(elsewhere / "deeper"));

  // Removes the link itself; the folder it points at and its HKLM.json stay for the checks further
  // down.
  fs::remove(root.path() / "registry");
  // Now that no link is in the way, both registry and deeper are made by one call.
  ASSERT_TRUE(vp::CreateStateFolders((root.path() / "registry" / "deeper").string()));
  const int fd = vp::OpenStateFile((root.path() / "registry" / "deeper" / "x").string(),
                                   O_WRONLY | O_CREAT, 0600);
  EXPECT_GE(fd, 0);
  ::close(fd);

  // Outside the root the folder is taken as given; only the name counts.
  fs::create_symlink(elsewhere / "HKLM.json", elsewhere / "link.json");
  EXPECT_EQ(vp::OpenStateFile((elsewhere / "link.json").string(), O_RDONLY), -1);
  EXPECT_EQ(errno, ELOOP);
  const int plain = vp::OpenStateFile((elsewhere / "HKLM.json").string(), O_RDONLY);
  EXPECT_GE(plain, 0);
  ::close(plain);
}

// Whatever stands at the target, the moved file ends there alone: nothing,
// an empty file (swapped out and removed), a file with bytes (replaced), a
// link (replaced itself; what it points at is left alone).
TEST(NoFollowFile, RenameBeneathLeavesTheMovedFileAloneAtTheTarget) {
  struct Case {
    const char* what;
    // Puts the case's entry at target before the rename; outside holds the empty file that the
    // link case points at.
    std::function<void(const fs::path& target, const fs::path& outside)> place;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"an empty file", [](const fs::path& target, const fs::path&) { WriteFile(target, ""); }},
      {"a file with bytes", [](const fs::path& target, const fs::path&) { WriteFile(target, "old bytes"); }},
      {"a link to an empty file",
       [](const fs::path& target, const fs::path& outside) { fs::create_symlink(outside / "empty", target); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new tree for each case, so that nothing left by one rename is there for the next.
    Layout layout;
    WriteFile(layout.outside / "empty", "");
    WriteFile(layout.base / "sub" / "x.vtx0", "moved bytes");
    const fs::path target = layout.base / "sub" / "x";
    c.place(target, layout.outside);
    ASSERT_TRUE(vp::RenameBeneath(layout.base.string(), "sub/x.vtx0", "sub/x")) << errno;
    // symlink_status does not follow links, so a link still standing at the target would fail here
    // even if it led to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(ReadFile(target), "moved bytes");
    EXPECT_FALSE(fs::exists(fs::symlink_status(layout.base / "sub" / "x.vtx0")));
    // Had the rename written through the link, the moved bytes would be in this file.
    EXPECT_EQ(ReadFile(layout.outside / "empty"), "");
  }
}

TEST(NoFollowFile, ReadStateFileBoundsWhatItReads) {
  TempDir dir;
  WriteFile(dir / "small", "abc");
  std::string bytes;
  // Starts at -1 so that the 0 expected below shows that success writes the error too.
  int error = -1;
  ASSERT_TRUE(vp::ReadStateFile((dir / "small").string(), bytes, &error));
  EXPECT_EQ(bytes, "abc");
  EXPECT_EQ(error, 0);

  WriteFile(dir / "big", std::string(100, 'x'));
  // The file has 100 bytes and the limit is 99, so it is one byte too long. The "abc" of the
  // earlier read must be gone as well: a failed read leaves no old or partial bytes.
  EXPECT_FALSE(vp::ReadStateFile((dir / "big").string(), bytes, &error, 99));
  EXPECT_EQ(error, EFBIG);
  EXPECT_TRUE(bytes.empty());

  EXPECT_FALSE(vp::ReadStateFile((dir / "missing").string(), bytes, &error));
  EXPECT_EQ(error, ENOENT);
  ::mkfifo((dir / "fifo").c_str(), 0600);
  // No one writes to this FIFO, so a plain blocking open for reading would wait forever.
  EXPECT_FALSE(vp::ReadStateFile((dir / "fifo").string(), bytes, &error));
  EXPECT_EQ(error, vp::kNotRegularFile);
  EXPECT_EQ(vp::DescribeOpenError(error), "is not a regular file");
}
