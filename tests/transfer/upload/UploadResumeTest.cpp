// The server's resume record applied to a file: the slices it holds are
// restored with their counts, the rest is cut as usual, and records that
// do not apply (or do not parse) change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/transfer/upload/UploadJobHarness.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/upload/UploadFileEncryption.h"
#include "transfer/upload/UploadResumeRecord.h"

namespace {

using namespace velo::test;

constexpr int64_t kMiB = 1048576;
constexpr int64_t kFileSize = 3000000;

class UploadResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options->transferId = "resume-job";
    manager = boost::make_shared<UploadTestManager>(options, queue);
    schedule = manager->UseUploadSchedule();
  }

  boost::shared_ptr<CUploadFileInfo> File(int type = 0) {
    auto file = boost::dynamic_pointer_cast<CUploadFileInfo>(CFileInfoList::CreateUploadFileInfo(type, nullptr, nullptr));
    file->SetUniqueId("u-1");
    file->SetFileName(L"report.bin");
    file->SetFilePath(L"/nonexistent/report.bin");
    file->SetFileSize(kFileSize);
    file->SetSliceSize(kMiB);
    file->SetNeedNewTransfer(false);
    return file;
  }

  // "start-end:held[c]" per slice, in offset order.
  static std::string Slices(const CTransferFileInfo& file) {
    std::string text;
    for (int i = 0; i < file.GetFileSliceCount(); ++i) {
      const auto slice = file.GetFileSliceAt(i);
      if (!text.empty()) text += ' ';
      text += std::to_string(slice->GetTransferStartOffset()) + "-" + std::to_string(slice->GetTransferEndOffset()) +
              ":" + std::to_string(slice->GetTotalTransferBytes()) + (slice->IsTransferCompleted() ? "c" : "");
    }
    return text;
  }

  static std::string Object(const std::string& transferId, const std::string& sliceList) {
    std::string text = "{\"transferId\":\"" + transferId + "\",\"fileName\":\"report.bin\",\"fileSize\":3000000";
    if (!sliceList.empty()) text += ",\"fileSliceList\":" + sliceList;
    return text + "}";
  }

  ScopedVeloRoot root_;
  boost::shared_ptr<CPropertyDataBase> options = boost::make_shared<CPropertyDataBase>();
  boost::shared_ptr<CAdditionFileInfoQueue> queue = boost::make_shared<CAdditionFileInfoQueue>();
  boost::shared_ptr<UploadTestManager> manager;
  boost::shared_ptr<CUploadScheduleThread> schedule;
};

TEST_F(UploadResumeTest, PartsListRestoresWholeSlicesAndTheRestIsCut) {
  struct Case {
    const char* name;
    const char* parts;
    const char* slices;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"two full parts", R"([{"partNum":1,"eTag":"e1","size":1048576},{"partNum":2,"eTag":"e2","size":1048576}])",
       "0-1048575:1048576c 1048576-2097151:1048576c", 2097152},
      // partNum 0 or below changes nothing; a size past the slice is the
      // whole slice; a part named twice is believed in neither entry.
      {"odd entries", R"([{"partNum":0,"size":1048576},{"partNum":1,"eTag":"e1","size":1048576},
                          {"partNum":2,"eTag":"e2","size":99999999},{"partNum":2,"size":5},{"partNum":-4},
                          {"partNum":3,"eTag":"e3","size":99999999}])",
       "0-1048575:1048576c 2097152-2999999:902848c", 1048576 + 902848},
      // The last part ends at the file's last byte and is whole at its size;
      // a part past the end is dropped. Without a part at 0 an unsent slice
      // stands there: nothing else would send the bytes before the first.
      {"last and past the end", R"([{"partNum":3,"size":902848},{"partNum":4,"size":1048576},{"partNum":2147483647}])",
       "0-1048575:0 2097152-2999999:902848c", 902848},
      // A part the server holds only some of is sent again, counted as nothing.
      {"incomplete part", R"([{"partNum":1,"size":4096}])", "0-1048575:0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const auto file = File();
    ASSERT_TRUE(schedule->RestoreResumeInfo(file, c.parts));
    EXPECT_EQ(Slices(*file), c.slices);
    EXPECT_EQ(file->GetTransferBytes(), c.bytes);
    EXPECT_EQ(manager->GetTransferredBytes(), c.bytes);
    EXPECT_EQ(manager->GetProgress().GetCompletedBytes(), c.bytes);
  }

  // The two restored slices are skipped: the cutting goes on behind them.
  SetUp();
  const auto file = File();
  ASSERT_TRUE(schedule->RestoreResumeInfo(file, cases[0].parts));
  EXPECT_EQ(file->GetFileSliceAt(1)->GetETag(), L"e2");
  boost::shared_ptr<CFileSlice> next;
  bool last = false;
  ASSERT_TRUE(schedule->RecreateFileSlice(file, next, last));
  EXPECT_EQ(next->GetTransferStartOffset(), 2097152);
  EXPECT_EQ(next->GetTransferEndOffset(), kFileSize - 1);
  EXPECT_TRUE(last);
}

