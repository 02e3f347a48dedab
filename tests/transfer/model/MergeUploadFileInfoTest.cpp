/*
 * Exercises the packing of many upload files into merge slices of limited size, and the reading of
 * those slices back as one stream. The tests play the part of the schedule: they add a file until
 * the finished flag is set, and mark each sealed slice as assigned so the next call can move on.
 * Each packed piece records a range in its source file and its offset in the merged stream; the
 * manifest describes the pieces and ReadMergeData fetches their bytes. Later tests compare
 * manifest and stream with real files on disk, break source files, and run packing against resets
 * in other threads.
 */
#include "transfer/model/MergeUploadFileInfo.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "tests/support/TestSupport.h"

namespace {

using velo::test::ReadFile;
using velo::test::TempDir;
using velo::test::WriteFile;

// Builds a source record without touching the disk. Packing and the manifest work from the stated
// size, so the path may stay empty unless a test reads the bytes.
boost::shared_ptr<CUploadFileInfo> SmallFile(const std::wstring& name, int64_t size, const std::wstring& path = L"",
                                             const std::wstring& folder = L"") {
  auto file = boost::shared_ptr<CUploadFileInfo>(new CUploadFileInfo);
  file->SetUniqueId(WideToUtf8(name) + "-id");
  file->SetFileName(name);
  file->SetFilePath(path);
  file->SetFileSize(size);
  file->SetFolderName(folder);
  return file;
}

// The slice size has to be set before packing, since it decides where a slice is full and a file
// is split.
boost::shared_ptr<CMergeUploadFileInfo> MergeRecord(int64_t sliceSize) {
  auto record = boost::shared_ptr<CMergeUploadFileInfo>(new CMergeUploadFileInfo);
  record->SetSliceSize(sliceSize);
  return record;
}

// The one piece packed at the group's key, in the order added.
struct PieceView {
  // start and end are inclusive positions in the source file, merge is the position in the merged
  // stream. An empty file shows as 0-0, the same as a one-byte piece.
  int64_t start, end, merge;
};

// Flattens the groups into one list. Files that share a stream offset, as empty ones do, sit in
// one group, so looking at the groups alone would hide them.
std::vector<PieceView> Pieces(const CMergeFileSlice& slice) {
  std::vector<PieceView> out;
  for (const auto& [offset, group] : slice.GetSubMergeFileSlices()) {
    for (const auto& piece : group) out.push_back({piece->startOffset, piece->endOffset, piece->mergeOffset});
  }
  return out;
}

// Kept in the same namespace as PieceView so that vector comparison and the test macros find it by
// argument lookup.
bool operator==(const PieceView& a, const PieceView& b) {
  return a.start == b.start && a.end == b.end && a.merge == b.merge;
}

// Used by the test library to print a mismatch, for example {0-69 @30}.
std::ostream& operator<<(std::ostream& out, const PieceView& p) {
  return out << "{" << p.start << "-" << p.end << " @" << p.merge << "}";
}

// ---- the packer, step by step ----

TEST(MergeUploadFileInfoTest, PacksAndSplitsFilesAcrossSlices) {
  // With 100 bytes per slice, f takes stream bytes 0-29 and g's first 70 bytes fill 30-99. The
  // last 10 bytes of g need a second slice, so finished stays false until that one is packed.
  auto record = MergeRecord(100);
  auto f = SmallFile(L"f", 30);
  auto g = SmallFile(L"g", 80);
  bool finished = false;

  auto first = record->AddFileToMergeSlice(f, finished);
  ASSERT_TRUE(first);
  EXPECT_TRUE(finished);
  EXPECT_EQ(Pieces(*first), (std::vector<PieceView>{{0, 29, 0}}));
  EXPECT_EQ(first->GetTransferStartOffset(), 0);
  EXPECT_EQ(first->GetTransferEndOffset(), 29);
  EXPECT_EQ(first->GetFreeSpace(), 70);
  EXPECT_FALSE(first->isSealed);
  EXPECT_EQ(f->GetNewFileName(), L"f");
  EXPECT_EQ(f->GetFileSliceCount(), 1);
  EXPECT_TRUE(f->FindFileSlice(0)->IsAssigned());

  // The open slice is reused, so the same pointer comes back. finished is false because g still
  // has 10 bytes to place, and the caller must pass g again.
  EXPECT_EQ(record->AddFileToMergeSlice(g, finished), first);
  EXPECT_FALSE(finished);
  EXPECT_EQ(Pieces(*first), (std::vector<PieceView>{{0, 29, 0}, {0, 69, 30}}));
  EXPECT_EQ(first->GetTransferEndOffset(), 99);
  EXPECT_EQ(first->GetFreeSpace(), 0);
  EXPECT_TRUE(first->isSealed);

  // Until the schedule has taken the sealed slice, it is handed back and
  // nothing more goes into it.
  EXPECT_EQ(record->AddFileToMergeSlice(g, finished), first);
  EXPECT_FALSE(finished);
  EXPECT_EQ(first->GetSubMergeFilePieceCount(), 2);

  // Marking the slice as assigned stands for the schedule taking it. Only then does the next call
  // open a new slice and continue g at byte 70.
  first->SetAssigned(true);
  auto second = record->AddFileToMergeSlice(g, finished);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(finished);
  // Source position and stream position part ways here: bytes 70-79 of g lie at stream offset 100,
  // directly after the first slice's last byte, 99.
  EXPECT_EQ(Pieces(*second), (std::vector<PieceView>{{70, 79, 100}}));
  EXPECT_EQ(second->GetTransferStartOffset(), 100);
  EXPECT_EQ(second->GetTransferEndOffset(), 109);
  EXPECT_EQ(record->GetFileSize(), 110);
  EXPECT_EQ(g->GetFileSliceCount(), 2);
  EXPECT_EQ(g->GetNextSliceOffset(), 80);
}

// 30 + 70 uses up the slice exactly, so a single call reports both things: the file is finished
// and the slice is sealed. No empty slice or empty trailing piece is needed.
TEST(MergeUploadFileInfoTest, ExactFitFinishesAndSeals) {
  auto record = MergeRecord(100);
  bool finished = false;
  record->AddFileToMergeSlice(SmallFile(L"a", 30), finished);
  auto slice = record->AddFileToMergeSlice(SmallFile(L"b", 70), finished);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(slice->isSealed);
  EXPECT_EQ(slice->GetFreeSpace(), 0);
  EXPECT_EQ(slice->GetTransferEndOffset(), 99);
  EXPECT_EQ(record->GetFileSize(), 100);
}

TEST(MergeUploadFileInfoTest, EmptyFilesShareTheNextPiecesOffset) {
  auto record = MergeRecord(100);
  bool finished = false;
  auto slice = record->AddFileToMergeSlice(SmallFile(L"e1", 0), finished);
  EXPECT_TRUE(finished);
  // The end offset reads 0 although nothing is packed, because an inclusive range cannot express
  // zero length. The record's size and the free space show that the slice is empty.
  EXPECT_EQ(slice->GetTransferEndOffset(), 0);
  EXPECT_EQ(slice->GetFreeSpace(), 100);
  EXPECT_EQ(record->GetFileSize(), 0) << "a slice of empty files holds no stream byte";
  record->AddFileToMergeSlice(SmallFile(L"e2", 0), finished);
  record->AddFileToMergeSlice(SmallFile(L"ten", 10), finished);
  // This counts distinct stream offsets, not pieces: the three files all start at 0 and so form
  // one group.
  EXPECT_EQ(slice->GetSubMergeFileSliceCount(), 1);
  EXPECT_EQ(Pieces(*slice), (std::vector<PieceView>{{0, 0, 0}, {0, 0, 0}, {0, 9, 0}}));
  EXPECT_EQ(slice->GetTransferEndOffset(), 9);

  // Behind data, an empty file sits where the next piece will start and
  // changes neither the end nor the room.
  auto empty = SmallFile(L"e3", 0);
  record->AddFileToMergeSlice(empty, finished);
  EXPECT_TRUE(finished);
  EXPECT_EQ(Pieces(*slice).back(), (PieceView{0, 0, 10}));
  EXPECT_EQ(slice->GetTransferEndOffset(), 9);
  EXPECT_EQ(slice->GetFreeSpace(), 90);
  EXPECT_TRUE(empty->FindFileSlice(0)->IsAssigned());
  record->AddFileToMergeSlice(SmallFile(L"five", 5), finished);
  // The files e3 and five share offset 10, which makes two groups, 0 and 10. The stream holds 10 +
  // 5 = 15 bytes.
  EXPECT_EQ(slice->GetSubMergeFileSliceCount(), 2);
  EXPECT_EQ(record->GetFileSize(), 15);
}

// A slice is limited in pieces as well as bytes. Every third file is empty, so 100 files hold 66 *
// 2 = 132 bytes, far below the 1000 allowed, and it is the count that seals the slice.
TEST(MergeUploadFileInfoTest, HundredthPieceSealsWithRoomLeft) {
  auto record = MergeRecord(1000);
  bool finished = false;
  boost::shared_ptr<CMergeFileSlice> slice;
  for (int i = 0; i < CMergeUploadFileInfo::kMaxPiecesPerSlice; ++i) {
    slice = record->AddFileToMergeSlice(SmallFile(L"f" + std::to_wstring(i), i % 3 == 0 ? 0 : 2), finished);
    ASSERT_TRUE(finished);
    ASSERT_EQ(slice->isSealed, i + 1 == CMergeUploadFileInfo::kMaxPiecesPerSlice) << "piece " << i;
  }
  EXPECT_EQ(slice->GetSubMergeFilePieceCount(), 100);
  // Free space is reported as 0 once sealed, even though 868 bytes were unused, so nobody tries to
  // fill the slice further.
  EXPECT_EQ(slice->GetFreeSpace(), 0);
  // A handed-back sealed slice takes not even an empty file.
  auto late = SmallFile(L"late", 0);
  EXPECT_EQ(record->AddFileToMergeSlice(late, finished), slice);
  EXPECT_FALSE(finished);
  EXPECT_EQ(slice->GetSubMergeFilePieceCount(), 100);
  slice->SetAssigned(true);
  auto next = record->AddFileToMergeSlice(late, finished);
  EXPECT_TRUE(finished);
  // The next slice follows the bytes really packed: the sealed slice ends at 131, so this one
  // starts at 132 and not at 1000.
  EXPECT_EQ(next->GetTransferStartOffset(), slice->GetTransferEndOffset() + 1);
}

// The 25 bytes fill 0-9 and 10-19 and leave 20-24 in an open slice. After the reset, the two
// sealed slices are offered again in order before new data is packed, so a retry cannot be left
// behind.
TEST(MergeUploadFileInfoTest, FailedSealedSliceIsHandedBackBeforeNewOnes) {
  auto record = MergeRecord(10);
  bool finished = false;
  auto big = SmallFile(L"big", 25);
  auto s0 = record->AddFileToMergeSlice(big, finished);
  s0->SetAssigned(true);
  auto s1 = record->AddFileToMergeSlice(big, finished);
  s1->SetAssigned(true);
  auto s2 = record->AddFileToMergeSlice(big, finished);
  EXPECT_TRUE(finished);
  EXPECT_EQ(s2->GetTransferStartOffset(), 20);
  // The first slice failed; the schedule hands it out again before packing on.
  record->ResetIncompleteFileSlices();
  auto small = SmallFile(L"small", 3);
  // The slice returned here is work to resend and holds nothing of the new file. finished is
  // false, so the caller has to come back with the same file.
  EXPECT_EQ(record->AddFileToMergeSlice(small, finished), s0);
  EXPECT_FALSE(finished);
  s0->SetAssigned(true);
  EXPECT_EQ(record->AddFileToMergeSlice(small, finished), s1);  // sealed: handed back too
  s1->SetAssigned(true);
  EXPECT_EQ(record->AddFileToMergeSlice(small, finished), s2);  // the open one
  EXPECT_TRUE(finished);
  // The three new bytes follow the 25 already there and occupy 25-27 of the open slice.
  EXPECT_EQ(s2->GetTransferEndOffset(), 27);
}

TEST(MergeUploadFileInfoTest, CompletedSlicesJoinAndCloseOnce) {
  auto record = MergeRecord(10);
  bool finished = false;
  auto file = SmallFile(L"x", 25);
  std::vector<boost::shared_ptr<CMergeFileSlice>> sent;
  while (!finished) {
    auto slice = record->AddFileToMergeSlice(file, finished);
    // Only sealed slices are taken. Without marking them as assigned, each further call would
    // return the same slice and the loop would not end. The open slice with bytes 20-24 is left
    // for the code below.
    if (slice->isSealed && !slice->IsAssigned()) {
      slice->SetAssigned(true);
      sent.push_back(slice);
    }
  }
  auto last = record->GetLastFileSlice();
  ASSERT_FALSE(last->IsAssigned());
  last->isSealed = true;  // the schedule seals the last slice at the end
  last->SetAssigned(true);
  record->SetAllSlicesCreated(true);
  // Having every slice created is not enough for the signal; none has completed its transfer yet.
  EXPECT_FALSE(record->TrySignalAttachFileCompleted());
  for (auto& slice : sent) slice->SetTransferCompleted(true);
  last->SetTransferCompleted(true);
  record->MergeCompletedFileSlices();
  // The neighbouring ranges 0-9, 10-19 and 20-24 become a single slice ending at 24.
  EXPECT_EQ(record->GetFileSliceCount(), 1);
  EXPECT_EQ(record->GetLastFileSlice()->GetTransferEndOffset(), 24);
  EXPECT_TRUE(record->TrySignalAttachFileCompleted());
  // The signal is given to one caller only, so completion work does not run twice.
  EXPECT_FALSE(record->TrySignalAttachFileCompleted());
}

// ---- real files: manifest and bytes ----

TEST(MergeUploadFileInfoTest, ManifestOfTwoFiles) {
  // With 8 bytes per slice, five.txt takes 5 and nine.bin gets the remaining 3. Its entry
  // therefore ends at byte 2 while fileSize still gives all 9, which tells a reader that more
  // follows in another slice.
  auto record = MergeRecord(8);
  bool finished = false;
  auto slice = record->AddFileToMergeSlice(SmallFile(L"five.txt", 5), finished);
  record->AddFileToMergeSlice(SmallFile(L"nine.bin", 9, L"", L"sub/dir"), finished);
  EXPECT_EQ(slice->GetMergeFileInfoJson(),
            L"[{\"fileName\":\"five.txt\",\"fileSize\":5,\"startOffset\":0,\"endOffset\":4,\"mergeOffset\":0,"
            L"\"subFolder\":\"\",\"isFolder\":false},"
            L"{\"fileName\":\"nine.bin\",\"fileSize\":9,\"startOffset\":0,\"endOffset\":2,\"mergeOffset\":5,"
            L"\"subFolder\":\"sub/dir\",\"isFolder\":false}]");
  CMergeFileSlice empty;
  EXPECT_EQ(empty.GetMergeFileInfoJson(), L"[]");
}

TEST(MergeUploadFileInfoTest, PackedSlicesReadBackAsTheSourceFiles) {
  TempDir dir;
  struct Source {
    std::wstring name;
    int64_t size;
    boost::shared_ptr<CUploadFileInfo> record;
    std::string bytes;
  };
  std::vector<Source> sources;
  // The byte pattern depends on the position, the name length and the number of files added so
  // far, so most mix-ups between files or offsets change the content.
  auto add = [&](const std::string& name, int64_t size) {
    std::string bytes(size, '\0');
    for (int64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + name.size() * 13 + sources.size()) % 256);
    const auto path = dir / name;
    WriteFile(path, bytes);
    const std::wstring wname = Utf8ToWide(name);
    sources.push_back({wname, size, SmallFile(wname, size, path.wstring(), L"folder"), bytes});
  };
  add("a.txt", 5);
  add("b.txt", 9);
  add("empty0", 0);
  add("large.bin", 250);  // spread over three slices
  // Many tiny files, every second one empty: a slice reaches 100 pieces
  // before it is full.
  for (int i = 0; i < 300; ++i) add("tiny" + std::to_string(i), i % 2 == 0 ? 0 : 1);
  add("tail.bin", 40);
  add("empty1", 0);

