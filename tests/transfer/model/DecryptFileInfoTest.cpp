#include "transfer/model/DecryptFileInfo.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

CipherBlock Block(uint8_t first) {
  CipherBlock b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

boost::shared_array<char> Bytes(const std::string& text) {
  boost::shared_array<char> data(new char[text.size()]);
  std::copy(text.begin(), text.end(), data.get());
  return data;
}

enum State { kWaiting, kReady, kDecrypting, kDecrypted, kCompleted };

boost::shared_ptr<CDecryptFileSlice> Slice(int64_t start, int64_t end, State state = kWaiting) {
  auto slice = boost::shared_ptr<CDecryptFileSlice>(new CDecryptFileSlice);
  slice->SetTransferStartOffset(start);
  slice->SetTransferEndOffset(end);
  slice->SetReadyDecrypt(state != kWaiting);
  slice->SetDecrypting(state == kDecrypting);
  slice->SetDecryptCompleted(state == kDecrypted);
  slice->SetTransferCompleted(state == kCompleted);
  return slice;
}

// ---- decrypt order ----

TEST(DecryptFileInfoTest, SlicesAreDecryptedStrictlyInFileOrder) {
  CDecryptFileInfo info;
  info.SetFileSize(96);
  auto s0 = Slice(0, 15, kDecrypted);
  auto s1 = Slice(16, 31, kCompleted);
  auto s2 = Slice(32, 47, kReady);
  auto s3 = Slice(48, 63, kWaiting);
  auto s4 = Slice(64, 79, kReady);
  for (const auto& s : {s4, s2, s0, s3, s1}) info.AddFileSlice(s);

  // Already decrypted slices are stepped over; the ready one at 32 is next.
  EXPECT_TRUE(info.GetNextDecryptSlice());
  EXPECT_EQ(info.GetDecryptOffset(), 32);
  EXPECT_TRUE(info.GetNextDecryptSlice()) << "asking again takes nothing";
  EXPECT_EQ(info.FindNextDecryptSlice(), s2);
  EXPECT_EQ(info.GetDecryptOffset(), 48);

  // s3's data is not there yet: s4, although ready, has to wait.
  EXPECT_FALSE(info.GetNextDecryptSlice());
  EXPECT_EQ(info.FindNextDecryptSlice(), nullptr);
  EXPECT_EQ(info.GetDecryptOffset(), 48);

  // A slice being decrypted is not handed out twice.
  s3->SetReadyDecrypt(true);
  s3->SetDecrypting(true);
  EXPECT_FALSE(info.GetNextDecryptSlice());
  s3->SetDecrypting(false);
  EXPECT_EQ(info.FindNextDecryptSlice(), s3);
  // The cursor has moved past s3: s4 is next in order (the worker that took
  // s3 holds the file until s3 is done).
  EXPECT_EQ(info.GetDecryptOffset(), 64);
  EXPECT_TRUE(info.GetNextDecryptSlice());
  EXPECT_EQ(info.FindNextDecryptSlice(), s4);
  // Nothing lies beyond the last slice.
  EXPECT_FALSE(info.GetNextDecryptSlice());
  EXPECT_EQ(info.GetDecryptOffset(), 80);
}

TEST(DecryptFileInfoTest, MalformedRangeDoesNotStallTheWalk) {
  CDecryptFileInfo info;
  auto broken = Slice(0, -1, kCompleted);
  info.AddFileSlice(broken);
  EXPECT_FALSE(info.GetNextDecryptSlice());
  EXPECT_EQ(info.FindNextDecryptSlice(), nullptr);
}

TEST(DecryptFileInfoTest, ResetsReturnTheCursorToTheStart) {
  CDecryptFileInfo info;
  info.AddFileSlice(Slice(0, 15, kReady));
  ASSERT_TRUE(info.FindNextDecryptSlice());
  info.SetDecryptFinished(true);
  info.SetWriteOffset(16);
  info.ResetTransferState();
  EXPECT_EQ(info.GetDecryptOffset(), 0);
  EXPECT_FALSE(info.IsDecryptFinished());
  EXPECT_EQ(info.GetWriteOffset(), 0);

  // The file writer resets a file through its download record.
  ASSERT_TRUE(info.FindNextDecryptSlice());
  info.SetDecryptFinished(true);
  auto pending = Slice(16, 31, kReady);
  uint8_t chain[16] = {};
  pending->AddDecryptBuffer(Bytes("plain"), 5, chain);
  info.AddFileSlice(pending);
  CDownloadFileInfo& asDownload = info;
  asDownload.ResetDownload();
  EXPECT_EQ(info.GetDecryptOffset(), 0);
  EXPECT_FALSE(info.IsDecryptFinished());
  EXPECT_EQ(info.GetFileSliceCount(), 0);
  EXPECT_EQ(pending->GetDecryptBufferCount(), 0u);
  EXPECT_EQ(info.GetNextDecryptBufferSlice(), nullptr);
}

TEST(DecryptFileInfoTest, ResetIncompleteSlicesClearsDecryptFlags) {
  CDecryptFileInfo info;
  auto done = Slice(0, 15, kCompleted);
  done->SetDecryptCompleted(true);
  auto busy = Slice(16, 31, kDecrypting);
  busy->SetAssigned(true);
  busy->SetReceiving(true);
  auto decrypted = Slice(32, 47, kDecrypted);
  for (const auto& s : {done, busy, decrypted}) info.AddFileSlice(s);
  info.ResetIncompleteFileSlices();
  EXPECT_TRUE(done->IsDecryptCompleted()) << "completed slices stay";
  EXPECT_FALSE(busy->IsDecrypting());
  EXPECT_FALSE(busy->IsAssigned());
  EXPECT_FALSE(busy->IsReceiving());
  EXPECT_FALSE(decrypted->IsDecryptCompleted());
  EXPECT_TRUE(busy->IsReadyDecrypt()) << "its cipher data is still in the file";
}

// ---- the chaining block ----

TEST(DecryptFileInfoTest, ChainBlockComesFromWhatEndsRightBeforeTheSlice) {
  CDecryptFileInfo info;
  const CipherBlock iv = Block(0xA0);
  info.SetIv(iv.data());
  info.SetSliceSize(32);
  // Slices cut at other lengths than the slice size (a provisional size, a
  // size changed by the server) still chain from their true predecessor.
  auto a = Slice(0, 31, kDecrypted);
  a->SetNext(Block(1));
  auto b = Slice(32, 47, kCompleted);
  b->SetNext(Block(2));
  auto c = Slice(48, 79, kWaiting);
  c->SetNext(Block(3));
  auto d = Slice(96, 127, kReady);
  for (const auto& s : {a, b, c, d}) info.AddFileSlice(s);

  struct Case {
    int64_t offset;
    bool found;
    CipherBlock block;
  } const cases[] = {
      {0, true, iv},           // the file's IV
      {32, true, Block(1)},    // after a decrypted slice
      {48, true, Block(2)},    // after a completed slice only 16 bytes long
      {80, false, {}},         // c is not decrypted: its block is not known yet
      {96, false, {}},         // a gap: nothing ends at 95
      {64, false, {}},         // inside a slice
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.offset);
    CipherBlock block = Block(0xEE);
    EXPECT_EQ(info.GetDecryptChainBlock(c2.offset, block), c2.found);
    if (c2.found) {
      EXPECT_EQ(block, c2.block);
    }
  }
  EXPECT_EQ(info.GetPreviousFileSlice(48), b);
  EXPECT_EQ(info.GetPreviousFileSlice(80), c);
  EXPECT_EQ(info.GetPreviousFileSlice(0), nullptr);
  EXPECT_EQ(info.GetPreviousFileSlice(96), nullptr);
}

