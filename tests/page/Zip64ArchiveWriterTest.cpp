// The archive writer against real readers: Info-ZIP unzip, minizip's
// miniunzip and Python's zipfile, on trees, empty entries, non-ASCII names,
// a source growing while it is packed and more entries than 16 bits count.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "common/StringConvert.h"
#include "page/upload/Zip64ArchiveWriter.h"
#include "tests/page/ZipReaders.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// A file that can't be opened reads as an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the caller goes on. Without the app flag an existing file is replaced.
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string RandomBytes(size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every run. They look random to deflate, so unlike Text
  // they hardly shrink.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Text that deflate shrinks, with repeats further apart than one chunk.
std::string Text(size_t n) {
  std::string s;
  // Numbers restart after 5000 lines. Those take 85000 bytes of fixed text and 18890 digits, so a
  // line comes again 103890 bytes later, well beyond deflate's 32 KB window. The shrinking comes
  // from the words that neighbouring lines share.
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 5000) + " of the log\n";
  s.resize(n);
  return s;
}

using velo::test::ExpectZipReadersAccept;
using velo::test::RunQuiet;
using velo::test::ShellQuote;

std::wstring W(const fs::path& p) { return Utf8ToWide(p.string()); }

class Zip64ArchiveWriterTest : public ::testing::Test {
 protected:
  // Must stay the first member: src_ and archive_ are built from it, and members are initialised
  // in the order they are declared.
  velo::test::TempDir dir_;
  fs::path src_ = dir_ / "src";
  fs::path archive_ = dir_ / "out.zip";
};

