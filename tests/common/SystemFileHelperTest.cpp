/*
 * Exercises the file helpers against real files, links, pipes and locks: paths relative to a base,
 * folders that must not be written to, file times, and tests for readable, writable, locked and
 * image files. The SystemFiles tests start from a small folder tree made anew for each of them,
 * and the ProtectedFolders tests mix temporary folders with the system's own paths. Most are
 * tables of a path and its expected answer. Tests that depend on permission bits are skipped for
 * root, and those that change the current folder go through InFolder, which puts it back.
 */
#include "common/SystemFileHelper.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "common/StringConvert.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The helpers take wide strings, so paths are converted from their UTF-8 form.
std::wstring W(const fs::path& p) { return Utf8ToWide(p.string()); }

// Runs the body with the current folder set to dir, then restores it.
template <typename F>
void InFolder(const fs::path& dir, F body) {
  // The current folder belongs to the whole process, so it must be put back for later tests. The
  // bodies are lambdas, so an assertion that fails in one leaves only the lambda and the restore
  // still runs.
  const fs::path saved = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(saved);
}

}  // namespace

// The tree has a file two levels down, an empty file, an empty folder "other", and "data2", whose
// name begins like "data". Tests may change or remove parts of it, as each test gets its own.
class SystemFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data/sub");
    fs::create_directories(dir_ / "other");
    fs::create_directories(dir_ / "data2");
    velo::test::WriteFile(dir_ / "data/sub/a.txt", "hello");
    velo::test::WriteFile(dir_ / "empty.txt", "");
  }
  fs::path d() const { return dir_.path(); }
  velo::test::TempDir dir_;
};

