/*
 * These tests drive CDownloadFileInfo, the record of one file being downloaded, through its paths,
 * slices, resets and stored text. A new name and a folder name are combined with the download
 * folder into a partial-file path and a final path; the partial file is opened, written, closed
 * and then renamed to the target. Slices go into the record's list, received blocks are queued on
 * them, and the writer asks the record which slice to drain next. Tests build their own records
 * and, where files are involved, temporary folders, so no state passes between them.
 */
#include "transfer/model/DownloadFileInfo.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "common/ErrorTexts.h"
#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "tests/support/TestSupport.h"
#include "transfer/model/DecompressFileInfo.h"
#include "transfer/model/NasDownloadFileInfo.h"

namespace {

namespace fs = std::filesystem;
using velo::test::ReadFile;
using velo::test::TempDir;

// The record takes and returns wide paths while std::filesystem gives narrow ones, so expected
// paths go through this conversion before they are compared.
std::wstring W(const fs::path& path) { return Utf8ToWide(path.string()); }

// Copies exactly the bytes of the text, with no terminating zero, so the length has to be passed
// to AddBuffer beside the array. A zero byte inside the text survives, which the threaded writer
// test relies on for its first block.
boost::shared_array<char> Bytes(const std::string& text) {
  boost::shared_array<char> data(new char[text.size()]);
  std::copy(text.begin(), text.end(), data.get());
  return data;
}

// Both offsets are inclusive: 0 to 99 is a slice of 100 bytes. Completed and assigned are separate
// flags, and with the defaults the slice is neither, as if nobody had taken it yet.
boost::shared_ptr<CDownloadFileSlice> Slice(int64_t start, int64_t end, bool completed = false,
                                            bool assigned = false) {
  auto slice = boost::shared_ptr<CDownloadFileSlice>(new CDownloadFileSlice);
  slice->SetTransferStartOffset(start);
  slice->SetTransferEndOffset(end);
  slice->SetTransferCompleted(completed);
  slice->SetAssigned(assigned);
  return slice;
}

// A record of a 200-byte file about to be downloaded into dir.
void Prepare(CDownloadFileInfo& info, const TempDir& dir) {
  // The id, the file name and the download folder set here are expected again in the fields of a
  // refused path's error. The new file name is left unset, so GetDownloadFullPath gives an empty
  // path until a test sets one.
  info.SetUniqueId("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  info.SetFileName(L"report.pdf");
  info.SetFilePath(L"/shared/q3/report.pdf");
  info.SetFileSize(200);
  info.SetDownloadPath(W(dir.path()));
}

// ---- the partial file and the resume record ----

TEST(DownloadFileInfoTest, PartialFileIsOpenedNextToTheTargetAndResumeRecordListsSlices) {
  TempDir dir;
  CDownloadFileInfo info;
  Prepare(info, dir);
  // The partial and final names are built from this new name, while the resume record further down
  // still reports the original name, report.pdf.
  info.SetNewFileName(L"report (1).pdf");
  info.SetFolderName(L"q3\\drafts");  // the peer's Windows form
  // The folder has to exist before the file is opened: OpenWriteFile fails when the parent folder
  // is missing.
  fs::create_directories(dir / "q3" / "drafts");

  EXPECT_EQ(info.GetVelotraFilePath(), L"") << "no partial-file name yet";
  info.MakeVelotraFileName(VELOTRA_FILE_SUFFIX);
  EXPECT_EQ(info.GetVelotraFileName(), L"report (1).pdf.vtx0");
  const fs::path partial = dir.path() / "q3" / "drafts" / "report (1).pdf.vtx0";
  EXPECT_EQ(info.GetVelotraFilePath(), W(partial));
  EXPECT_EQ(info.GetDownloadFullPath(), W(dir.path() / "q3" / "drafts" / "report (1).pdf"));

  EXPECT_FALSE(info.IsWriteFileOpen());
  ASSERT_TRUE(info.OpenWriteFile(info.GetVelotraFilePath()));
  EXPECT_TRUE(info.IsWriteFileOpen());
  CVeloLogFile& file = info.GetWriteFile();
  EXPECT_EQ(file.GetPath(), W(partial));
  // Seeking to 100 in an empty file and writing 4 bytes gives a size of 104; the first 100 bytes
  // are a gap that reads as zeros. This is how a later slice can reach the file before an earlier
  // one.
  ASSERT_EQ(file.Seek(100), 100);
  ASSERT_EQ(file.Write("tail", 4), 4);
  EXPECT_TRUE(info.CloseWriteFile());
  EXPECT_FALSE(info.IsWriteFileOpen());
  EXPECT_TRUE(info.CloseWriteFile()) << "closing with no file open";
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_EQ(fs::file_size(partial), 104u);
  EXPECT_EQ(ReadFile(partial).substr(100), "tail");

  // Reopening keeps what was written (no truncation on resume).
  ASSERT_TRUE(info.OpenWriteFile(W(partial)));
  EXPECT_EQ(fs::file_size(partial), 104u);

  // With no slices the result is an empty string, not a JSON object with an empty list, so callers
  // can test for emptiness.
  EXPECT_EQ(info.GetResumeInfoJson(L"tid-7"), L"") << "no slices yet";
  auto first = Slice(0, 99, true);
  first->SetTotalTransferBytes(100);
  // The second slice is added first, yet the JSON lists offset 0 before offset 100: the order
  // comes from the start offsets, not from the order of adding.
  auto second = Slice(100, 199);
  second->SetTotalTransferBytes(40);
  info.AddFileSlice(second);
  info.AddFileSlice(first);
  // The whole text is compared, so key order and the lack of spaces count as well as the values.
  // The second slice has 40 of its 100 bytes and therefore reports downloadCompleted as false.
  EXPECT_EQ(info.GetResumeInfoJson(L"tid-7"),
            L"{\"transferId\":\"tid-7\",\"filePath\":\"/shared/q3/report.pdf\",\"fileName\":\"report.pdf\","
            L"\"fileSize\":200,\"isFolder\":false,\"fileSliceList\":["
            L"{\"transferStartOffset\":0,\"transferEndOffset\":99,\"totalTransferBytes\":100,"
            L"\"downloadCompleted\":true},"
            L"{\"transferStartOffset\":100,\"transferEndOffset\":199,\"totalTransferBytes\":40,"
            L"\"downloadCompleted\":false}]}");
}

TEST(DownloadFileInfoTest, PathsWithoutFolderName) {
  TempDir dir;
  CDownloadFileInfo info;
  Prepare(info, dir);
  EXPECT_EQ(info.GetDownloadFullPath(), L"") << "no final name yet";
  info.SetNewFileName(L"a.txt");
  info.SetVelotraFileName(L"a.txt.vtx0");
  EXPECT_EQ(info.GetVelotraFilePath(), W(dir / "a.txt.vtx0"));
  EXPECT_EQ(info.GetDownloadFullPath(), W(dir / "a.txt"));
  // A trailing separator on the download folder adds none.
  info.SetDownloadPath(W(dir.path()) + L"/");
  EXPECT_EQ(info.GetDownloadFullPath(), W(dir / "a.txt"));
}

TEST(DownloadFileInfoTest, OpenFailureClosesThePreviousFile) {
  TempDir dir;
  CDownloadFileInfo info;
  ASSERT_TRUE(info.OpenWriteFile(W(dir / "one.vtx0")));
  // The folder "missing" does not exist, so this open fails, but one.vtx0 has been closed by then.
  // After a failed open a caller has no file to write to, not the previous one.
  EXPECT_FALSE(info.OpenWriteFile(W(dir / "missing" / "two.vtx0")));
  EXPECT_FALSE(info.IsWriteFileOpen());
  EXPECT_FALSE(info.OpenWriteFile(L""));
}

// ---- hostile names ----

struct NameCase {
  const wchar_t* folderName;
  const wchar_t* newFileName;
  const char* expected;  // relative to the download folder; null: refused
  bool partialRefused = true;  // with expected null: the ".vtx0" name is refused too
};

TEST(DownloadFileInfoTest, TargetStaysInsideTheDownloadFolder) {
  // A file name may hold no separator or drive prefix, while a folder name may have several parts
  // in either separator style. "a/../../x" goes one level down and two up, so it ends outside. Two
  // dots matter as a whole path part: "x..y", "..a" and "..f" are ordinary names and pass.
  const NameCase cases[] = {
      {L"", L"../../x", nullptr},
      {L"", L"/etc/x", nullptr},
      {L"", L"C:\\x", nullptr},
      {L"", L"C:x", nullptr},
      {L"", L"a/b", nullptr},
      {L"", L"a\\b", nullptr},
      // "..vtx0" and "...vtx0" are plain names: only the final target is refused.
      {L"", L"..", nullptr, false},
      {L"", L".", nullptr, false},
      {L"../../x", L"f", nullptr},
      {L"..", L"f", nullptr},
      {L"a/../../x", L"f", nullptr},
      {L"a\\..\\..\\x", L"f", nullptr},
      {L"..\\x", L"f", nullptr},
      {L"/etc", L"f", nullptr},
      {L"\\etc", L"f", nullptr},
      {L"C:\\x", L"f", nullptr},
      {L"a/b", L"f", "a/b/f"},
      {L"a\\b", L"f", "a/b/f"},
      {L"a\\b\\", L"f", "a/b/f"},
      {L"", L"x..y", "x..y"},
      {L"..a", L"..f", "..a/..f"},
      {L"", L"plain.txt", "plain.txt"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(std::wstring(L"folder '") + c.folderName + L"' name '" + c.newFileName + L"'"));
    CDownloadFileInfo info;
    Prepare(info, dir);
    info.SetFolderName(c.folderName);
    info.SetNewFileName(c.newFileName);
    info.MakeVelotraFileName(VELOTRA_FILE_SUFFIX);
    TransferErrorInfo error;
    // The two paths are checked by separate calls with separate error objects, because for the
    // names ".." and "." one is refused and the other accepted. The error argument is optional;
    // other tests call without it.
    const std::wstring full = info.GetDownloadFullPath(&error);
    TransferErrorInfo partialError;
    const std::wstring partial = info.GetVelotraFilePath(&partialError);
    if (c.expected) {
      // Accepted folder names come out with forward slashes, and a trailing separator adds no
      // empty part: folder "a\b\" with name "f" gives a/b/f. The error object keeps its code 0 and
      // empty message.
      EXPECT_EQ(full, W(dir / c.expected));
      EXPECT_EQ(partial, W(dir / c.expected) + L".vtx0");
      EXPECT_EQ(error.code, 0);
      EXPECT_TRUE(error.message.empty());
      continue;
    }
    EXPECT_EQ(full, L"");
    // Collects the errors that must be filled, so the field checks below run on the final path's
    // error and, where the partial path is refused too, on that one as well.
    std::vector<const TransferErrorInfo*> errors = {&error};
    if (c.partialRefused) {
      EXPECT_EQ(partial, L"");
      errors.push_back(&partialError);
    } else {
      // Here the suffix turns the name into a plain one: ".." becomes "...vtx0", which is a file
      // in the download folder rather than its parent.
      EXPECT_EQ(partial, JoinPathW(W(dir.path()), std::wstring(c.newFileName) + L".vtx0"));
      EXPECT_EQ(partialError.code, 0);
    }
    for (const TransferErrorInfo* e : errors) {
      EXPECT_EQ(e->type, ERROR_TITLE_FILE_ACCESS);
      EXPECT_EQ(e->code, ERROR_CODE_FILE_ACCESS);
      EXPECT_EQ(e->message, ERROR_MSG_UNSAFE_DOWNLOAD_NAME);
      EXPECT_EQ(e->step, ERROR_STEP_DOWNLOAD_PATH);
      // The error shows the record's original file name and, in filePath, the download folder. The
      // refused name is not used for either field.
      EXPECT_EQ(e->fileText, L"report.pdf");
      EXPECT_EQ(e->idText, L"1b4e28ba-2fa1-11d2-883f-0016d3cca427");
      EXPECT_EQ(e->filePath, W(dir.path()));
      EXPECT_FALSE(e->flag1) << "a retry cannot change the name";
      EXPECT_TRUE(e->flag4);
      EXPECT_FALSE(e->detail.empty());
    }
    // Nothing is opened for a refused target.
    EXPECT_FALSE(info.OpenWriteFile(full));
  }
}

TEST(DownloadFileInfoTest, DetailNamesTheOffendingPart) {
  TempDir dir;
  CDownloadFileInfo info;
  Prepare(info, dir);
  // This goes into ok, back out, and then one level above the download folder. The file name "f"
  // is harmless, so the detail has to blame the folder name, and it quotes it as it was given,
  // backslashes included.
  info.SetFolderName(L"ok\\..\\..\\up");
  info.SetNewFileName(L"f");
  TransferErrorInfo error;
  EXPECT_EQ(info.GetDownloadFullPath(&error), L"");
  EXPECT_NE(error.detail.find(L"folder name"), std::wstring::npos) << WideToUtf8(error.detail);
  EXPECT_NE(error.detail.find(L"ok\\..\\..\\up"), std::wstring::npos) << WideToUtf8(error.detail);
  EXPECT_EQ(error.FormatCode(), L"20001");
}

TEST(DownloadFileInfoTest, LinkInsideTheDownloadFolderCannotLeadOut) {
  TempDir dir;
  TempDir outside;
  // "in" is a real folder and "out" a link to a folder elsewhere. Both are plain names, so looking
  // at the text cannot tell them apart; the links on disk have to be resolved.
  fs::create_directories(dir / "in");
  fs::create_directory_symlink(outside.path(), dir / "out");
  CDownloadFileInfo info;
  Prepare(info, dir);
  info.SetNewFileName(L"f");
  info.SetFolderName(L"in");
  EXPECT_EQ(info.GetDownloadFullPath(), W(dir / "in" / "f"));
  info.SetFolderName(L"out");
  TransferErrorInfo error;
  EXPECT_EQ(info.GetDownloadFullPath(&error), L"");
  EXPECT_EQ(error.code, ERROR_CODE_FILE_ACCESS);
  // A link as the final name is followed, also when its target is missing:
  // opening the partial file would create that target.
  info.SetFolderName(L"");
  info.MakeVelotraFileName(VELOTRA_FILE_SUFFIX);
  // The file "passwd" does not exist, so this link dangles. A check that simply asked whether the
  // target exists would take f.vtx0 for a free name.
  fs::create_symlink(outside / "passwd", dir / "f.vtx0");
  EXPECT_EQ(info.GetVelotraFilePath(), L"");
  fs::create_symlink(outside.path(), dir / "f");
  EXPECT_EQ(info.GetDownloadFullPath(), L"");
  // The two links point at each other, so following them has no end. The path must come back empty
  // instead of the call hanging.
  fs::create_symlink("loop2", dir / "loop1");
  fs::create_symlink("loop1", dir / "loop2");
  info.SetNewFileName(L"loop1");
  EXPECT_EQ(info.GetDownloadFullPath(), L"");
  // A link that stays inside is fine.
  fs::create_symlink("in", dir / "inner");
  info.SetNewFileName(L"inner");
  // The returned path keeps the link's own name, inner, and not the folder "in" that it leads to.
  EXPECT_EQ(info.GetDownloadFullPath(), W(dir / "inner"));
  // Building the paths above created nothing behind the dangling link.
  EXPECT_FALSE(fs::exists(outside / "passwd"));
}

// The check of the target and the open are one step: a sub-folder swapped for
// a link to a folder outside after GetVelotraFilePath checked it makes the
// open (and the final rename) fail, and nothing is written outside.
TEST(DownloadFileInfoTest, SubFolderSwappedForALinkAfterTheCheckWritesNothingOutside) {
  TempDir dir;
  TempDir outside;
  fs::create_directories(dir / "q3" / "drafts");
  CDownloadFileInfo info;
  Prepare(info, dir);
  info.SetFolderName(L"q3\\drafts");
  info.SetNewFileName(L"report.pdf");
  info.MakeVelotraFileName(VELOTRA_FILE_SUFFIX);
  // The path is computed once and reused for the opens below, so the later calls work with a check
  // result that the file system may have outdated.
  const std::wstring checked = info.GetVelotraFilePath();
  ASSERT_EQ(checked, W(dir / "q3" / "drafts" / "report.pdf.vtx0"));

  // Swaps the upper folder first and then the one that directly holds the file, since a link at
  // either level would lead outside. Refusing links just at the last folder would let the first
  // round through.
  for (const char* swapped : {"q3", "q3/drafts"}) {
    SCOPED_TRACE(swapped);
    fs::rename(dir / swapped, dir / "kept");
    fs::create_directory_symlink(outside.path(), dir / swapped);
    if (std::string(swapped) == "q3/drafts") fs::create_directories(outside / "drafts");
    // Cleared so that the value read after the open cannot be left over from an earlier call.
    errno = 0;
    EXPECT_FALSE(info.OpenWriteFile(checked));
    // ELOOP is what POSIX open reports for a symbolic link it was told not to follow. A missing
    // folder would give ENOENT, so this shows that the link itself caused the failure.
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(info.IsWriteFileOpen());
    // fs::remove deletes the link and not the folder behind it. Moving the kept folder back gives
    // the next round, and the steps after the loop, the real tree again.
    fs::remove(dir / swapped);
    fs::rename(dir / "kept", dir / swapped);
  }
  EXPECT_FALSE(fs::exists(outside / "report.pdf.vtx0"));
  EXPECT_FALSE(fs::exists(outside / "drafts" / "report.pdf.vtx0"));

  // Untouched, the same path opens; a FIFO in the partial file's place is
  // refused without waiting for a writer.
  ASSERT_TRUE(info.OpenWriteFile(checked));
  // This open and close also leave a partial file in the real folder, which the rename below needs
  // as its source.
  ASSERT_TRUE(info.CloseWriteFile());

  // The final rename takes the same road: with the folder swapped it fails.
  fs::rename(dir / "q3" / "drafts", dir / "kept");
  fs::create_directory_symlink(outside.path(), dir / "q3" / "drafts");
  // A file with the partial name waits outside. A rename that followed the link would find it and
  // turn it into report.pdf there, so both its content and the absence of that target are checked.
  velo::test::WriteFile(outside / "report.pdf.vtx0", "outside");
  EXPECT_FALSE(info.MoveVelotraFileToTarget());
  EXPECT_EQ(ReadFile(outside / "report.pdf.vtx0"), "outside");
  EXPECT_FALSE(fs::exists(outside / "report.pdf"));
  fs::remove(dir / "q3" / "drafts");
  fs::rename(dir / "kept", dir / "q3" / "drafts");
  // The same call succeeds once the real folder is back: the failed attempt left the partial file
  // in place and the record still able to move it.
  ASSERT_TRUE(info.MoveVelotraFileToTarget());
  EXPECT_TRUE(fs::exists(dir / "q3" / "drafts" / "report.pdf"));
  EXPECT_FALSE(fs::exists(dir / "q3" / "drafts" / "report.pdf.vtx0"));

  ::mkfifo((dir / "q3" / "drafts" / "report.pdf.vtx0").c_str(), 0600);
  // The path is the one that opened before, and the rename had freed the name, so it is the kind
  // of file now standing there that makes the open fail.
  EXPECT_FALSE(info.OpenWriteFile(checked));
}

TEST(DownloadFileInfoTest, StoredHostilePartialNameIsRefused) {
  TempDir dir;
  CDownloadFileInfo info;
  Prepare(info, dir);
  // Stored text sets the partial name directly, without MakeVelotraFileName. The check therefore
  // has to sit where the path is built; a check made while forming the name would miss this one.
  info.SetValue("velotraFileName", "../../evil.vtx0");
  TransferErrorInfo error;
  EXPECT_EQ(info.GetVelotraFilePath(&error), L"");
  EXPECT_EQ(error.message, ERROR_MSG_UNSAFE_DOWNLOAD_NAME);
}

// ---- slices waiting for the writer ----

TEST(DownloadFileInfoTest, WriteWaitingSlicesComeInOffsetOrderWhileTheyHoldData) {
  CDownloadFileInfo info;
  info.SetFileSize(400);
  auto done = Slice(0, 99, true);
  auto a = Slice(100, 199);
  auto b = Slice(200, 299);
  auto c = Slice(300, 399);
  info.AddFileSlice(c);
  info.AddFileSlice(done);
  info.AddFileSlice(b);
  info.AddFileSlice(a);
  EXPECT_EQ(info.GetNextWriteSlice(), nullptr) << "no data received yet";

  // c receives data before b, but b is returned because it starts at 200 and c at 300. Arrival
  // order plays no part between slices.
  c->AddBuffer(Bytes("ccc"), 3);
  b->AddBuffer(Bytes("bb"), 2);
  EXPECT_EQ(info.GetNextWriteSlice(), b);
  // The writer takes b's data and finishes it; b leaves the map.
  ASSERT_TRUE(b->PopBuffer());
  b->SetTransferCompleted(true);
  EXPECT_EQ(info.GetNextWriteSlice(), c);

  // A completed slice leaves the map even when data is still queued.
  a->AddBuffer(Bytes("a"), 1);
  a->SetTransferCompleted(true);
  // a starts at 100, before c, and still holds a block, so it would come first if its completed
  // flag did not rule it out.
  EXPECT_EQ(info.GetNextWriteSlice(), c);

  // An entry refused by the list (same start) does not wait for the writer.
  auto duplicate = Slice(300, 399);
  duplicate->AddBuffer(Bytes("dd"), 2);
  info.AddFileSlice(duplicate);
  // The duplicate starts at 300 like c, so the count stays at 4.
  EXPECT_EQ(info.GetFileSliceCount(), 4);
  ASSERT_TRUE(c->PopBuffer());
  // c has just been drained while the refused duplicate still holds its block. Getting nothing
  // back shows that the duplicate did not enter the waiting map.
  EXPECT_EQ(info.GetNextWriteSlice(), nullptr);

  c->AddBuffer(Bytes("more"), 4);
  // This empties the slices' queues as well as the map, so c is left with no block that could be
  // written later.
  info.ClearWriteSlices();
  EXPECT_EQ(c->GetBufferCount(), 0u);
  EXPECT_EQ(info.GetNextWriteSlice(), nullptr);
}

TEST(DownloadFileInfoTest, WriterTakesEveryBlockWhileSlicesArrive) {
  // The schedule adds slices and the sessions queue blocks while the writer
  // drains them; every block comes out once, in arrival order per slice.
  CDownloadFileInfo info;
  constexpr int kSlices = 64;
  constexpr int kBlocks = 20;
  std::vector<boost::shared_ptr<CDownloadFileSlice>> slices;
  // Slice i starts at i * 100, so dividing a start offset by 100 gives back its index; the writer
  // loop uses that to sort what it takes.
  for (int i = 0; i < kSlices; ++i) slices.push_back(Slice(i * 100, i * 100 + 99));
  std::atomic<bool> producing{true};
  std::thread producer([&] {
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < kSlices; ++i) {
        if (b == 0) info.AddFileSlice(slices[i]);
        // The block is a single byte holding its round number, 0 to 19, so lost, repeated or
        // swapped blocks show up in the collected text.
        slices[i]->AddBuffer(Bytes(std::string(1, static_cast<char>(b))), 1);
      }
    }
    // Set after the last block is queued, so a writer that sees false knows that no more data will
    // come.
    producing = false;
  });
  std::vector<std::string> written(kSlices);
  int taken = 0;
  while (taken < kSlices * kBlocks) {
    // Casting a null pointer gives null again, so the one check below also covers the case where
    // nothing is waiting.
    auto slice = boost::dynamic_pointer_cast<CDownloadFileSlice>(info.GetNextWriteSlice());
    if (!slice) {
      if (!producing) {
        // The producer may have queued its last blocks between the failed request and the reading
        // of the flag. Asking again settles it: blocks are still missing and none can be added
        // now, so a slice has to be waiting.
        ASSERT_TRUE(info.GetNextWriteSlice()) << "blocks left behind";
      }
      std::this_thread::yield();
      continue;
    }
    // Drains the slice until its queue is empty, including blocks that arrive meanwhile. Later
    // blocks must make the same slice available again, or the count would not reach 64 * 20 =
    // 1280.
    while (auto buffer = slice->PopBuffer()) {
      written[slice->GetTransferStartOffset() / 100] += buffer->GetData()[0];
      ++taken;
    }
  }
  producer.join();
  std::string expected;
  // The expected text is the 20 bytes 0 to 19. Its first byte is zero, which is no problem because
  // std::string compares by length and not up to a terminator.
  for (int b = 0; b < kBlocks; ++b) expected += static_cast<char>(b);
  for (int i = 0; i < kSlices; ++i) EXPECT_EQ(written[i], expected) << "slice " << i;
  EXPECT_EQ(info.GetNextWriteSlice(), nullptr);
}