  // The 454 bytes make six slices. The first two are full, the third is filled by the rest of
  // large.bin and 36 one-byte files, the next two close at 100 pieces with 50 bytes each, and the
  // last holds 54 bytes. large.bin is split 86 + 100 + 64.
  auto record = MergeRecord(100);
  std::vector<boost::shared_ptr<CMergeFileSlice>> slices;
  for (auto& source : sources) {
    bool finished = false;
    int calls = 0;
    while (!finished) {
      // Turns an endless handing back of the same slice into a failure. The largest file needs
      // only three calls.
      ASSERT_LT(++calls, 10) << "packing never finished";
      auto slice = record->AddFileToMergeSlice(source.record, finished);
      ASSERT_TRUE(slice);
      // Taking each slice as soon as it is sealed keeps the list in stream order, which the checks
      // below rely on.
      if (slice->isSealed && !slice->IsAssigned()) {
        slice->SetAssigned(true);
        slices.push_back(slice);
      }
    }
  }
  auto last = boost::dynamic_pointer_cast<CMergeFileSlice>(record->GetLastFileSlice());
  // The final slice is usually still open because nothing filled it. It is sealed and collected
  // here, as the schedule would do when no more files come.
  if (!last->IsAssigned()) {
    last->isSealed = true;
    last->SetAssigned(true);
    slices.push_back(last);
  }

