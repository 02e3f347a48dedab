/*
 * Checks the transfer slice types one by one: their counters, the stored properties, the block
 * queues and the digest taken while writing. Small helpers build 16-byte cipher blocks and shared
 * buffers, and the tests feed them to a fresh slice and read the result back through its getters.
 * The property tests go through SetValue, which takes a key and raw text, while the queue tests
 * add blocks and take them off again, in one thread and in several. Offsets are inclusive at both
 * ends, so a slice's length is end - start + 1.
 */
#include "transfer/model/FileSlice.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

// Each byte is one more than the byte before, so a block that is shifted, cut short or swapped
// compares unequal. Block(0x41) starts 0x41, 0x42, 0x43; sums above 255 wrap through the cast.
CipherBlock Block(uint8_t first) {
  CipherBlock b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// The length is passed explicitly because a block may hold zero bytes; building the string from
// the pointer alone would stop at the first one.
std::string Raw(const CipherBlock& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The array holds just the characters, with no terminator and no record of its length, so callers
// pass the size separately.
boost::shared_array<char> Bytes(const std::string& text) {
  boost::shared_array<char> data(new char[text.size()]);
  std::copy(text.begin(), text.end(), data.get());
  return data;
}

TEST(FileSliceTest, NewSliceHasDefaults) {
  CFileSlice s;
  EXPECT_EQ(s.GetTransferStartOffset(), 0);
  EXPECT_EQ(s.GetTransferEndOffset(), 0);
  EXPECT_EQ(s.GetTotalTransferBytes(), 0);
  EXPECT_EQ(s.GetTransferBytes(), 0);
  EXPECT_FALSE(s.IsAssigned());
  EXPECT_FALSE(s.IsReceiving());
  EXPECT_FALSE(s.IsTransferCompleted());
  EXPECT_TRUE(s.GetProgressTime().is_not_a_date_time());
  EXPECT_TRUE(s.GetRequestTime().is_not_a_date_time());
  EXPECT_FALSE(s.isCombined);
  EXPECT_FALSE(s.isSealed);
}

TEST(FileSliceTest, CountersAddAndSubtract) {
  CFileSlice s;
  s.AddTransferBytes(100);
  s.SubtractTransferBytes(40);
  EXPECT_EQ(s.GetTransferBytes(), 60);
  s.AddTotalTransferBytes(7);
  s.SubtractTotalTransferBytes(2);
  EXPECT_EQ(s.GetTotalTransferBytes(), 5);
}

// Each round adds 3 and takes 1 from the transfer counter, a net 2, so 8 threads of 1000 rounds
// must end at 16000. The total counter only grows and ends at 24000. An update lost between
// threads would leave either sum off.
TEST(FileSliceTest, CountersStayExactUnderManyThreads) {
  CFileSlice s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        s.AddTransferBytes(3);
        s.AddTotalTransferBytes(3);
        s.SubtractTransferBytes(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.GetTransferBytes(), 8 * 1000 * 2);
  EXPECT_EQ(s.GetTotalTransferBytes(), 8 * 1000 * 3);
}

TEST(FileSliceTest, IntegrityIsKeptAsUtf8) {
  CFileSlice s;
  // The value goes in as wide text and comes out as UTF-8 bytes: U+00E9 becomes the two bytes C3
  // A9, while the plain t stays one byte.
  s.SetIntegrity(L"\u00e9t\u00e9");
  EXPECT_EQ(s.GetIntegrity(), "\xc3\xa9t\xc3\xa9");
}

// Which slice kind reads which stored key, and what a bad value does.
enum class Kind { Plain, Encrypt, Decrypt };

// One row of the table: the slice kind to create, the key and raw text given to SetValue, and
// whether the text must be refused. The name only labels a failure.
struct SetValueCase {
  const char* name;
  Kind kind;
  const char* key;
  std::string value;
  bool throws;
};

// Reads back the property behind a stored key as a number, so that one loop can check every row.
// Cipher blocks are represented by their first byte alone, and flags become 0 or 1. The base keys
// are tried first because they apply to all three kinds.
int64_t Probe(CFileSlice& s, const char* key) {
  const std::string k = key;
  if (k == "transferStartOffset") return s.GetTransferStartOffset();
  if (k == "transferEndOffset") return s.GetTransferEndOffset();
  if (k == "totalTransferBytes") return s.GetTotalTransferBytes();
  if (k == "transferBytes") return s.GetTransferBytes();
  if (k == "isTransferCompleted") return s.IsTransferCompleted();
  // The casts yield null for another kind of slice, so a key that belongs to a different kind
  // falls through to -1.
  if (auto* e = dynamic_cast<CEncryptFileSlice*>(&s)) {
    if (k == "startOffset") return e->GetStartOffset();
    if (k == "endOffset") return e->GetEndOffset();
    if (k == "beginning") return e->GetBeginning()[0];
    if (k == "last") return e->GetLast()[0];
  }
  if (auto* d = dynamic_cast<CDecryptFileSlice*>(&s)) {
    if (k == "decryptWriteSize") return d->GetDecryptWriteSize();
    if (k == "isReadyDecrypt") return d->IsReadyDecrypt();
    if (k == "current") return d->GetCurrent()[0];
    if (k == "next") return d->GetNext()[0];
  }
  // -1 marks a key this kind does not read. It can't be mistaken for a result because no accepted
  // value in the table is negative.
  return -1;
}

TEST(FileSliceTest, SetValueTable) {
  const std::string block = Raw(Block(0x41));
  std::string blockWithZero = block;
  // A zero byte inside the value shows that the block is measured by its full length and not as a
  // C string.
  blockWithZero[3] = '\0';
  const SetValueCase cases[] = {
      {"start", Kind::Plain, "transferStartOffset", "1024", false},
      {"end", Kind::Plain, "transferEndOffset", "2047", false},
      {"total", Kind::Plain, "totalTransferBytes", "99", false},
      {"bytes", Kind::Plain, "transferBytes", "12", false},
      {"completed 1", Kind::Plain, "isTransferCompleted", "1", false},
      {"completed 5", Kind::Plain, "isTransferCompleted", "5", false},
      {"completed true", Kind::Plain, "isTransferCompleted", "true", true},
      {"start 12x", Kind::Plain, "transferStartOffset", "12x", true},
      {"start empty", Kind::Plain, "transferStartOffset", "", true},
      {"plain ignores startOffset", Kind::Plain, "startOffset", "77", false},
      {"plain ignores beginning", Kind::Plain, "beginning", "short", false},
      {"unknown key", Kind::Plain, "noSuchKey", "x", false},
      {"encrypt start", Kind::Encrypt, "startOffset", "77", false},
      {"encrypt end", Kind::Encrypt, "endOffset", "88", false},
      {"encrypt base key", Kind::Encrypt, "transferEndOffset", "5", false},
      {"beginning 16", Kind::Encrypt, "beginning", block, false},
      {"last with zero byte", Kind::Encrypt, "last", blockWithZero, false},
      {"beginning 15", Kind::Encrypt, "beginning", block.substr(1), true},
      {"last 17", Kind::Encrypt, "last", block + "x", true},
      {"last empty", Kind::Encrypt, "last", "", true},
      {"encrypt end bad", Kind::Encrypt, "endOffset", "1.5", true},
      {"decrypt write size", Kind::Decrypt, "decryptWriteSize", "4096", false},
      {"decrypt ready", Kind::Decrypt, "isReadyDecrypt", "1", false},
      {"decrypt current", Kind::Decrypt, "current", block, false},
      {"decrypt next", Kind::Decrypt, "next", block, false},
      {"decrypt next short", Kind::Decrypt, "next", "0123456789", true},
      {"decrypt ready bad", Kind::Decrypt, "isReadyDecrypt", "yes", true},
      {"decrypt ignores last", Kind::Decrypt, "last", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CFileSlice> s;
    switch (c.kind) {
      case Kind::Plain: s = std::make_unique<CFileSlice>(); break;
      case Kind::Encrypt: s = std::make_unique<CEncryptFileSlice>(); break;
      case Kind::Decrypt: s = std::make_unique<CDecryptFileSlice>(); break;
    }
    // Taken before the call so that a refused value can be shown to have changed nothing. For a
    // key the kind does not read, this is -1.
    const int64_t before = Probe(*s, c.key);
    if (c.throws) {
      // A block of the wrong length is expected to raise the same exception as a malformed number,
      // so callers have one type to catch.
      EXPECT_THROW(s->SetValue(c.key, c.value), boost::bad_lexical_cast);
      EXPECT_EQ(Probe(*s, c.key), before) << "a refused value must leave the property alone";
      continue;
    }
    EXPECT_NO_THROW(s->SetValue(c.key, c.value));
    const int64_t after = Probe(*s, c.key);
    const std::string key = c.key;
    if (after == -1) continue;  // key not read by this kind: nothing to see
    if (key == "beginning" || key == "last" || key == "current" || key == "next") {
      // The cast to uint8_t keeps a first byte of 128 or more from turning negative where char is
      // signed.
      EXPECT_EQ(after, static_cast<uint8_t>(c.value[0]));
    } else if (key == "isTransferCompleted" || key == "isReadyDecrypt") {
      // Flags are parsed as integers and any nonzero number counts as set: "5" gives 1, whereas
      // "true" is refused in its own row.
      EXPECT_EQ(after, boost::lexical_cast<int>(c.value) != 0 ? 1 : 0);
    } else {
      EXPECT_EQ(after, boost::lexical_cast<int64_t>(c.value));
    }
  }
}

// The table compares only first bytes; here all 16 are compared, in both slice kinds. Different
// blocks for current and next would reveal the two being stored in each other's place.
TEST(FileSliceTest, StoredBlocksComeBackWhole) {
  CEncryptFileSlice e;
  std::string raw = Raw(Block(0));  // starts with a zero byte
  e.SetValue("beginning", raw);
  e.SetValue("last", raw);
  EXPECT_EQ(e.GetBeginning(), Block(0));
  EXPECT_EQ(e.GetLast(), Block(0));
  CDecryptFileSlice d;
  d.SetValue("current", Raw(Block(9)));
  d.SetValue("next", Raw(Block(200)));
  EXPECT_EQ(d.GetCurrent(), Block(9));
  EXPECT_EQ(d.GetNext(), Block(200));
}

TEST(FileSliceTest, EncryptSliceRemovesItsTemporaryFile) {
  velo::test::TempDir dir;
  const auto path = dir / "slice.enc";
  velo::test::WriteFile(path, "cipher");
  {
    // The inner scope matters: the file is removed when the slice is destroyed at the closing
    // brace, so the check has to come after it.
    CEncryptFileSlice e;
    e.SetEncryptFilePath(path.wstring());
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    CEncryptFileSlice e;  // a missing file is no error
    e.SetEncryptFilePath((dir / "missing.enc").wstring());
  }
  CEncryptFileSlice none;  // no path at all
}

TEST(FileSliceTest, DownloadBuffersComeOutInArrivalOrder) {
  CDownloadFileSlice s;
  EXPECT_EQ(s.PopBuffer(), nullptr);
  EXPECT_EQ(s.GetBufferCount(), 0u);
  const auto a = Bytes("a"), b = Bytes("bb"), c = Bytes("ccc");
  s.AddBuffer(a, 1);
  s.AddBuffer(b, 2);
  s.AddBuffer(c, 3);
  EXPECT_EQ(s.GetBufferCount(), 3u);
  // The writer looks at the oldest block and drops it once counted; a
  // block that is no longer the oldest (the queue was emptied and filled
  // again meanwhile) is not dropped.
  auto first = s.FrontBuffer();
  ASSERT_TRUE(first);
  // Compares addresses rather than contents, since equal contents would not tell a shared array
  // from a copy.
  EXPECT_EQ(first->GetData().get(), a.get()) << "the received block is shared, not copied";
  EXPECT_EQ(s.GetBufferCount(), 3u);
  s.DropBuffer(first);
  EXPECT_EQ(s.GetBufferCount(), 2u);
  // The same block is dropped a second time. It is no longer at the front, so the call must leave
  // the two-byte block alone and the count at 2.
  s.DropBuffer(first);
  EXPECT_EQ(s.GetBufferCount(), 2u);
  EXPECT_EQ(s.FrontBuffer()->GetSize(), 2);
  EXPECT_EQ(s.PopBuffer()->GetSize(), 2);
  EXPECT_EQ(s.PopBuffer()->GetSize(), 3);
  EXPECT_EQ(s.FrontBuffer(), nullptr);
  EXPECT_EQ(s.PopBuffer(), nullptr);
}

TEST(FileSliceTest, DecryptBuffersKeepTheirChainBlock) {
  CDecryptFileSlice s;
  EXPECT_EQ(s.PopDecryptBuffer(), nullptr);
  const CipherBlock one = Block(1), two = Block(2);
  s.AddDecryptBuffer(Bytes("0123456789abcdef"), 16, one.data());
  s.AddDecryptBuffer(Bytes("fedcba9876543210"), 16, two.data());
  EXPECT_EQ(s.GetDecryptBufferCount(), 2u);
  auto first = s.PopDecryptBuffer();
  EXPECT_EQ(first->GetChainBlock(), one);
  // Pushing puts the block back at the front, not the end, so the next pop returns block one again
  // and the chain order is kept.
  s.PushDecryptBuffer(first);
  EXPECT_EQ(s.PopDecryptBuffer()->GetChainBlock(), one);
  EXPECT_EQ(s.PopDecryptBuffer()->GetChainBlock(), two);
  EXPECT_EQ(s.GetDecryptBufferCount(), 0u);
  // The download queue is a separate queue.
  EXPECT_EQ(s.GetBufferCount(), 0u);
}

// One producer and three consumers share the queue. The blocks carry sizes 1 to 2000 over a
// one-byte array; the size serves purely as a serial number and the data is not read.
TEST(FileSliceTest, DownloadQueueHandsEveryBlockOverOnceAcrossThreads) {
  CDownloadFileSlice s;
  constexpr int kBlocks = 2000;
  std::atomic<int> taken{0};
  std::atomic<int64_t> sum{0};
  std::thread producer([&] {
    for (int i = 1; i <= kBlocks; ++i) s.AddBuffer(Bytes("x"), i);
  });
  std::vector<std::thread> consumers;
  for (int t = 0; t < 3; ++t) {
    consumers.emplace_back([&] {
      // The loop runs on the shared count and not on an empty queue, because the queue may be
      // empty for a moment while the producer is still adding. A lost block would keep the count
      // below 2000 and the consumers would not stop.
      while (taken.load() < kBlocks) {
        if (auto b = s.PopBuffer()) {
          sum += b->GetSize();
          ++taken;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  producer.join();
  for (auto& t : consumers) t.join();
  // The sizes 1 to 2000 add up to 2000 * 2001 / 2 = 2001000, which also exposes a block replaced
  // by a second copy of another.
  EXPECT_EQ(sum.load(), int64_t(kBlocks) * (kBlocks + 1) / 2);
}

// The digest a download slice takes as its blocks are written counts only
// when it was fed every byte of the slice in order, of the kind asked.
TEST(FileSliceTest, TheWrittenDigestCoversTheWholeSliceOrNothing) {
  const std::string bytes = "The slice's bytes, written in three blocks.";  // 43 bytes
  const int64_t start = 1000;
  // The end offset is inclusive: 43 bytes from 1000 end at 1042. The nonzero start shows that
  // digest positions are counted from the slice's start and not from the file's.
  const int64_t end = start + static_cast<int64_t>(bytes.size()) - 1;
  // The expected text comes from the same digest class fed in one call, so the test shows that
  // feeding in blocks gives the same result as feeding the whole.
  const std::wstring md5 = [&] {
    CRunningDigest whole(CRunningDigest::Kind::kMd5);
    whole.Update(bytes.data(), bytes.size());
    return whole.Finish();
  }();
  const auto md5Kind = CRunningDigest::Kind::kMd5;
  const auto sha1Kind = CRunningDigest::Kind::kSha1;
  // Block offsets into the slice's bytes, in write order.
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> blocks;  // offset, size
    // A pointer, so that null can stand for blocks written with no digest wanted.
    const CRunningDigest::Kind* fedAs;
    CRunningDigest::Kind askedAs;
    bool whole;
  };
  const Case cases[] = {
      {"three blocks in order", {{0, 10}, {10, 20}, {30, 13}}, &md5Kind, md5Kind, true},
      {"resumed halfway", {{10, 20}, {30, 13}}, &md5Kind, md5Kind, false},
      {"a gap", {{0, 10}, {20, 23}}, &md5Kind, md5Kind, false},
      {"short of the end", {{0, 10}, {10, 20}}, &md5Kind, md5Kind, false},
      {"fed as another kind", {{0, 43}}, &sha1Kind, md5Kind, false},
      {"no digest asked", {{0, 43}}, nullptr, md5Kind, false},
      {"begun again at the start", {{0, 10}, {10, 5}, {0, 43}}, &md5Kind, md5Kind, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDownloadFileSlice slice;
    slice.SetTransferStartOffset(start);
    slice.SetTransferEndOffset(end);
    for (const auto& [offset, size] : c.blocks)
      slice.FeedWrittenBytes(start + static_cast<int64_t>(offset), bytes.data() + offset, size, c.fedAs);
    // The slice must see its first offset, then each block exactly where the last ended, up to
    // byte 1042. Blocks 0-9 and 20-42 leave a gap and give an empty result. Feeding offset 0 again
    // starts the digest over, so the 15 bytes fed earlier do not count.
    EXPECT_EQ(slice.TakeWrittenDigest(c.askedAs), c.whole ? md5 : L"");
    EXPECT_EQ(slice.TakeWrittenDigest(c.askedAs), L"") << "taken once";
  }
}

TEST(FileSliceTest, CompressSliceCarriesItsRange) {
  CCompressFileSlice s;
  s.SetCompressFilePath(L"/tmp/c.z");
  s.SetCompressStartOffset(10);
  s.SetCompressEndOffset(19);
  EXPECT_EQ(s.GetCompressFilePath(), L"/tmp/c.z");
  EXPECT_EQ(s.GetCompressStartOffset(), 10);
  EXPECT_EQ(s.GetCompressEndOffset(), 19);
}

}  // namespace