TEST_F(SystemFiles, RelativePathIsEmptyOutsideTheBase) {
  // The target is relative to the link's own folder, so the link names itself and following it
  // never ends.
  fs::create_symlink("loop", d() / "loop");  // a link to itself: resolving it fails
  const std::wstring base = W(d() / "data");
  // An empty result stands both for the base itself and for a path outside it. Paths are compared
  // by whole components, so "data2/x" is not under "data", and ".." is worked out first, so
  // "data/../other/a.txt" is outside. The last four rows use the link loop, where "loop/x/y" still
  // gives "x/y" from the spelling alone.
  struct Case { std::wstring base, path, out; } cases[] = {
      {base, W(d() / "data/sub/a.txt"), L"sub/a.txt"},
      {base, W(d() / "data/sub"), L"sub"},
      {base + L"/", W(d() / "data/sub/a.txt"), L"sub/a.txt"},
      {base, base, L""},
      {base, base + L"/", L""},
      {base, W(d() / "other/a.txt"), L""},
      {base, W(d() / "data2/x"), L""},           // a name that only starts the same
      {base, W(d() / "data/../other/a.txt"), L""},
      {base, W(d() / "data/./sub/../sub/a.txt"), L"sub/a.txt"},
      {base, W(d() / "data/new/deeper"), L"new/deeper"},  // need not exist
      {base, W(d()), L""},
      // Resolving fails (a link loop): the spelling decides, by components.
      {W(d() / "loop"), W(d() / "loop/x/y"), L"x/y"},
      {W(d() / "lo"), W(d() / "loop/x"), L""},
      {W(d() / "loop"), W(d() / "loop2/x"), L""},
      {W(d() / "loop"), W(d() / "loop/../data"), L""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetRelativePath(c.base, c.path), c.out)
        << WideToUtf8(c.base) << " | " << WideToUtf8(c.path);
}

TEST_F(SystemFiles, RelativePathTakesRelativeInputsAgainstTheCurrentFolder) {
  // The base and the path may both be relative; "./data" and "data" must name the same base.
  InFolder(d(), [] {
    EXPECT_EQ(GetRelativePath(L"data", L"data/sub/a.txt"), L"sub/a.txt");
    EXPECT_EQ(GetRelativePath(L"./data", L"data/sub"), L"sub");
    EXPECT_EQ(GetRelativePath(L"data", L"other"), L"");
  });
}

TEST(ProtectedFolders, NormalizeResolvesExistingPathsAndSpellings) {
  velo::test::TempDir dir;
  fs::create_symlink("/etc", dir / "etc-link");
  const std::wstring tmp = W(dir.path());
  // A folder that exists gets a trailing slash, as "/etc" becomes "/etc/", while a path that does
  // not exist loses one, as "/missing/" shows. In the fourth row "x/.." cancels out, the next ".."
  // leaves the temporary folder and its own name leads back in. A ".." at the root stays at the
  // root, so "/nowhere-velo/../../../etc/x" ends as "/etc/x".
  struct Case { std::wstring in, out; } cases[] = {
      {L"/usr/../etc", L"/etc/"},
      {L"/etc", L"/etc/"},
      {L"/", L"/"},
      {tmp + L"/./x/../../" + W(dir.path().filename()) + L"/new", tmp + L"/new"},
      {L"/etc/velo-not-here/../velo-new", L"/etc/velo-new"},
      {L"/nowhere-velo/../../../etc/x", L"/etc/x"},
      {tmp + L"/etc-link/velo-new/file", L"/etc/velo-new/file"},  // the link is followed
      {tmp + L"/missing/", tmp + L"/missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeFolderPath(c.in), c.out) << WideToUtf8(c.in);
}

TEST(ProtectedFolders, RefuseSystemFoldersHoweverTheyAreSpelled) {
  velo::test::TempDir dir;
  // One link leads to a protected folder and one to the root, so the spelling begins in a harmless
  // temporary folder while the real target may not be.
  fs::create_symlink("/etc", dir / "etc-link");
  fs::create_symlink("/", dir / "root-link");
  const std::wstring tmp = W(dir.path());
  // The path is judged by where it leads: "root-link/etc" is protected, but "root-link/tmp/x"
  // comes out as /tmp/x and is not. The root itself is protected without making everything below
  // it so, as /tmp and /home show. A protected folder covers paths under it that do not exist yet.
  struct Case { std::wstring path; bool isProtected; } cases[] = {
      {L"/usr", true},
      {L"/usr/", true},
      {L"/usr/local/share/velo-new", true},
      {L"/USR/lib", true},  // letter case is ignored
      {L"/usr/../etc", true},
      {L"/tmp/./x/../../etc", true},
      {L"/tmp/../etc/velo-new/x", true},
      {L"/var/lib/velotra", true},
      {L"/proc/self", true},
      {L"/", true},
      {L"/.", true},
      {tmp + L"/etc-link", true},
      {tmp + L"/etc-link/velo-new", true},
      {tmp + L"/root-link/etc", true},
      {tmp + L"/root-link", true},
      {L"/usrx", false},  // a name that only starts the same
      {L"/etcetera/x", false},
      {L"/tmp", false},
      {L"/home", false},
      {tmp, false},
      {tmp + L"/new/../../velo-new", false},
      {tmp + L"/root-link/tmp/x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsProtectedFolderPath(c.path), c.isProtected) << WideToUtf8(c.path);
}

TEST(ProtectedFolders, RelativePathsAreTakenAgainstTheCurrentFolder) {
  // With "/" as the current folder, "etc/velo-new" means /etc/velo-new. The same relative path
  // could get another answer elsewhere, so the folder is fixed for this test.
  InFolder("/", [] {
    EXPECT_TRUE(IsProtectedFolderPath(L"etc/velo-new"));
    EXPECT_TRUE(IsProtectedFolderPath(L"./etc"));
    EXPECT_TRUE(IsProtectedFolderPath(L""));  // the current folder, "/" here
    EXPECT_FALSE(IsProtectedFolderPath(L"tmp/x"));
  });
}

// The Windows-style folders directly under this root are protected together with what lies below
// them, whatever the letter case and whether or not they exist; only "Program Files/App" and
// "Logs" are made here. Whole names count, so "Program Files2" is free, and so is the root itself,
// unlike "/".
TEST(ProtectedFolders, RefuseTheSystemDrivesShellFoldersUnderTheRoot) {
  velo::test::ScopedVeloRoot root;
  fs::create_directories(root.path() / "Program Files/App");
  fs::create_directories(root.path() / "Logs");
  const std::wstring r = W(root.path());
  struct Case { std::wstring path; bool isProtected; } cases[] = {
      {r + L"/Program Files", true},
      {r + L"/Program Files/App", true},
      {r + L"/program files/app/new", true},
      {r + L"/Program Files (x86)/x", true},
      {r + L"/ProgramData", true},
      {r + L"/ProgramData/Microsoft/Windows/Start Menu/Programs", true},
      {r + L"/Windows", true},
      {r + L"/WINDOWS/System32", true},
      {r + L"/Logs/../Windows/x", true},
      {r + L"/Program Files2", false},
      {r + L"/Program Files/../Logs", false},
      {r + L"/Logs", false},
      {r + L"/Users/bob/Downloads", false},
      {r, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsProtectedFolderPath(c.path), c.isProtected) << WideToUtf8(c.path);
}

TEST_F(SystemFiles, FileTimesAreUnixSeconds) {
  const fs::path f = d() / "data/sub/a.txt";
  const int64_t before = std::time(nullptr);
  velo::test::WriteFile(f, "rewritten");
  const int64_t after = std::time(nullptr);
  // utimensat takes the access time first and the write time second. The write time is one
  // nanosecond short of the next second, so a helper that rounded would give 1234567891 instead of
  // 1234567890.
  const timespec times[2] = {{1000000000, 0}, {1234567890, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);

  // No expected value is -1, so an output the helper did not fill in would show.
  int64_t created = -1, accessed = -1, written = -1;
  ASSERT_TRUE(GetFileTimesW(W(f), &created, &accessed, &written));
  EXPECT_EQ(accessed, 1000000000);
  EXPECT_EQ(written, 1234567890);
  // Birth time, or the status-change time where there is none: both fall
  // within this test, since the file was written and its times set here.
  EXPECT_GE(created, before - 2);
  // Two seconds of slack on both sides cover a file system clock that differs a little from
  // std::time.
  EXPECT_LE(created, std::time(nullptr) + 2);
  (void)after;

  int64_t onlyWrite = -1;
  // Any of the three outputs may be null, and the others are still filled in.
  EXPECT_TRUE(GetFileTimesA(f.string(), nullptr, nullptr, &onlyWrite));
  EXPECT_EQ(onlyWrite, 1234567890);
  EXPECT_TRUE(GetFileTimesW(W(d() / "data"), nullptr, nullptr, &onlyWrite));  // a folder

  // A name outside ASCII must reach the same file through both forms, as UTF-8 bytes and as a wide
  // string.
  const fs::path korean = d() / "파일.txt";
  velo::test::WriteFile(korean, "x");
  ASSERT_EQ(::utimensat(AT_FDCWD, korean.c_str(), times, 0), 0);
  int64_t k = -1;
  EXPECT_TRUE(GetFileTimesA(korean.string(), nullptr, nullptr, &k));
  EXPECT_EQ(k, 1234567890);
  k = -1;
  EXPECT_TRUE(GetFileTimesW(W(korean), nullptr, &k, nullptr));
  EXPECT_EQ(k, 1000000000);

  // On failure the outputs keep the caller's values, so they may be set to defaults before the
  // call.
  int64_t untouched = 42;
  EXPECT_FALSE(GetFileTimesW(W(d() / "missing"), &untouched, &untouched, &untouched));
  EXPECT_EQ(untouched, 42);
}

TEST_F(SystemFiles, FileTimesBeforeNineteenSeventyAreNegative) {
  const fs::path f = d() / "empty.txt";
  // The write time is half a second before 1970, stored as second -1 plus 500000000 nanoseconds.
  // The result must be -1, where rounding -0.5 toward zero would give 0. The access time is one
  // whole day earlier than 1970.
  const timespec times[2] = {{-86400, 0}, {-1, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  int64_t accessed = 0, written = 0;
  ASSERT_TRUE(GetFileTimesW(W(f), nullptr, &accessed, &written));
  EXPECT_EQ(accessed, -86400);
  EXPECT_EQ(written, -1);
}

TEST_F(SystemFiles, ReadableTests) {
  // A plain open of a pipe for reading blocks until a writer comes, and there is none here, so a
  // helper that waited would hang the test.
  ASSERT_EQ(::mkfifo((d() / "fifo").c_str(), 0600), 0);
  // Folders and empty files count as readable. Being able to open a path is not enough: devices,
  // pipes and files under /proc are refused.
  struct Case { fs::path path; bool readable; } cases[] = {
      {d() / "data/sub/a.txt", true},
      {d() / "empty.txt", true},
      {d() / "data", true},
      {d() / "missing", false},
      {d() / "empty.txt/below", false},  // a file is no folder
      {d() / "fifo", false},             // no file to send, and no waiting for a writer
      {"/dev/null", false},
      {"/proc/self/mem", false},         // opens, but the read fails
      {"/proc/self/status", false},      // the reading process's own, no file of anyone's
      {"/proc/self/root" + (d() / "data/sub/a.txt").string(), false},  // the kernel's own links are not followed
  };
  for (const auto& c : cases) EXPECT_EQ(IsFileReadable(W(c.path)), c.readable) << c.path;
  // An open file of this process, reached through its descriptor's link.
  const int held = ::open((d() / "data/sub/a.txt").c_str(), O_RDONLY | O_CLOEXEC);
  // The file behind this link is readable by its own path, as the table above shows, so the
  // refusal comes from the way it is reached.
  ASSERT_GE(held, 0);
  EXPECT_FALSE(IsFileReadable(W("/proc/self/fd/" + std::to_string(held))));
  ::close(held);
}

TEST_F(SystemFiles, UnreadableWithoutPermission) {
  // Root passes the permission checks, so the expected refusals would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files and folders whatever their mode";
  fs::permissions(d() / "data/sub/a.txt", fs::perms::none);
  EXPECT_FALSE(IsFileReadable(W(d() / "data/sub/a.txt")));
  fs::permissions(d() / "other", fs::perms::none);
  EXPECT_FALSE(IsFileReadable(W(d() / "other")));
  // The folder gets its rights back so that it can be listed and removed again.
  fs::permissions(d() / "other", fs::perms::owner_all);
}

TEST_F(SystemFiles, WritableTests) {
  // A plain file is accepted too and answers for itself. A missing path is not writable, even
  // though its parent would let it be created.
  struct Case { fs::path path; bool writable; } cases[] = {
      {d() / "data", true},
      {d() / "data/sub/a.txt", true},
      {d() / "missing", false},
      {"/proc", false},  // no file can be made there, not even by root
  };
  for (const auto& c : cases) EXPECT_EQ(IsFolderWritable(W(c.path)), c.writable) << c.path;
  // The probe file is gone again.
  EXPECT_EQ(std::distance(fs::directory_iterator(d() / "data"), fs::directory_iterator()), 1);
}

TEST_F(SystemFiles, NotWritableWithoutPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes whatever the mode";
  // The folder can still be listed and entered, but no entry can be created in it; only the write
  // bit makes the difference.
  fs::permissions(d() / "other", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(IsFolderWritable(W(d() / "other")));
  fs::permissions(d() / "empty.txt", fs::perms::owner_read);
  EXPECT_FALSE(IsFolderWritable(W(d() / "empty.txt")));
  fs::permissions(d() / "other", fs::perms::owner_all);
}

TEST_F(SystemFiles, LockedTests) {
  velo::test::WriteFile(d() / "readonly.txt", "r");
  fs::permissions(d() / "readonly.txt", fs::perms::owner_read | fs::perms::group_read);
  // Locked means here that the file cannot be opened for writing, which is why a missing path and
  // a folder both answer true.
  struct Case { fs::path path; bool locked; } cases[] = {
      {d() / "data/sub/a.txt", false},
      {d() / "empty.txt", false},
      {d() / "missing", true},
      {d() / "data", true},          // a folder never opens for writing
      {d() / "readonly.txt", true},  // read-only, even for root
  };
  for (const auto& c : cases) EXPECT_EQ(IsFileLocked(W(c.path)), c.locked) << c.path;
}

TEST_F(SystemFiles, AFileHeldUnderALockIsLocked) {
  const fs::path f = d() / "data/sub/a.txt";
  {
    const int holder = ::open(f.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(holder, -1);
    // A flock belongs to the open file, not to the process, so the helper's own open of the same
    // path meets it even within this process. Closing the only descriptor drops the lock, and the
    // check after the block expects the file to be free.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    EXPECT_TRUE(IsFileLocked(W(f)));
    ::close(holder);
  }
  EXPECT_FALSE(IsFileLocked(W(f)));

  // A record lock held by another process (the way many programs lock).
  int ready[2], release[2];
  // The child reports through "ready" whether it got the lock, then holds it until "release" is
  // closed. No sleeps are needed to keep the two in step.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // A process never conflicts with its own record locks, so the holder has to be another process.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);  // else the child would hold its own release pipe open
    const int fd = ::open(f.c_str(), O_RDWR);
    // Start and length stay zero, and a length of zero reaches to the end of the file, so the
    // whole file is locked.
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    const char ok = (fd != -1 && ::fcntl(fd, F_SETLK, &lk) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    // Nothing is ever written to this pipe: the read returns once the parent closes its end. The
    // child then leaves by _exit, so it does not run the test program's exit handlers or flush
    // output buffers copied from the parent.
    char b;
    (void)!::read(release[0], &b, 1);
    ::_exit(0);
  }
  char ok = 0;
  // Blocks until the child has tried to take the lock, so the check below cannot run too early.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_TRUE(IsFileLocked(W(f)));
  ::close(ready[1]);
  ::close(release[1]);
  ::waitpid(child, nullptr, 0);
  // The child has been waited for, so its end has already released the record lock when this check
  // runs.
  EXPECT_FALSE(IsFileLocked(W(f)));
  for (int fd : {ready[0], release[0]}) ::close(fd);
}

TEST_F(SystemFiles, ImageSignatures) {
  // Heads with a NUL inside give their length, since a plain literal would stop at the first one.
  // For the JPEG markers E0, E1 and E8 the tag after the two length bytes must match too, its
  // closing NUL included, so "SPIFFX" fails; DB, E2 and EE need only the first four bytes. The
  // Exif literal is split because "E" is a hex digit and would otherwise become part of \x10.
  struct Case { const char* name; std::string head; bool image; } cases[] = {
      {"bmp", "BM", true},
      {"gif87", "GIF87a....", true},
      {"gif89", "GIF89a", true},
      {"gif88", "GIF88a", false},
      {"png", "\x89PNG\r\n\x1a\n", true},
      {"png-short", "\x89PNG\r\n", false},
      {"tiff-le", std::string("II*\0", 4), true},
      {"tiff-le-any-b3", "II*x", true},
      {"bigtiff-le", std::string("II+\0", 4), true},
      {"tiff-le-bad", "II+x", false},
      {"tiff-be", std::string("MM\0*", 4), true},
      {"bigtiff-be", std::string("MM\0+", 4), true},
      {"tiff-be-star", "MM*", true},
      {"tiff-be-bad", std::string("MM\0x", 4), false},
      {"jpeg-db", "\xFF\xD8\xFF\xDB", true},
      {"jpeg-e2", "\xFF\xD8\xFF\xE2", true},
      {"jpeg-ee", "\xFF\xD8\xFF\xEE", true},
      {"jfif", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11), true},
      {"jfif-bad", std::string("\xFF\xD8\xFF\xE0\0\x10JFIX\0", 11), false},
      {"exif", std::string("\xFF\xD8\xFF\xE1\0\x10""Exif\0\0", 12), true},
      {"spiff", std::string("\xFF\xD8\xFF\xE8\0\x10SPIFF\0", 12), true},
      {"spiff-no-nul", std::string("\xFF\xD8\xFF\xE8\0\x10SPIFFX", 12), false},
      {"jpeg-fe", std::string("\xFF\xD8\xFF\xFE\0", 5), true},
      {"jpeg-fe-short", "\xFF\xD8\xFF\xFE", true},  // the missing byte reads as zero
      {"jpeg-fe-bad", "\xFF\xD8\xFF\xFE\x01", false},
      {"jpeg-c0", "\xFF\xD8\xFF\xC0", false},
      {"jp2", std::string("\0\0\0\x0CjP  \r\n\x87\n", 12), true},
      {"j2k", "\xFF\x4F\xFF\x51", true},
      {"text", "hello world", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const fs::path f = d() / c.name;
    // The files have no image extensions, so the answer has to come from the first bytes alone.
    // Both forms of the helper must agree.
    velo::test::WriteFile(f, c.head);
    EXPECT_EQ(IsImageFileA(f.string()), c.image) << c.name;
    EXPECT_EQ(IsImageFileW(W(f)), c.image) << c.name;
  }
  // The folder's name spells the BMP signature, but a folder has no content to match.
  fs::create_directory(d() / "BM");
  EXPECT_FALSE(IsImageFileA((d() / "BM").string()));
  EXPECT_FALSE(IsImageFileA((d() / "missing").string()));
  // Again a pipe without a writer: the helper must answer false and not wait for data.
  ASSERT_EQ(::mkfifo((d() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(IsImageFileA((d() / "fifo").string()));
  const fs::path korean = d() / "사진.png";
  velo::test::WriteFile(korean, "\x89PNG\r\n\x1a\n");
  EXPECT_TRUE(IsImageFileW(W(korean)));
}