  std::string allBytes;
  for (const auto& source : sources) allBytes += source.bytes;
  EXPECT_EQ(record->GetFileSize(), static_cast<int64_t>(allBytes.size()));

  bool sawHundredSeal = false;
  bool sawSplit = false;
  std::map<std::wstring, int64_t> packedOf;  // bytes of each file seen in manifests
  std::string stream;
  for (size_t n = 0; n < slices.size(); ++n) {
    SCOPED_TRACE("slice " + std::to_string(n));
    const auto& slice = slices[n];
    const int64_t start = slice->GetTransferStartOffset();
    const int64_t length = slice->GetPackedSize();
    // The stream collected so far is as long as the next start offset, which rules out both gaps
    // and overlaps between slices.
    ASSERT_EQ(start, static_cast<int64_t>(stream.size())) << "slices follow each other in the stream";
    // A slice of empty files has equal start and end, which the inclusive formula would count as
    // one byte.
    if (length > 0) {
      EXPECT_EQ(slice->GetTransferEndOffset() - start + 1, length);
    }
    EXPECT_LE(length, 100);
    EXPECT_LE(slice->GetSubMergeFilePieceCount(), 100);
    if (slice->GetSubMergeFilePieceCount() == 100 && length < 100) sawHundredSeal = true;

    // The manifest, read as the server reads it: each piece is a range of a
    // named file at a stream offset inside the slice; the expected bytes
    // come from the files on disk.
    WJsonDocument manifest;
    manifest.Parse(slice->GetMergeFileInfoJson().c_str());
    ASSERT_TRUE(manifest.IsArray());
    std::string expected;
    // Tracks where the next piece has to begin. Empty files are checked against it too but do not
    // move it, since they add no bytes.
    int64_t nextMerge = start;
    for (const auto& entry : manifest.GetArray()) {
      const std::wstring name = WJsonValueToWString(WJsonMember(entry, L"fileName"), L"");
      const int64_t fileSize = WJsonValueToInt64(WJsonMember(entry, L"fileSize"), -1);
      const int64_t from = WJsonValueToInt64(WJsonMember(entry, L"startOffset"), -1);
      const int64_t to = WJsonValueToInt64(WJsonMember(entry, L"endOffset"), -1);
      const int64_t merge = WJsonValueToInt64(WJsonMember(entry, L"mergeOffset"), -1);
      EXPECT_EQ(WJsonValueToWString(WJsonMember(entry, L"subFolder"), L"?"), L"folder");
      EXPECT_FALSE(WJsonValueToBool(WJsonMember(entry, L"isFolder"), true));
      EXPECT_EQ(merge, nextMerge) << WideToUtf8(name);
      const auto source = std::find_if(sources.begin(), sources.end(), [&](const Source& s) { return s.name == name; });
      ASSERT_NE(source, sources.end());
      EXPECT_EQ(fileSize, source->size);
      // Leaves before the range is used: 0-0 on an empty file would otherwise count as one byte.
      if (fileSize == 0) continue;
      // A name seen for the first time starts at 0 in the map, so the first piece of each file
      // must begin at its first byte and later ones where the last stopped.
      EXPECT_EQ(from, packedOf[name]) << "pieces of a file follow each other";
      if (from > 0 || to + 1 < fileSize) sawSplit = true;
      packedOf[name] = to + 1;
      expected += ReadFile(dir / WideToUtf8(name)).substr(from, to - from + 1);
      nextMerge += to - from + 1;
    }

    // Read as the request body callback does, in odd-sized calls.
    std::string body;
    // Seven bytes do not divide the piece sizes evenly, so calls end in the middle of pieces and
    // also span several. A full 100-byte slice takes 14 calls of 7 and one of 2.
    char buffer[7];
    while (static_cast<int64_t>(body.size()) < length) {
      const int want = static_cast<int>(std::min<int64_t>(sizeof(buffer), length - body.size()));
      const int got = slice->ReadMergeData(buffer, start + body.size(), want);
      ASSERT_EQ(got, want);
      body.append(buffer, got);
    }
    EXPECT_TRUE(body == expected);
    // A failed attempt starts the slice over and reads the same bytes.
    slice->RewindSubMergeFileSlices();
    std::string again(length, '\0');
    if (length > 0) {
      ASSERT_EQ(slice->ReadMergeData(again.data(), start, static_cast<int>(length)), length);
    }
    EXPECT_TRUE(again == body);
    stream += body;
  }
  // Catches a file that was packed only in part or left out. Empty files pass through the map's
  // default of 0.
  for (const auto& source : sources) EXPECT_EQ(packedOf[source.name], source.size) << WideToUtf8(source.name);
  EXPECT_TRUE(stream == allBytes) << "the slices together are the files one after another";
  // These two flags guard the test data itself: if sizes change and no slice closes by count or no
  // file is split, the test says so instead of passing with less covered.
  EXPECT_TRUE(sawHundredSeal);
  EXPECT_TRUE(sawSplit);
}

