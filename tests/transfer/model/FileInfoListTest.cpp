/*
 * Checks a list of file records: the limits applied when adding, lookup by id and by position,
 * removal, the two hooks, and the static factories that build records. Most tests make records
 * with Record, put them in with AddFileInfo or Fill, and read the running totals straight from the
 * list's public fields. fileCount tells how many records were accepted, while GetFileInfoCount and
 * GetListCount tell how many are held now, so they part after a removal. The last test runs adders
 * and readers on one list at once and reads the totals after all threads have joined.
 */
#include "transfer/model/FileInfoList.h"

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "transfer/model/DecompressFileInfo.h"
#include "transfer/model/DecryptFileInfo.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/NasDownloadFileInfo.h"
#include "transfer/model/FileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferFileInfo.h"
#include "transfer/model/UploadFileInfo.h"

namespace {

// Goes through the upload factory with type 0, which gives a plain upload record. The factory
// leaves the id empty, so it has to be set here; two records left with the same id would count as
// duplicates. The size is signed so that a test can pass a negative one.
boost::shared_ptr<CFileInfo> Record(const std::string& uniqueId, int64_t size = 0) {
  auto record = CFileInfoList::CreateUploadFileInfo(0, nullptr, nullptr);
  record->SetUniqueId(uniqueId);
  record->SetFileSize(size);
  return record;
}

// An empty pointer turns into the text "<empty>", so a comparison fails with a readable list
// instead of dereferencing null.
std::vector<std::string> Ids(const std::vector<boost::shared_ptr<CFileInfo>>& records) {
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record ? record->GetUniqueId() : "<empty>");
  return ids;
}

// A list holding records "0" .. "n-1" in that order.
void Fill(CFileInfoList& list, int n) {
  // A failed ASSERT_TRUE returns from this helper only, and the calling test goes on. The list
  // therefore needs room for all n records.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(list.AddFileInfo(Record(std::to_string(i))));
}

// A limit of 0 means no limit: tests that leave both limits at their defaults add several records,
// some with a size, and none is refused for it.
TEST(FileInfoList, NewListHasItsDefaults) {
  CFileInfoList list;
  EXPECT_FALSE(list.IsFileListCompleted());
  EXPECT_TRUE(list.removeFinishedFiles);
  EXPECT_EQ(list.presetTotalFileSize, 0u);
  EXPECT_TRUE(list.downloadPath.empty());
  EXPECT_EQ(list.maxFileCount, 0u);
  EXPECT_EQ(list.maxTotalFileSize, 0u);
  EXPECT_FALSE(list.isLimitExceeded);
  EXPECT_EQ(list.fileCount, 0u);
  EXPECT_EQ(list.GetFileInfoCount(), 0u);
  EXPECT_EQ(list.GetListCount(), 0u);
  list.SetFileListCompleted(true);
  EXPECT_TRUE(list.IsFileListCompleted());
}

// With a limit of 3, ids "0" to "2" are accepted and the fourth add is refused and sets the flags.
// The limit is held against fileCount, not against what the list holds: removing "0" leaves 2
// records, but fileCount stays 3, so "4" is refused too.
TEST(FileInfoList, FileCountLimitAcceptsExactlyTheLimitAndRemovalMakesNoRoom) {
  CFileInfoList list;
  list.maxFileCount = 3;
  Fill(list, 3);
  EXPECT_FALSE(list.AddFileInfo(Record("3")));
  EXPECT_TRUE(list.isFileCountExceeded);
  EXPECT_TRUE(list.isLimitExceeded);
  EXPECT_FALSE(list.isTotalFileSizeExceeded);
  list.RemoveFileInfo("0");
  EXPECT_EQ(list.GetFileInfoCount(), 2u);
  EXPECT_FALSE(list.AddFileInfo(Record("4")));
  EXPECT_EQ(list.fileCount, 3u);
}