TEST_F(Zip64ArchiveWriterTest, TreeIsReadBackByteForByteByThreeReaders) {
  const std::string nonAscii = "\xED\x95\x9C\xEA\xB8\x80 \xC3\xA9t\xC3\xA9.txt";  // "한글 été.txt"
  WriteFile(src_ / "b.txt", Text(700000));
  WriteFile(src_ / "2024" / "a.jpg", RandomBytes(300000, 1));
  WriteFile(src_ / "zero.txt", "");
  WriteFile(src_ / nonAscii, "unicode\n");
  // Lies outside src_, so the loop over names below can't cover it and it gets a comparison of its
  // own. Its 262149 bytes are 5 more than a multiple of 131072.
  WriteFile(dir_ / "single.bin", RandomBytes(131072 * 2 + 5, 2));
  fs::create_directories(src_ / "empty");

  CZip64ArchiveWriter w;
  ASSERT_TRUE(w.Open(W(archive_)));
  ASSERT_TRUE(w.AddFile(W(src_ / "b.txt"), "b.txt"));
  // This folder name has no trailing slash and "empty/" below has one. The Python check expects
  // both to end in exactly one, as readers tell a folder by it.
  ASSERT_TRUE(w.AddFolder(W(src_ / "2024"), "2024"));
  ASSERT_TRUE(w.AddFile(W(src_ / "2024" / "a.jpg"), "2024/a.jpg"));
  ASSERT_TRUE(w.AddFolder(W(src_ / "empty"), "empty/"));
  ASSERT_TRUE(w.AddFile(W(src_ / "zero.txt"), "zero.txt"));
  ASSERT_TRUE(w.AddFile(W(src_ / nonAscii), nonAscii));
  ASSERT_TRUE(w.AddFile(W(dir_ / "single.bin"), "single.bin"));
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(w.ArchiveSize(), fs::file_size(archive_));
  // Entries keep the order of the calls, so 0 is b.txt: its 700000 bytes must pack into fewer than
  // 175000.
  EXPECT_LT(w.Entries()[0].compressedSize, w.Entries()[0].uncompressedSize / 4);

  struct stat st{};
  ASSERT_EQ(::stat(archive_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ExpectZipReadersAccept(archive_, dir_ / "x");
  for (const char* reader : {"unzip", "minizip"}) {
    SCOPED_TRACE(reader);
    const fs::path out = dir_ / "x" / reader;
    for (const std::string name : {"b.txt", "2024/a.jpg", "zero.txt", nonAscii.c_str()})
      EXPECT_TRUE(ReadAll(out / name) == ReadAll(src_ / name)) << name;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full.
    EXPECT_TRUE(ReadAll(out / "single.bin") == ReadAll(dir_ / "single.bin"));
    EXPECT_TRUE(fs::is_directory(out / "empty"));
  }

  // What the directory says, as Python reads it: empty entries stored with
  // CRC 0, the folder entry with the MS-DOS directory bit, and the classic
  // end record's directory offset escaped.
  const std::string check =
      "import sys,zipfile,struct\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "names=[i.filename for i in z.infolist()]\n"
      "assert names==['b.txt','2024/','2024/a.jpg','empty/','zero.txt',sys.argv[2],'single.bin'],names\n"
      "for i in z.infolist():\n"
      "  if i.file_size==0: assert i.compress_type==0 and i.CRC==0 and i.compress_size==0,i\n"
      "  else: assert i.compress_type==8,i\n"
      "  assert i.external_attr==(0x10 if i.filename.endswith('/') else 0x20),i\n"
      "  assert i.flag_bits&0x800,i\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "assert struct.unpack('<I',d[-6:-2])[0]==0xFFFFFFFF\n"
      "assert d[-98:-94]==b'PK\\x06\\x06'\n";
  // The script counts from the end of the file, which works because the archive has no comment.
  // The classic end record takes the last 22 bytes, with its directory offset 6 bytes before the
  // end. The ZIP64 locator (20 bytes) and the ZIP64 end record (56) come before it, so the latter
  // starts at 22 + 20 + 56 = 98 from the end.
  WriteFile(dir_ / "check.py", check);
  EXPECT_EQ(RunQuiet("python3 " + ShellQuote(dir_ / "check.py") + " " + ShellQuote(archive_) + " '" + nonAscii + "'"),
            0);
}

TEST_F(Zip64ArchiveWriterTest, SourceGrowingWhilePackedGivesAnArchiveOfWhatWasRead) {
  const std::string start = Text(4 << 20);
  WriteFile(src_ / "log.txt", start);
  std::atomic<bool> go{false};
  // Waits for go, so that appending starts after the archive is open, then adds 300 blocks of 4096
  // bytes. Each is flushed, to become visible to the writer while it may still be reading.
  std::thread appender([&] {
    std::ofstream out(src_ / "log.txt", std::ios::binary | std::ios::app);
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 300; ++i) {
      out << RandomBytes(4096, i) << std::flush;
    }
  });
  CZip64ArchiveWriter w;
  ASSERT_TRUE(w.Open(W(archive_)));
  go = true;
  // The result is kept and checked after the join: a failing ASSERT returns at once, and
  // destroying a thread that is still joinable ends the process.
  bool added = w.AddFile(W(src_ / "log.txt"), "log.txt");
  appender.join();
  ASSERT_TRUE(added);
  ASSERT_TRUE(w.Finish());

  // How far the packing got depends on timing, so any size from the starting length to the final
  // one is right. As the file is just appended to, the packed bytes must equal its first `packed`
  // bytes.
  const uint64_t packed = w.Entries()[0].uncompressedSize;
  const std::string now = ReadAll(src_ / "log.txt");
  ASSERT_GE(packed, start.size());
  ASSERT_LE(packed, now.size());
  ExpectZipReadersAccept(archive_, dir_ / "x");
  for (const char* reader : {"unzip", "minizip"})
    EXPECT_TRUE(ReadAll(dir_ / "x" / reader / "log.txt") == now.substr(0, packed)) << reader;
}

TEST_F(Zip64ArchiveWriterTest, MoreEntriesThanTheClassicCountHolds) {
  WriteFile(src_ / "one.txt", "1\n");
  CZip64ArchiveWriter w;
  ASSERT_TRUE(w.Open(W(archive_)));
  // The classic end record counts entries in 16 bits, at most 65535, so readers must take 70000
  // from the ZIP64 record. Reading d/69999.txt shows that the last entry is reachable too.
  const int count = 70000;
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(w.AddFile(W(src_ / "one.txt"), "d/" + std::to_string(i) + ".txt"));
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(RunQuiet("unzip -tq " + ShellQuote(archive_)), 0);
  EXPECT_EQ(RunQuiet("python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                "assert len(z.infolist())==70000 and z.testzip() is None and "
                "z.read('d/69999.txt')==b'1\\n'\" " + ShellQuote(archive_)),
            0);
}

TEST_F(Zip64ArchiveWriterTest, ArchiveIsRemovedOnFailureAndWithoutFinish) {
  WriteFile(src_ / "a.txt", "a");
  {
    CZip64ArchiveWriter w;
    ASSERT_TRUE(w.Open(W(archive_)));
    ASSERT_TRUE(w.AddFile(W(src_ / "a.txt"), "a.txt"));
    EXPECT_FALSE(w.AddFile(W(src_ / "missing.txt"), "missing.txt"));
    // The writer is still in scope here: the failed call itself removes the archive, not the
    // destructor.
    EXPECT_FALSE(fs::exists(archive_));
    EXPECT_FALSE(w.AddFile(W(src_ / "a.txt"), "a.txt")) << "no writes after a failure";
    EXPECT_FALSE(w.Finish());
  }
  {
    CZip64ArchiveWriter w;
    ASSERT_TRUE(w.Open(W(archive_)));
    ASSERT_TRUE(w.AddFile(W(src_ / "a.txt"), "a.txt"));
  }
  EXPECT_FALSE(fs::exists(archive_)) << "a writer gone without Finish leaves nothing";

  WriteFile(archive_, "someone else's");
  CZip64ArchiveWriter w;
  EXPECT_FALSE(w.Open(W(archive_))) << "an existing file is never overwritten";
  EXPECT_EQ(ReadAll(archive_), "someone else's");
  // Follows a failed Open, so there is no archive to add to. The name is also longer than the
  // 65535 bytes a zip name length can state.
  EXPECT_FALSE(w.AddFile(W(src_ / "a.txt"), std::string(70000, 'n')));
}

TEST_F(Zip64ArchiveWriterTest, OnlyRegularFilesArePackedAndNothingIsWaitedOn) {
  WriteFile(src_ / "a.txt", "a");
  ASSERT_EQ(::mkfifo((src_ / "fifo").c_str(), 0600), 0);
  // Keeps a descriptor of a regular file open, so that the /proc/self/fd link below leads to one.
  // A check of the file type alone would accept it.
  const int held = ::open((src_ / "a.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A FIFO without a writer would block a plain open for good; a device
  // never ends; a link of /proc leads to this process's own open files.
  for (const std::string& path : {(src_ / "fifo").string(), std::string("/dev/zero"), std::string("/dev/urandom"),
                                  "/proc/self/fd/" + std::to_string(held), std::string("/proc/self/environ")}) {
    SCOPED_TRACE(path);
    CZip64ArchiveWriter w;
    // Open refuses an existing file, so each pass relies on the failure in the pass before having
    // removed the archive.
    ASSERT_TRUE(w.Open(W(archive_)));
    ASSERT_TRUE(w.AddFile(W(src_ / "a.txt"), "a.txt"));
    EXPECT_FALSE(w.AddFile(Utf8ToWide(path), "entry"));
    // Tells a refused source from an end asked for by the stop check.
    EXPECT_FALSE(w.Stopped());
    EXPECT_FALSE(fs::exists(archive_));
  }
  ::close(held);
}

TEST_F(Zip64ArchiveWriterTest, TheStopCheckEndsTheEntryAtTheNextBlockAndRemovesTheArchive) {
  // Sparse: far more than the test could pack, in no room.
  fs::create_directories(src_);
  std::ofstream(src_ / "big.bin").close();
  // 64 GiB. The cast comes before the shift because 64 << 30 doesn't fit an int.
  fs::resize_file(src_ / "big.bin", std::uintmax_t{64} << 30);
  CZip64ArchiveWriter w;
  int asked = 0;
  // Answers false four times and true on the fifth call.
  w.SetStopCheck([&] { return ++asked >= 5; });
  ASSERT_TRUE(w.Open(W(archive_)));
  EXPECT_FALSE(w.AddFile(W(src_ / "big.bin"), "big.bin"));
  EXPECT_TRUE(w.Stopped());
  EXPECT_EQ(asked, 5) << "asked once a block, and not again after the stop";
  EXPECT_FALSE(fs::exists(archive_));
}

TEST_F(Zip64ArchiveWriterTest, AnEntryIsPackedNoFurtherThanTheSizeItWasListedWith) {
  const std::string bytes = RandomBytes(300000, 7);
  WriteFile(src_ / "a.bin", bytes);
  CZip64ArchiveWriter w;
  ASSERT_TRUE(w.Open(W(archive_)));
  // The third argument caps the entry at 200000 of the file's 300000 bytes. The next call leaves
  // it out and packs the same file whole, so the cap holds for one entry.
  ASSERT_TRUE(w.AddFile(W(src_ / "a.bin"), "a.bin", 200000));
  ASSERT_TRUE(w.AddFile(W(src_ / "a.bin"), "whole.bin"));
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(w.Entries()[0].uncompressedSize, 200000u);
  EXPECT_EQ(w.Entries()[1].uncompressedSize, bytes.size());
  ExpectZipReadersAccept(archive_, dir_ / "x");
  EXPECT_TRUE(ReadAll(dir_ / "x" / "unzip" / "a.bin") == bytes.substr(0, 200000));
}

}  // namespace