// ---- reading one merge slice ----

TEST(MergeFileSliceTest, ReadsPiecesInCallsAndRewinds) {
  TempDir dir;
  std::string all;
  CMergeFileSlice slice;
  // 100 bytes from three files, plus two empty files at the second offset.
  const std::vector<std::pair<std::string, int>> files = {{"p1", 45}, {"p2", 20}, {"p3", 50}};
  int64_t merge = 0;
  for (const auto& [name, size] : files) {
    std::string bytes(size, '\0');
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>(name[1] * 31 + i);
    WriteFile(dir / name, bytes);
    auto file = SmallFile(Utf8ToWide(name), size, (dir / name).wstring());
    // Only 35 of the 50 bytes are packed, so the reader has to stop at the piece's end and not at
    // the end of the file.
    const int take = name == "p3" ? 35 : size;  // only part of p3
    if (name == "p2") {
      slice.AddSubMergeFileSlice(*SmallFile(L"e1", 0), 0, 0, merge);
      slice.AddSubMergeFileSlice(*SmallFile(L"e2", 0), 0, 0, merge);
    }
    slice.AddSubMergeFileSlice(*file, 0, take - 1, merge);
    all += bytes.substr(0, take);
    merge += take;
  }
  ASSERT_EQ(all.size(), 100u);
  // The groups start at 0, 45 and 65; the two empty files join p2 at 45, giving five pieces.
  EXPECT_EQ(slice.GetSubMergeFileSliceCount(), 3);
  EXPECT_EQ(slice.GetSubMergeFilePieceCount(), 5);

  char buffer[30];
  std::string read;
  // The second call covers stream bytes 30-59: 15 from p1, past the two empty files, then 15 from
  // p2. The third takes the last 5 of p2 and 25 of p3, and the fourth gets the 10 that remain.
  for (int expected : {30, 30, 30, 10}) {
    const int got = slice.ReadMergeData(buffer, static_cast<int64_t>(read.size()), 30);
    ASSERT_EQ(got, expected);
    read.append(buffer, got);
  }
  // Reading at the end of the slice gives 0, which is distinct from the -1 used for a failed
  // source.
  EXPECT_EQ(slice.ReadMergeData(buffer, 100, 30), 0);
  EXPECT_TRUE(read == all);
  for (const auto& [offset, group] : slice.GetSubMergeFileSlices()) {
    for (const auto& piece : group) {
      // readPosition counts bytes consumed from the piece, so a fully read piece stands at its
      // length. Empty pieces stay at 0 despite their 0-0 range.
      EXPECT_EQ(piece->readPosition, piece->fileSize == 0 ? 0 : piece->endOffset - piece->startOffset + 1);
    }
  }
  slice.RewindSubMergeFileSlices();
  ASSERT_EQ(slice.ReadMergeData(buffer, 0, 30), 30);
  EXPECT_EQ(std::string(buffer, 30), all.substr(0, 30));
}