// Only a total above the limit is refused. The refused step adds nothing, so the total stays 60 +
// 40 + 0 = 100 and fileCount stays at the three accepted records.
TEST(FileInfoList, TotalSizeLimitAcceptsAnEqualTotal) {
  struct Step {
    int64_t size;
    bool accepted;
  };
  // Limit 100: 60 and 40 reach it exactly, 0 still fits, 1 does not.
  const std::vector<Step> steps = {{60, true}, {40, true}, {0, true}, {1, false}};
  CFileInfoList list;
  list.maxTotalFileSize = 100;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(list.AddFileInfo(Record(std::to_string(i), steps[i].size)), steps[i].accepted) << "step " << i;
  }
  EXPECT_TRUE(list.isTotalFileSizeExceeded);
  EXPECT_TRUE(list.isLimitExceeded);
  EXPECT_FALSE(list.isFileCountExceeded);
  EXPECT_EQ(list.totalFileSize, 100u);
  EXPECT_EQ(list.fileCount, 3u);
}

// As an unsigned 64-bit number, -5 is 18446744073709551611, and adding 10 wraps to 5, which would
// pass a plain "sum <= 100" test. The check must catch the overflow before it trusts the sum.
TEST(FileInfoList, SizeThatWouldWrapTheTotalIsRefused) {
  CFileInfoList list;
  list.maxTotalFileSize = 100;
  ASSERT_TRUE(list.AddFileInfo(Record("a", 10)));
  // A negative stored size reads as nearly 2^64; added to 10 it would wrap
  // round to a small total.
  EXPECT_FALSE(list.AddFileInfo(Record("b", -5)));
  EXPECT_TRUE(list.isTotalFileSizeExceeded);
  EXPECT_EQ(list.totalFileSize, 10u);
}