TEST_F(UploadResumeTest, ResumeObjectOfThisFileRestoresItsSlices) {
  const auto file = File();
  const std::string text = Object("resume-job", R"([
      {"transferStartOffset":0,"transferEndOffset":1048575,"totalTransferBytes":1048576,"transferCompleted":true},
      {"transferStartOffset":1048576,"transferEndOffset":2097151,"totalTransferBytes":4096,"transferCompleted":false},
      {"transferStartOffset":1000,"totalTransferBytes":1048576,"transferCompleted":true},
      {"transferStartOffset":2097152,"totalTransferBytes":100,"transferCompleted":true},
      {"transferStartOffset":3000000,"totalTransferBytes":1,"transferCompleted":true}])");
  ASSERT_TRUE(schedule->RestoreResumeInfo(file, text));
  // The slice at 1000, off the slice grid, and the one past the end are
  // dropped; a slice marked complete that holds less than its length is not
  // complete.
  EXPECT_EQ(Slices(*file), "0-1048575:1048576c 1048576-2097151:0 2097152-2999999:0");
  EXPECT_EQ(manager->GetTransferredBytes(), static_cast<uint64_t>(kMiB));

  // The unfinished slice goes again from its start, with nothing counted.
  boost::shared_ptr<CFileSlice> next;
  bool last = false;
  ASSERT_TRUE(schedule->RecreateFileSlice(file, next, last));
  EXPECT_EQ(next->GetTransferStartOffset(), kMiB);
  EXPECT_EQ(next->GetTransferBytes(), 0);
  EXPECT_EQ(manager->GetTransferredBytes(), static_cast<uint64_t>(kMiB));
}