TEST(DownloadFileInfoTest, WritePositionAndResets) {
  TempDir dir;
  CDownloadFileInfo info;
  Prepare(info, dir);
  info.SetNewFileName(L"f.bin");
  info.MakeVelotraFileName(VELOTRA_FILE_SUFFIX);
  // The flags and numbers from here on are set before the resets, so that what a reset clears can
  // be told from what it keeps.
  info.SetDuplicateChecked(true);
  info.SetFirstSchedule(true);
  info.SetDownloadStartSent(true);
  info.SetDownloadFileInfoSent(true);
  info.SetSliceCreationDone(true);
  info.SetCreatedSliceSize(128);
  info.SetWriteOffset(100);
  info.SetTransferError(true);
  auto slice = Slice(0, 199);
  slice->AddBuffer(Bytes("xy"), 2);
  info.AddFileSlice(slice);
  ASSERT_TRUE(info.OpenWriteFile(info.GetVelotraFilePath()));
  // The new descriptor stands at the start: an offset kept from before
  // would let the writer skip a seek and write at the wrong place.
  EXPECT_EQ(info.GetWriteOffset(), 0);
  EXPECT_EQ(info.GetCreatedSliceSize(), 128u);
  // Set again because opening the file has just put it back to 0; without this the next reset
  // would have no offset to clear.
  info.SetWriteOffset(100);

  // The lighter reset: it clears the error, the start-sent flag and the write offset, but the
  // slice keeps its place and its queued block, so the writer can go on with it.
  info.ResetTransferState();
  EXPECT_FALSE(info.IsTransferError());
  EXPECT_FALSE(info.IsDownloadStartSent());
  EXPECT_EQ(info.GetWriteOffset(), 0);
  EXPECT_TRUE(info.IsDownloadFileInfoSent());
  EXPECT_EQ(info.GetFileSliceCount(), 1) << "slices stay";
  EXPECT_EQ(info.GetNextWriteSlice(), slice);

  info.SetWriteOffset(150);
  info.SetDownloadStartSent(true);
  // The full reset drops the slices with their queued data and the scheduling flags, so slices
  // have to be created anew. It leaves the write offset at 150, together with the file that is
  // still open.
  info.ResetDownload();
  EXPECT_FALSE(info.IsFirstSchedule());
  EXPECT_FALSE(info.IsDownloadStartSent());
  EXPECT_FALSE(info.IsDownloadFileInfoSent());
  EXPECT_FALSE(info.IsSliceCreationDone());
  EXPECT_EQ(info.GetFileSliceCount(), 0);
  EXPECT_EQ(slice->GetBufferCount(), 0u) << "queued data of the dropped slice";
  EXPECT_EQ(info.GetNextWriteSlice(), nullptr);
  // What ResetDownload keeps.
  EXPECT_TRUE(info.IsDuplicateChecked());
  EXPECT_EQ(info.GetVelotraFileName(), L"f.bin.vtx0");
  EXPECT_EQ(info.GetCreatedSliceSize(), 128u);
  EXPECT_EQ(info.GetWriteOffset(), 150);
  EXPECT_TRUE(info.IsWriteFileOpen());
  EXPECT_EQ(info.GetDownloadPath(), W(dir.path()));
}