TEST(DecryptFileInfoTest, JoinedRunKeepsTheLastCipherBlock) {
  CDecryptFileInfo info;
  info.SetCrypt(true);
  auto a = Slice(0, 15, kCompleted);
  a->SetNext(Block(1));
  a->SetTotalTransferBytes(16);
  a->isSealed = true;
  auto b = Slice(16, 31, kCompleted);
  b->SetNext(Block(2));
  b->SetTotalTransferBytes(16);
  b->isSealed = true;
  info.AddFileSlice(a);
  info.AddFileSlice(b);
  ASSERT_EQ(info.GetFileSliceCount(), 1);
  EXPECT_TRUE(a->isCombined);
  EXPECT_EQ(a->GetTransferEndOffset(), 31);
  EXPECT_EQ(a->GetTotalTransferBytes(), 32);
  EXPECT_EQ(info.GetPreviousFileSlice(32), a);
  CipherBlock block{};
  ASSERT_TRUE(info.GetDecryptChainBlock(32, block));
  EXPECT_EQ(block, Block(2));
}

// Slices complete after they were added; the join the schedule runs then
// through the base record must still hand on the absorbed slice's block.
TEST(DecryptFileInfoTest, LaterJoinKeepsTheLastCipherBlock) {
  CDecryptFileInfo info;
  info.SetCrypt(true);
  auto a = Slice(0, 15);
  a->SetNext(Block(1));
  auto b = Slice(16, 31);
  b->SetNext(Block(2));
  info.AddFileSlice(a);
  info.AddFileSlice(b);
  ASSERT_EQ(info.GetFileSliceCount(), 2);
  for (const auto& slice : {a, b}) {
    slice->SetTransferCompleted(true);
    slice->isSealed = true;
  }
  info.MergeCompletedFileSlices();
  ASSERT_EQ(info.GetFileSliceCount(), 1);
  EXPECT_EQ(a->GetTransferEndOffset(), 31);
  CipherBlock block{};
  ASSERT_TRUE(info.GetDecryptChainBlock(32, block));
  EXPECT_EQ(block, Block(2));
}