// The hook runs for a duplicate as well, so it records "x" twice. The second record, of size 7, is
// dropped whole: the first one stays in place with size 5 and neither total moves.
TEST(FileInfoList, DuplicateChangesNothingButTheHookSeesIt) {
  CFileInfoList list;
  std::vector<std::string> hooked;
  list.fileAddedCallback = [&](const boost::shared_ptr<CFileInfo>& r) { hooked.push_back(r->GetUniqueId()); };
  ASSERT_TRUE(list.AddFileInfo(Record("x", 5)));
  EXPECT_FALSE(list.AddFileInfo(Record("x", 7)));
  EXPECT_EQ(hooked, (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(list.fileCount, 1u);
  EXPECT_EQ(list.totalFileSize, 5u);
  EXPECT_EQ(list.GetFileInfoCount(), 1u);
  EXPECT_EQ(list.GetListCount(), 1u);
  EXPECT_EQ(list.FindFileInfo("x")->GetFileSize(), 5);
  // The hook set above reads the record's id, so an empty pointer has to be turned away before the
  // hook is called.
  EXPECT_FALSE(list.AddFileInfo(boost::shared_ptr<CFileInfo>()));
}

// The second "x" is both a duplicate and over the limit of 1. It is handled as over the limit: the
// flag is set and the hook is not called, so hooked stays 1. Moving the limit test after the hook
// would make it 2.
TEST(FileInfoList, LimitsComeBeforeTheDuplicateTestAndTheHook) {
  CFileInfoList list;
  list.maxFileCount = 1;
  int hooked = 0;
  list.fileAddedCallback = [&](const boost::shared_ptr<CFileInfo>&) { ++hooked; };
  ASSERT_TRUE(list.AddFileInfo(Record("x")));
  EXPECT_FALSE(list.AddFileInfo(Record("x")));
  EXPECT_TRUE(list.isFileCountExceeded);
  EXPECT_EQ(hooked, 1);
}

// Position follows the order of adding. With five records the valid positions are 0 to 4, and a
// position outside them gives an empty pointer, not an exception.
TEST(FileInfoList, OrderAndLookupsByPosition) {
  CFileInfoList list;
  Fill(list, 5);
  EXPECT_EQ(list.GetUniqueIdList(), (std::deque<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(list.GetFileInfoAt(3)->GetUniqueId(), "3");
  EXPECT_FALSE(list.GetFileInfoAt(-1));
  EXPECT_FALSE(list.GetFileInfoAt(5));

  struct Range {
    int start, count;
    std::vector<std::string> ids;
  };
  // A count that runs past the end is cut to what is left, but a bad start is not moved to a valid
  // one: start -1 with count 3 gives nothing, not "0" and "1". In the last row start + count would
  // overflow int, so the count has to be compared with the 5 - 3 = 2 records left.
  const std::vector<Range> ranges = {
      {0, 5, {"0", "1", "2", "3", "4"}},
      {2, 10, {"2", "3", "4"}},
      {4, 1, {"4"}},
      {1, 0, {}},
      {1, -1, {}},
      {-1, 3, {}},
      {5, 1, {}},
      {3, 2147483647, {"3", "4"}},
  };
  for (const auto& r : ranges) {
    EXPECT_EQ(Ids(list.GetFileInfoRange(r.start, r.count)), r.ids) << "start " << r.start << " count " << r.count;
  }
}

// Removal closes the gap, so position 2 then holds "3". The id index and the ordered list must
// shrink together, which is why both counts are checked. fileCount keeps its 5.
TEST(FileInfoList, RemoveDropsOneRecordAndIgnoresAbsentIds) {
  CFileInfoList list;
  Fill(list, 5);
  // This second shared pointer keeps the record alive after the list lets go of it.
  const auto kept = list.FindFileInfo("2");
  list.RemoveFileInfo("absent");
  EXPECT_EQ(list.GetFileInfoCount(), 5u);
  EXPECT_EQ(list.GetListCount(), 5u);
  list.RemoveFileInfo("2");
  EXPECT_EQ(list.GetFileInfoCount(), 4u);
  EXPECT_EQ(list.GetListCount(), 4u);
  EXPECT_FALSE(list.FindFileInfo("2"));
  EXPECT_FALSE(list.HasFileInfo("2"));
  EXPECT_TRUE(list.HasFileInfo("3"));
  EXPECT_EQ(kept->GetUniqueId(), "2");  // a record taken out stays valid
  EXPECT_EQ(Ids(list.GetFileInfoRange(0, 10)), (std::vector<std::string>{"0", "1", "3", "4"}));
  EXPECT_EQ(list.GetFileInfoAt(2)->GetUniqueId(), "3");
  EXPECT_EQ(list.fileCount, 5u);
}

// An absent id is ignored without an error, and record "0" must stay without slices. Comparing
// shared pointers shows that the record holds the very slice passed in, not a copy.
TEST(FileInfoList, AddFileSliceReachesTheRecordOfThatId) {
  CFileInfoList list;
  Fill(list, 2);
  auto slice = boost::make_shared<CFileSlice>();
  slice->SetTransferStartOffset(0);
  slice->SetTransferEndOffset(9);
  list.AddFileSlice("1", slice);
  list.AddFileSlice("absent", slice);
  // The list hands out base pointers, and the slice calls are reached through CTransferFileInfo,
  // hence the cast.
  auto record = boost::dynamic_pointer_cast<CTransferFileInfo>(list.FindFileInfo("1"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->GetFileSliceCount(), 1);
  EXPECT_EQ(record->FindFileSlice(0), slice);
  EXPECT_EQ(boost::dynamic_pointer_cast<CTransferFileInfo>(list.FindFileInfo("0"))->GetFileSliceCount(), 0);
}

// With no hook set the call returns false. With one set, the hook's return value and the text it
// writes to its last parameter both reach the caller.
TEST(FileInfoList, FileCheckHook) {
  CFileInfoList list;
  std::wstring integrity;
  EXPECT_FALSE(list.CallFileInfoCallback(L"u", L"/p", L"n", L"f", 1, 2, false, integrity));
  std::vector<std::wstring> seen;
  list.fileCheckCallback = [&](const std::wstring& url, const std::wstring& path, const std::wstring& name,
                               const std::wstring& folder, uint64_t size, int64_t time, bool isFolder,
                               std::wstring& out) {
    // Size 1 and time 2 differ on purpose here: if the two were swapped on the way to the hook,
    // the comparison below would fail.
    seen = {url, path, name, folder, std::to_wstring(size), std::to_wstring(time), isFolder ? L"1" : L"0"};
    out = L"abc";
    return name == L"skip";
  };
  EXPECT_FALSE(list.CallFileInfoCallback(L"u", L"/p", L"n", L"f", 1, 2, true, integrity));
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"u", L"/p", L"n", L"f", L"1", L"2", L"1"}));
  EXPECT_EQ(integrity, L"abc");
  EXPECT_TRUE(list.CallFileInfoCallback(L"u", L"/p", L"skip", L"f", 1, 2, false, integrity));
}

// Matches the exact class. A dynamic cast would also accept a class derived from T, and could not
// tell a plain record from a more special one.
template <typename T>
bool Is(const boost::shared_ptr<CFileInfo>& record) {
  if (!record) return false;
  const CFileInfo& held = *record;
  return typeid(held) == typeid(T);
}

// The same code can mean different classes by direction: 3 gives a NAS record for a download but a
// plain one for an upload. Codes without a class of their own, such as -7 or 4, fall back to the
// plain upload or download record instead of failing.
TEST(FileInfoList, FactoriesPickTheClassByTypeCode) {
  struct Case {
    bool upload;
    int type;
    bool (*is)(const boost::shared_ptr<CFileInfo>&);
    bool crypt, compress;
  };
  const std::vector<Case> cases = {
      {true, 1, Is<CEncryptFileInfo>, true, false},      {true, 2, Is<CCompressFileInfo>, false, true},
      {true, 0, Is<CUploadFileInfo>, false, false},      {true, 3, Is<CUploadFileInfo>, false, false},
      {true, -7, Is<CUploadFileInfo>, false, false},     {false, 1, Is<CDecryptFileInfo>, true, false},
      {false, 2, Is<CDecompressFileInfo>, false, true},  {false, 3, Is<CNasDownloadFileInfo>, false, false},
      {false, 0, Is<CDownloadFileInfo>, false, false},   {false, 4, Is<CDownloadFileInfo>, false, false},
  };
  for (const auto& c : cases) {
    const auto record = c.upload ? CFileInfoList::CreateUploadFileInfo(c.type, nullptr, nullptr)
                                 : CFileInfoList::CreateDownloadFileInfo(c.type, nullptr, nullptr);
    SCOPED_TRACE(std::string(c.upload ? "upload" : "download") + " type " + std::to_string(c.type));
    EXPECT_TRUE(c.is(record));
    EXPECT_EQ(record->IsCrypt(), c.crypt);
    EXPECT_EQ(record->IsCompress(), c.compress);
    EXPECT_TRUE(record->GetUniqueId().empty());
  }
}

// A given key and IV are copied. An encrypting upload record given none, or
// all zero bytes, gets random ones, a different pair each time; a decrypting
// record keeps what the sender gave (zeros where nothing was given).
TEST(FileInfoList, FactoriesCopyKeyAndIvOrMakeRandomOnes) {
  std::array<unsigned char, 32> key{};
  std::array<unsigned char, 16> iv{};
  // The key bytes run from 1 to 32 and the IV bytes from 0xA0 to 0xAF, so no byte is zero and a
  // shifted or partial copy would show.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i + 1);
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<unsigned char>(0xA0 + i);
  const std::array<unsigned char, 32> zeroKey{};
  const std::array<unsigned char, 16> zeroIv{};

  auto upload = boost::dynamic_pointer_cast<CEncryptFileInfo>(
      CFileInfoList::CreateUploadFileInfo(1, key.data(), iv.data()));
  ASSERT_TRUE(upload);
  EXPECT_EQ(std::memcmp(upload->GetKey(), key.data(), 32), 0);
  EXPECT_EQ(std::memcmp(upload->GetIv(), iv.data(), 16), 0);

  auto bare = boost::dynamic_pointer_cast<CEncryptFileInfo>(CFileInfoList::CreateUploadFileInfo(1, nullptr, nullptr));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->IsCrypt());
  EXPECT_NE(std::memcmp(bare->GetKey(), zeroKey.data(), 32), 0);
  EXPECT_NE(std::memcmp(bare->GetIv(), zeroIv.data(), 16), 0);
  auto zeros = boost::dynamic_pointer_cast<CEncryptFileInfo>(
      CFileInfoList::CreateUploadFileInfo(1, zeroKey.data(), zeroIv.data()));
  ASSERT_TRUE(zeros);
  EXPECT_NE(std::memcmp(zeros->GetKey(), zeroKey.data(), 32), 0);
  EXPECT_NE(std::memcmp(zeros->GetKey(), bare->GetKey(), 32), 0);
  EXPECT_NE(std::memcmp(zeros->GetIv(), bare->GetIv(), 16), 0);
  // Key and IV are treated separately: the given key is kept while the missing IV is made up.
  auto keyOnly = boost::dynamic_pointer_cast<CEncryptFileInfo>(
      CFileInfoList::CreateUploadFileInfo(1, key.data(), nullptr));
  EXPECT_EQ(std::memcmp(keyOnly->GetKey(), key.data(), 32), 0);
  EXPECT_NE(std::memcmp(keyOnly->GetIv(), zeroIv.data(), 16), 0);

  // A record added from a local upload without key material gets its own too.
  CFileInfoList list;
  list.AddLocalUploadFile(1, L"https://u.example", 10, nullptr, nullptr);
  auto local = boost::dynamic_pointer_cast<CEncryptFileInfo>(list.GetFileInfoAt(0));
  ASSERT_TRUE(local);
  EXPECT_NE(std::memcmp(local->GetKey(), zeroKey.data(), 32), 0);
  EXPECT_NE(std::memcmp(local->GetIv(), zeroIv.data(), 16), 0);

  auto download = boost::dynamic_pointer_cast<CDecryptFileInfo>(
      CFileInfoList::CreateDownloadFileInfo(1, key.data(), nullptr));
  ASSERT_TRUE(download);
  EXPECT_EQ(std::memcmp(download->GetKey(), key.data(), 32), 0);
  EXPECT_EQ(std::memcmp(download->GetIv(), zeroIv.data(), 16), 0);
}

// Four threads try 4 * 100 = 400 adds against a limit of 300, so exactly 300 must succeed,
// whatever the order. Ids carry the thread number, so none is a duplicate, and each record has
// size 1, so the total size must equal the count.
TEST(FileInfoList, ConcurrentAddersAndReadersKeepTheInvariants) {
  CFileInfoList list;
  list.maxFileCount = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&list, t] {
      for (int i = 0; i < 100; ++i) {
        list.AddFileInfo(Record(std::to_string(t) + "-" + std::to_string(i), 1));
        // The results of both reads are dropped; they are here to run against the adds. Position i
        // may lie past the current end, which gives an empty pointer.
        list.GetFileInfoRange(0, 10);
        list.GetFileInfoAt(i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(list.fileCount, 300u);
  EXPECT_EQ(list.totalFileSize, 300u);
  EXPECT_EQ(list.GetFileInfoCount(), 300u);
  EXPECT_EQ(list.GetListCount(), 300u);
  EXPECT_TRUE(list.isFileCountExceeded);
  // Each id in the ordered list must also be found by lookup, so an add must update both under one
  // lock.
  for (const auto& id : list.GetUniqueIdList()) EXPECT_TRUE(list.HasFileInfo(id)) << id;
}

}  // namespace