TEST(MergeFileSliceTest, EmptySliceAndEmptyFiles) {
  CMergeFileSlice empty;
  char buffer[10];
  EXPECT_EQ(empty.GetSubMergeFileSliceCount(), 0);
  EXPECT_EQ(empty.ReadMergeData(buffer, 0, 10), 0);
  EXPECT_EQ(empty.GetPackedSize(), 0);

  TempDir dir;
  WriteFile(dir / "ten", "0123456789");
  CMergeFileSlice slice;
  // This file does not exist on disk. The read below still succeeds, so an empty file's source is
  // not required.
  slice.AddSubMergeFileSlice(*SmallFile(L"e1", 0, (dir / "missing").wstring()), 0, 0, 40);
  slice.AddSubMergeFileSlice(*SmallFile(L"e2", 0), 0, 0, 40);
  slice.AddSubMergeFileSlice(*SmallFile(L"ten", 10, (dir / "ten").wstring()), 0, 9, 40);
  EXPECT_EQ(slice.GetSubMergeFileSliceCount(), 1);
  // The offset passed in is a position in the whole stream, so the slice's first byte is asked for
  // at 40 and not at 0.
  EXPECT_EQ(slice.ReadMergeData(buffer, 40, 10), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  const std::wstring manifest = slice.GetMergeFileInfoJson();
  size_t count = 0;
  for (size_t at = manifest.find(L"\"mergeOffset\":40"); at != std::wstring::npos;
       at = manifest.find(L"\"mergeOffset\":40", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);
}

// The request has announced a fixed length, so a source that can no longer supply its piece must
// give an error. With the file cut to 12 bytes, the answer is -1 and not a short read of 12.
TEST(MergeFileSliceTest, MissingOrShrunkSourceFails) {
  TempDir dir;
  WriteFile(dir / "gone", std::string(20, 'g'));
  WriteFile(dir / "shrinks", std::string(20, 's'));
  const struct {
    const char* name;
    std::function<void()> breakIt;
  } cases[] = {
      {"deleted after packing", [&] { std::filesystem::remove(dir / "gone"); }},
      {"shrunk below the piece", [&] { std::filesystem::resize_file(dir / "shrinks", 12); }},
  };
  // Runs parallel to cases: the entry at each index is the file that the change at the same index
  // breaks.
  const char* files[] = {"gone", "shrinks"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].name);
    CMergeFileSlice slice;
    slice.AddSubMergeFileSlice(*SmallFile(L"f", 20, (dir / files[i]).wstring()), 0, 19, 0);
    // The change comes after packing, so the slice already holds a range of 20 bytes that the disk
    // no longer backs.
    cases[i].breakIt();
    char buffer[20];
    EXPECT_EQ(slice.ReadMergeData(buffer, 0, 20), -1);
  }
}

}  // namespace