TEST(DecryptFileInfoTest, KeyAndIvAreCopiedIn) {
  CDecryptFileInfo info;
  EXPECT_EQ(CipherBlock(), *reinterpret_cast<const CipherBlock*>(info.GetIv()));
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7);
  const CipherBlock iv = Block(9);
  info.SetKey(key);
  info.SetIv(iv.data());
  key[0] = 0xFF;  // the record holds its own copy
  EXPECT_EQ(info.GetKey()[0], 0);
  EXPECT_EQ(info.GetKey()[31], 31 * 7);
  EXPECT_EQ(0, std::memcmp(info.GetIv(), iv.data(), 16));
  info.SetKey(nullptr);
  info.SetIv(nullptr);
  EXPECT_EQ(info.GetKey()[31], 31 * 7);
  EXPECT_EQ(info.GetIv()[0], 9);
}

// ---- the waiting maps ----

TEST(DecryptFileInfoTest, CipherDataWaitsForTheWriterUntilReadyThenPlainDataWaits) {
  CDecryptFileInfo info;
  auto done = Slice(0, 15, kCompleted);
  auto receiving = Slice(16, 31, kWaiting);
  auto ready = Slice(32, 47, kReady);
  for (const auto& s : {ready, done, receiving}) info.AddFileSlice(s);

  // Received cipher data of a slice that is not ready goes to the writer.
  ready->AddBuffer(Bytes("rr"), 2);  // not in the write map: never returned
  EXPECT_EQ(info.GetNextWriteSlice(), nullptr);
  receiving->AddBuffer(Bytes("cipher"), 6);
  EXPECT_EQ(info.GetNextWriteSlice(), receiving);
  // Once ready for decryption, it leaves the write map.
  ASSERT_TRUE(receiving->PopBuffer());
  receiving->SetReadyDecrypt(true);
  receiving->AddBuffer(Bytes("late"), 4);
  EXPECT_EQ(info.GetNextWriteSlice(), nullptr);

  // Decrypted data waits in offset order.
  uint8_t chain[16] = {};
  EXPECT_EQ(info.GetNextDecryptBufferSlice(), nullptr);
  ready->AddDecryptBuffer(Bytes("p2"), 2, chain);
  receiving->AddDecryptBuffer(Bytes("p1"), 2, chain);
  EXPECT_EQ(info.GetNextDecryptBufferSlice(), receiving);
  receiving->SetTransferCompleted(true);
  EXPECT_EQ(info.GetNextDecryptBufferSlice(), ready);

  info.ClearDecryptSlices();
  EXPECT_EQ(ready->GetDecryptBufferCount(), 0u);
  EXPECT_EQ(info.GetNextDecryptBufferSlice(), nullptr);
}

TEST(DecryptFileInfoTest, DecryptSizeAndFinish) {
  CDecryptFileInfo info;
  EXPECT_EQ(info.GetDecryptSize(), 0u);
  info.SetDecryptSize(4096);
  info.SetDecryptFinished(true);
  EXPECT_EQ(info.GetDecryptSize(), 4096u);
  EXPECT_TRUE(info.IsDecryptFinished());
}

}  // namespace