// Only slices that tile the file from 0 in steps of its slice size are
// restored; the bytes of every other range are sent. Whatever the record,
// the slices cut after the restore and the complete restored ones cover
// the file once, from 0 to its last byte.
TEST_F(UploadResumeTest, RangesThatDoNotTileTheFileFromZeroAreSent) {
  const std::string whole = R"("totalTransferBytes":1048576,"transferCompleted":true)";
  struct Case {
    const char* name;
    std::string text;
    const char* slices;  // after the restore
    const char* sent;    // the slices cut and sent after it, in order
  };
  const Case cases[] = {
      // A negative start read leniently is 0: the first slice never went.
      {"negative starts",
       Object("resume-job", R"([{"transferStartOffset":-1048576,)" + whole + R"(},{"transferStartOffset":-1,)" +
                                whole + "}]"),
       "", "0-1048575 1048576-2097151 2097152-2999999"},
      {"starts of the wrong kind",
       Object("resume-job", R"([{"transferStartOffset":"-1048576",)" + whole + R"(},{"transferStartOffset":0.5,)" +
                                whole + R"(},{"transferStartOffset":null,)" + whole + "},{" + whole + "}]"),
       "", "0-1048575 1048576-2097151 2097152-2999999"},
      // Off the grid: the slice cut at 0 would end inside it.
      {"a held slice at 1000", Object("resume-job", R"([{"transferStartOffset":1000,)" + whole + "}]"), "",
       "0-1048575 1048576-2097151 2097152-2999999"},
      // One range named twice says two things: neither is believed.
      {"the first slice named twice",
       Object("resume-job", R"([{"transferStartOffset":0,)" + whole +
                                R"(},{"transferStartOffset":0,"totalTransferBytes":0},{"transferStartOffset":1048576,)" +
                                whole + "}]"),
       "0-1048575:0 1048576-2097151:1048576c", "0-1048575 2097152-2999999"},
      // The gap before the first slice held is sent, as the gaps after it.
      {"a gap before the last slice",
       Object("resume-job", R"([{"transferStartOffset":2097152,"totalTransferBytes":902848,"transferCompleted":true}])"),
       "0-1048575:0 2097152-2999999:902848c", "0-1048575 1048576-2097151"},
      {"parts: a gap before the second part", R"([{"partNum":2,"eTag":"e2","size":1048576}])",
       "0-1048575:0 1048576-2097151:1048576c", "0-1048575 2097152-2999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const auto file = File();
    ASSERT_TRUE(schedule->RestoreResumeInfo(file, c.text));
    EXPECT_EQ(Slices(*file), c.slices);
    std::string sent;
    boost::shared_ptr<CFileSlice> next;
    bool last = false;
    for (int i = 0; i < 10 && schedule->RecreateFileSlice(file, next, last); ++i) {
      next->SetAssigned(true);
      sent += (sent.empty() ? "" : " ") + std::to_string(next->GetTransferStartOffset()) + "-" +
              std::to_string(next->GetTransferEndOffset());
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_TRUE(file->IsFileSliceListComplete());
    // The slices run from 0 to the last byte without a gap or an overlap.
    int64_t expected = 0;
    for (int i = 0; i < file->GetFileSliceCount(); ++i) {
      EXPECT_EQ(file->GetFileSliceAt(i)->GetTransferStartOffset(), expected);
      expected = file->GetFileSliceAt(i)->GetTransferEndOffset() + 1;
    }
    EXPECT_EQ(expected, kFileSize);
  }
}

TEST_F(UploadResumeTest, RecordsThatDoNotApply) {
  // Another transfer, another size, no slice list, a new upload, bad text.
  auto file = File();
  file->AddTransferBytes(500);
  manager->AddTransferredBytes(500);
  EXPECT_FALSE(schedule->RestoreResumeInfo(file, Object("other-job", "[]")));
  EXPECT_FALSE(schedule->RestoreResumeInfo(
      file, R"({"transferId":"resume-job","fileName":"report.bin","fileSize":3000001,"fileSliceList":[]})"));
  EXPECT_FALSE(schedule->RestoreResumeInfo(file, "{\"partNum\":"));
  EXPECT_FALSE(schedule->RestoreResumeInfo(file, std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_FALSE(schedule->RestoreResumeInfo(file, ""));
  EXPECT_EQ(file->GetTransferBytes(), 500u);
  EXPECT_EQ(manager->GetTransferredBytes(), 500u);

  // A relay continues with the file's own bytes.
  options->duplicationFile = DUPLICATION_RELAY;
  EXPECT_TRUE(schedule->RestoreResumeInfo(file, Object("other-job", "[]")));
  EXPECT_EQ(manager->GetTransferredBytes(), 1000u);
  options->duplicationFile = DUPLICATION_NUMBERING;

  // The file starts from nothing.
  EXPECT_TRUE(schedule->RestoreResumeInfo(file, Object("resume-job", "")));
  EXPECT_EQ(file->GetFileSliceCount(), 0);
  EXPECT_EQ(file->GetTransferBytes(), 0u);
  EXPECT_EQ(manager->GetTransferredBytes(), 500u);

  // The server asked for a new upload: cleared whatever the record says.
  file = File();
  ASSERT_TRUE(schedule->RestoreResumeInfo(file, R"([{"partNum":1,"size":1048576}])"));
  file->SetNeedNewTransfer(true);
  EXPECT_FALSE(schedule->RestoreResumeInfo(file, R"([{"partNum":2,"size":1048576}])"));
  EXPECT_EQ(file->GetFileSliceCount(), 0);
  EXPECT_EQ(manager->GetTransferredBytes(), 500u);

  // An encrypted file without stored slices cannot continue the server's
  // cipher chain: sent whole again.
  const auto encrypted = File(1);
  EXPECT_FALSE(schedule->RestoreResumeInfo(encrypted, R"([{"partNum":1,"size":1048576}])"));
  EXPECT_EQ(encrypted->GetFileSliceCount(), 0);
}

// An encrypted file goes on from the server's record only through the
// slices this machine stored when it sent them: their cipher blocks chain
// the slices still to send, so the server's copy is one CBC stream under
// the file's key. Where a stored slice is missing the slice is sent again;
// where the stored slices do not fit the file (another IV, another key)
// the file is sent whole. The file's last slice always goes again.
TEST_F(UploadResumeTest, EncryptedFileGoesOnFromItsStoredSlices) {
  TempDir dir;
  options->resumeInfoPath = Utf8ToWide(dir.path().string());
  const std::filesystem::path source = dir.path() / "report.bin";
  std::string plain(kFileSize, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 131 + (i >> 11)) & 0xFF);
  WriteFile(source, plain);
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> iv{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x40 + i);
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(0x90 + i);
  const auto record = [&](const std::array<uint8_t, 32>& k, const std::array<uint8_t, 16>& v) {
    auto file =
        boost::dynamic_pointer_cast<CEncryptFileInfo>(CFileInfoList::CreateUploadFileInfo(1, k.data(), v.data()));
    file->SetUniqueId("e-1");
    file->SetFileName(L"report.bin");
    file->SetFilePath(Utf8ToWide(source.string()));
    file->SetFileSize(kFileSize);
    file->SetSliceSize(kMiB);
    file->SetEncryptFileSize(CEncryptFileInfo::GetEncryptedSize(kFileSize));
    file->SetNeedNewTransfer(false);
    return file;
  };
  // Cuts the file's remaining slices; their encrypted bytes by start.
  const auto cutRest = [&](const boost::shared_ptr<CEncryptFileInfo>& file, const std::array<uint8_t, 32>& k) {
    EncryptContext context;
    context.folder = Utf8ToWide((dir.path() / "encrypt").string());
    std::memcpy(context.key, k.data(), k.size());
    std::map<int64_t, std::string> bytes;
    for (bool last = false; !last;) {
      bool rebuilt = false;
      EncryptSliceOutcome outcome;
      const auto slice = CreateEncryptedFileSlices(context, file, last, rebuilt, outcome);
      if (!slice) break;
      slice->SetAssigned(true);
      bytes[slice->GetTransferStartOffset()] = ReadFile(WideToUtf8(slice->GetEncryptFilePath()));
    }
    return bytes;
  };

  // The first run: every slice encrypted, each stored as sent.
  const auto first = record(key, iv);
  const std::map<int64_t, std::string> sent = cutRest(first, key);
  ASSERT_EQ(sent.size(), 3u);
  std::string whole;
  for (const auto& [start, bytes] : sent) whole += bytes;
  std::map<int64_t, boost::shared_ptr<CEncryptFileSlice>> rows;
  for (int i = 0; i < first->GetFileSliceCount(); ++i) {
    const auto slice = boost::dynamic_pointer_cast<CEncryptFileSlice>(first->GetFileSliceAt(i));
    rows[slice->GetTransferStartOffset()] = slice;
  }

  const std::string serverRecord = Object("resume-job", R"([
      {"transferStartOffset":0,"totalTransferBytes":1048576,"transferCompleted":true},
      {"transferStartOffset":1048576,"totalTransferBytes":1048576,"transferCompleted":true},
      {"transferStartOffset":2097152,"totalTransferBytes":902864,"transferCompleted":true}])");
  struct Case {
    const char* name;
    std::vector<int64_t> stored;  // the starts that have a stored slice
    bool otherIv, otherKey;
    const char* slices;  // after the restore
    int64_t firstCut;    // where the cutting goes on
  };
  const Case cases[] = {
      {"every slice stored", {0, kMiB, 2 * kMiB}, false, false, "0-2097151:2097152c", 2 * kMiB},
      {"the second slice not stored", {0, 2 * kMiB}, false, false, "0-1048575:1048576c", kMiB},
      {"nothing stored", {}, false, false, "", 0},
      // Nothing would send the bytes before the first kept slice.
      {"the first slice not stored", {kMiB, 2 * kMiB}, false, false, "", 0},
      {"another IV", {0, kMiB, 2 * kMiB}, true, false, "", 0},
      {"another key", {0, kMiB, 2 * kMiB}, false, true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::array<uint8_t, 32> runKey = key;
    std::array<uint8_t, 16> runIv = iv;
    if (c.otherKey) runKey[0] ^= 1;
    if (c.otherIv) runIv[0] ^= 1;
    // What the store gives back: a copy of the slice as it was sent.
    manager->SetSaveFileCallback([&](CTransferManagerBaseThread::FileInfoPtr, uint64_t start) {
      boost::shared_ptr<CFileSlice> none;
      const auto row = rows.find(static_cast<int64_t>(start));
      if (row == rows.end() || std::find(c.stored.begin(), c.stored.end(), row->first) == c.stored.end()) return none;
      auto copy = boost::make_shared<CEncryptFileSlice>();
      copy->SetTransferStartOffset(row->second->GetTransferStartOffset());
      copy->SetTransferEndOffset(row->second->GetTransferEndOffset());
      copy->SetStartOffset(row->second->GetStartOffset());
      copy->SetEndOffset(row->second->GetEndOffset());
      copy->SetBeginning(row->second->GetBeginning());
      copy->SetLast(row->second->GetLast());
      copy->SetTotalTransferBytes(row->second->GetTransferEndOffset() - row->first + 1);
      copy->SetTransferCompleted(true);
      copy->isSealed = true;
      return boost::shared_ptr<CFileSlice>(copy);
    });
    const auto file = record(runKey, runIv);
    EXPECT_EQ(schedule->RestoreResumeInfo(file, serverRecord), c.slices[0] != '\0');
    EXPECT_EQ(Slices(*file), c.slices);
    EXPECT_EQ(manager->GetTransferredBytes(), file->GetTransferBytes());
    const std::map<int64_t, std::string> cut = cutRest(file, runKey);
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(cut.begin()->first, c.firstCut);
    if (c.otherIv || c.otherKey) continue;
    // The slices kept as the server holds them and the slices cut now are
    // the file encrypted in one pass.
    std::string joined;
    for (const auto& [start, bytes] : sent)
      if (start < c.firstCut) joined += bytes;
    for (const auto& [start, bytes] : cut) joined += bytes;
    EXPECT_TRUE(joined == whole);
  }
}

TEST(UploadResumeRecord, EmptyFileAndStrangeValues) {
  UploadResumeIdentity empty{"t", L"e", 0, kMiB};
  auto record = ReadUploadResumeRecord(
      R"({"transferId":"t","fileName":"e","fileSize":0,"fileSliceList":[
          {"transferStartOffset":0,"transferEndOffset":7,"totalTransferBytes":0,"transferCompleted":true}]})",
      empty);
  ASSERT_EQ(record.form, UploadResumeRecord::Form::kObject);
  ASSERT_EQ(record.slices.size(), 1u);
  EXPECT_EQ(record.slices[0].endOffset, 0);
  EXPECT_TRUE(record.slices[0].completed);

  // Values of the wrong kind read as nothing; a root that is neither form
  // is another record.
  UploadResumeIdentity file{"t", L"f", kFileSize, kMiB};
  record = ReadUploadResumeRecord(R"([{"partNum":"x"},{"partNum":1.5},7,null,{"partNum":1,"size":-3}])", file);
  ASSERT_EQ(record.form, UploadResumeRecord::Form::kParts);
  EXPECT_LE(record.slices.size(), 1u);
  for (const auto& slice : record.slices) EXPECT_LE(slice.heldBytes, static_cast<uint64_t>(kMiB));
  EXPECT_EQ(ReadUploadResumeRecord("42", file).form, UploadResumeRecord::Form::kOther);
  EXPECT_EQ(ReadUploadResumeRecord("{\"transferId\":7}", file).form, UploadResumeRecord::Form::kOther);
  EXPECT_EQ(ReadUploadResumeRecord("\"text", file).form, UploadResumeRecord::Form::kBroken);
}

}  // namespace