TEST(DownloadFileInfoTest, AllSlicesRequested) {
  CDownloadFileInfo info;
  EXPECT_TRUE(info.IsAllSlicesRequested()) << "no slice";
  auto done = Slice(0, 9, true);
  auto pending = Slice(10, 19);
  info.AddFileSlice(done);
  info.AddFileSlice(pending);
  // The completed slice was not marked as requested either, so the pending one alone makes this
  // false. Once that is marked, the answer turns true: a slice counts when it is requested or
  // completed.
  EXPECT_FALSE(info.IsAllSlicesRequested());
  pending->SetRequested(true);
  EXPECT_TRUE(info.IsAllSlicesRequested());
}

// ---- slice-list completeness ----

struct CompleteCase {
  const char* name;
  int64_t fileSize;
  bool folder;
  bool tempSize;
  std::vector<std::vector<int64_t>> slices;  // start, end, state (0 none, 1 assigned, 2 completed)
  bool expected;
};

TEST(DownloadFileInfoTest, SliceListCompleteness) {
  // With a known size the slices must run from 0 to size - 1 without a gap, and be assigned or
  // completed: 0-99 and 100-199 cover 200 bytes, while 100-198 ends one byte short. Folders and
  // empty files need no slice. With a provisional size the first slice decides and the size is not
  // compared, so 0-9 is enough for 999, but an empty list is not complete even at size 0.
  const CompleteCase cases[] = {
      {"both halves assigned", 200, false, false, {{100, 199, 1}, {0, 99, 1}}, true},
      {"only the second half", 200, false, false, {{100, 199, 1}}, false},
      {"completed and assigned", 200, false, false, {{0, 99, 2}, {100, 199, 1}}, true},
      {"gap", 300, false, false, {{0, 99, 1}, {200, 299, 1}}, false},
      {"second not handed out", 200, false, false, {{0, 99, 1}, {100, 199, 0}}, false},
      {"short of the end", 200, false, false, {{0, 99, 1}, {100, 198, 1}}, false},
      {"empty file", 0, false, false, {}, true},
      {"folder", 500, true, false, {}, true},
      {"no slices", 200, false, false, {}, false},
      {"provisional size, first assigned", 999, false, true, {{0, 9, 1}}, true},
      {"provisional size, first completed", 999, false, true, {{0, 9, 2}}, true},
      {"provisional size, first idle", 999, false, true, {{0, 9, 0}}, false},
      {"provisional size, no slice", 0, false, true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CDownloadFileInfo info;
    info.SetFileSize(c.fileSize);
    info.SetFolder(c.folder);
    info.isTempSize = c.tempSize;
    // State 2 becomes the completed flag and state 1 the assigned flag; 0 sets neither. Slices are
    // added as listed, so the first case also has the second half arriving before the first.
    for (const auto& s : c.slices) info.AddFileSlice(Slice(s[0], s[1], s[2] == 2, s[2] == 1));
    EXPECT_EQ(info.IsFileSliceListComplete(), c.expected);
  }
}

// ---- stored text ----

TEST(DownloadFileInfoTest, StoredTextRoundTrip) {
  CDownloadFileInfo original;
  original.SetUniqueId("u-1");
  original.SetFileName(L"Bericht \u00fc\u4e2d.pdf");
  // Larger than 32 bits can hold, so a narrower conversion on the way to text or back would change
  // it. The original size differs by one, which would reveal the two keys being mixed up.
  original.SetFileSize(5000000000LL);
  original.SetNewFileName(L"Bericht \u00fc\u4e2d (2).pdf");
  original.SetFolderName(L"a\\b");
  original.SetOrigFileSize(4999999999ULL);
  original.SetFirstSchedule(true);
  original.isTempSize = true;
  original.SetCreatedSliceSize(1048576);
  original.MakeVelotraFileName(VELOTRA_FILE_SUFFIX);

  // The texts the state store keeps for the download keys.
  const std::vector<std::pair<const char*, std::string>> stored = {
      {"uniqueId", original.GetUniqueId()},
      {"fileName", WideToUtf8(original.GetFileName())},
      {"fileSize", boost::lexical_cast<std::string>(original.GetFileSize())},
      {"newFileName", WideToUtf8(original.GetNewFileName())},
      {"folderName", WideToUtf8(original.GetFolderName())},
      {"origFileSize", boost::lexical_cast<std::string>(original.GetOrigFileSize())},
      {"firstSchedule", original.IsFirstSchedule() ? "1" : "0"},
      {"isTempSize", original.IsTempSize() ? "1" : "0"},
      {"createdSliceSize", boost::lexical_cast<std::string>(original.GetCreatedSliceSize())},
      {"velotraFileName", WideToUtf8(original.GetVelotraFileName())},
      // Written by the store only; reading them back changes nothing.
      {"downloadPath", "/elsewhere"},
      {"downloadFullPath", "/elsewhere/x"},
      {"execute", "1"},
  };
  CDownloadFileInfo restored;
  // Feeds the texts in one at a time, as key and C string. The partial name has its own key, so
  // the restored record has it without calling MakeVelotraFileName.
  for (const auto& [key, value] : stored) restored.SetValue(key, value.c_str());

  EXPECT_EQ(restored.GetUniqueId(), "u-1");
  EXPECT_EQ(restored.GetFileName(), original.GetFileName());
  EXPECT_EQ(restored.GetFileSize(), 5000000000LL);
  EXPECT_EQ(restored.GetNewFileName(), original.GetNewFileName());
  EXPECT_EQ(restored.GetFolderName(), L"a\\b");
  EXPECT_EQ(restored.GetOrigFileSize(), 4999999999ULL);
  EXPECT_TRUE(restored.IsFirstSchedule());
  EXPECT_TRUE(restored.IsTempSize());
  EXPECT_EQ(restored.GetCreatedSliceSize(), 1048576u);
  EXPECT_EQ(restored.GetVelotraFileName(), L"Bericht \u00fc\u4e2d (2).pdf.vtx0");
  EXPECT_EQ(restored.GetDownloadPath(), L"");
  EXPECT_FALSE(restored.IsExecute());

  CDownloadFileInfo cleared;
  cleared.SetValue("firstSchedule", "0");
  cleared.SetValue("isTempSize", "0");
  EXPECT_FALSE(cleared.IsFirstSchedule());
  EXPECT_FALSE(cleared.IsTempSize());
}

TEST(DownloadFileInfoTest, StoredTextThatDoesNotConvert) {
  CDownloadFileInfo info;
  // The file size has to be known first, as it is the value that the original size falls back to.
  info.SetValue("fileSize", "777");
  // A bad original size falls back to the file size.
  for (const char* bad : {"abc", "", "-5", "12x"}) {
    SCOPED_TRACE(bad);
    // Puts a different value in before each bad text; otherwise 777 left from the previous round
    // would hide a missing fallback.
    info.SetOrigFileSize(1);
    // "-5" needs care: a plain boost::lexical_cast to an unsigned 64-bit type accepts the minus
    // sign and wraps to 18446744073709551611 instead of failing. "12x" shows that a valid start of
    // the text is not enough.
    EXPECT_NO_THROW(info.SetValue("origFileSize", bad));
    EXPECT_EQ(info.GetOrigFileSize(), 777u);
  }
  const std::vector<std::pair<const char*, const char*>> throwing = {
      {"createdSliceSize", "abc"}, {"createdSliceSize", "-1"}, {"createdSliceSize", ""},
      {"firstSchedule", "true"},   {"isTempSize", "yes"},
  };
  for (const auto& [key, value] : throwing) {
    SCOPED_TRACE(std::string(key) + "=" + value);
    // Unlike the original size, these keys have no fallback, so whoever reads stored text must
    // expect the exception. The flags are stored as "1" and "0"; words such as "true" do not
    // convert.
    EXPECT_THROW(info.SetValue(key, value), boost::bad_lexical_cast);
  }
  // The failed conversions above left the field as it was.
  EXPECT_EQ(info.GetCreatedSliceSize(), 0u);
  EXPECT_NO_THROW(info.SetValue("unknownKey", "x"));
}

// ---- the other download records ----

TEST(DownloadFileInfoTest, NasRecordKeepsItsTargetPath) {
  CNasDownloadFileInfo nas;
  EXPECT_EQ(nas.GetNasDownloadFilePath(), L"");
  // The bytes c3 bc are the UTF-8 form of the u with umlaut expected below. The backslashes of the
  // share path are kept and not turned into slashes.
  nas.SetValue("nasDownloadFilePath", "\\\\nas01\\share\\\xc3\xbc.txt");
  EXPECT_EQ(nas.GetNasDownloadFilePath(), L"\\\\nas01\\share\\\u00fc.txt");
  // The keys of the records below still reach them.
  nas.SetValue("velotraFileName", "n.vtx0");
  nas.SetValue("newFileName", "n");
  EXPECT_EQ(nas.GetVelotraFileName(), L"n.vtx0");
  EXPECT_EQ(nas.GetNewFileName(), L"n");
  nas.SetNasDownloadFilePath(L"/mnt/nas/x");
  EXPECT_EQ(nas.GetNasDownloadFilePath(), L"/mnt/nas/x");

  // Held as a download record, it is still found as a NAS record.
  boost::shared_ptr<CDownloadFileInfo> held(new CNasDownloadFileInfo);
  EXPECT_TRUE(boost::dynamic_pointer_cast<CNasDownloadFileInfo>(held));
  // Called through the base type, the key still reaches the NAS record, so code that restores
  // records need not know which kind it holds.
  held->SetValue("nasDownloadFilePath", "/mnt/nas/y");
  EXPECT_EQ(boost::dynamic_pointer_cast<CNasDownloadFileInfo>(held)->GetNasDownloadFilePath(), L"/mnt/nas/y");

  CDecompressFileInfo decompress;
  decompress.SetValue("nasDownloadFilePath", "/ignored");
  EXPECT_FALSE(decompress.IsCompress()) << "the factory sets the flag";
}

}  // namespace