namespace {

// The packer holds the merge record's sliceSize, slice list and rescan flag
// while it packs; ResetTransfer and the completeness test take some of the
// same locks. Run them against each other: a bad lock order would hang here.
TEST(MergeUploadFileInfoTest, PackerResetAndCompletenessDoNotDeadlock) {
  auto record = MergeRecord(64);
  // Only the packer has a fixed amount of work. It sets this flag when through, and the other two
  // threads run until they see it.
  std::atomic<bool> done{false};
  std::thread packer([&] {
    for (int i = 0; i < 3000; ++i) {
      bool finished = false;
      auto file = SmallFile(L"f", 1 + i % 100);
      // Sizes run from 1 to 100 against slices of 64, so some files need several calls. The cap of
      // 5 is needed because a reset or clear in another thread can change the state between calls
      // and delay finishing.
      for (int calls = 0; !finished && calls < 5; ++calls) {
        auto slice = record->AddFileToMergeSlice(file, finished);
        if (!slice) break;  // a reset cleared the slice size meanwhile
        // Lets the next call go on to a new slice rather than be given this one again.
        if (slice->isSealed) slice->SetAssigned(true);
      }
    }
    done = true;
  });
  std::thread resetter([&] {
    while (!done.load()) {
      record->ResetTransfer();
      // The reset also clears the slice size, and the packer gets no slice until it is set again.
      record->SetSliceSize(64);
      std::this_thread::yield();
    }
  });
  // The results are ignored because they depend on timing; the calls are made for the locks they
  // take while packing is under way.
  std::thread checker([&] {
    while (!done.load()) {
      record->IsFileSliceListComplete();
      record->GetEffectiveSliceSize();
      record->SetAllSlicesCreated(true);
      record->TrySignalAttachFileCompleted();
      record->IsAllFileSlicesCompleted();
      record->ClearFileSlices();
    }
  });
  // A deadlock shows up as a join that does not return. The packer is joined first since the other
  // loops end only after it sets the flag.
  packer.join();
  resetter.join();
  checker.join();
  // Getting here is the whole result: no state is compared, as the interleaving differs from run
  // to run.
  SUCCEED();
}

}  // namespace
