// The server's resume record applied to a file: the slices it holds are
// restored with their counts, the rest is cut as usual, and records that
// do not apply (or do not parse) change nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/transfer/upload/UploadJobHarness.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/UploadFileInfo.h"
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

  static std::wstring Object(const std::string& transferId, const std::string& sliceList) {
    std::string text = "{\"transferId\":\"" + transferId + "\",\"fileName\":\"report.bin\",\"fileSize\":3000000";
    if (!sliceList.empty()) text += ",\"fileSliceList\":" + sliceList;
    return Utf8ToWide(text + "}");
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
      // partNum 0, a size past the slice and a repeated part change nothing.
      {"odd entries", R"([{"partNum":0,"size":1048576},{"partNum":1,"eTag":"e1","size":1048576},
                          {"partNum":2,"eTag":"e2","size":99999999},{"partNum":2,"size":5},{"partNum":-4}])",
       "0-1048575:1048576c 1048576-2097151:1048576c", 2097152},
      // The last part ends at the file's last byte and is whole at its size;
      // a part past the end is dropped.
      {"last and past the end", R"([{"partNum":3,"size":902848},{"partNum":4,"size":1048576},{"partNum":2147483647}])",
       "2097152-2999999:902848c", 902848},
      // A part the server holds only some of is sent again, counted as nothing.
      {"incomplete part", R"([{"partNum":1,"size":4096}])", "0-1048575:0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const auto file = File();
    ASSERT_TRUE(schedule->RestoreResumeInfo(file, Utf8ToWide(c.parts)));
    EXPECT_EQ(Slices(*file), c.slices);
    EXPECT_EQ(file->GetTransferBytes(), c.bytes);
    EXPECT_EQ(manager->GetTransferredBytes(), c.bytes);
    EXPECT_EQ(manager->GetProgress().GetCompletedBytes(), c.bytes);
  }

  // The two restored slices are skipped: the cutting goes on behind them.
  SetUp();
  const auto file = File();
  ASSERT_TRUE(schedule->RestoreResumeInfo(file, Utf8ToWide(cases[0].parts)));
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
  const std::wstring text = Object("resume-job", R"([
      {"transferStartOffset":0,"transferEndOffset":1048575,"totalTransferBytes":1048576,"transferCompleted":true},
      {"transferStartOffset":1048576,"transferEndOffset":2097151,"totalTransferBytes":4096,"transferCompleted":false},
      {"transferStartOffset":1000,"totalTransferBytes":1048576,"transferCompleted":true},
      {"transferStartOffset":2097152,"totalTransferBytes":100,"transferCompleted":true},
      {"transferStartOffset":3000000,"totalTransferBytes":1,"transferCompleted":true}])");
  ASSERT_TRUE(schedule->RestoreResumeInfo(file, text));
  // The overlapping slice at 1000 and the one past the end are dropped; a
  // slice marked complete that holds less than its length is not complete.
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

TEST_F(UploadResumeTest, RecordsThatDoNotApply) {
  // Another transfer, another size, no slice list, a new upload, bad text.
  auto file = File();
  file->AddTransferBytes(500);
  manager->AddTransferredBytes(500);
  EXPECT_FALSE(schedule->RestoreResumeInfo(file, Object("other-job", "[]")));
  EXPECT_FALSE(schedule->RestoreResumeInfo(
      file, LR"({"transferId":"resume-job","fileName":"report.bin","fileSize":3000001,"fileSliceList":[]})"));
  EXPECT_FALSE(schedule->RestoreResumeInfo(file, L"{\"partNum\":"));
  EXPECT_FALSE(schedule->RestoreResumeInfo(file, std::wstring(100000, L'[') + std::wstring(100000, L']')));
  EXPECT_FALSE(schedule->RestoreResumeInfo(file, L""));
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
  ASSERT_TRUE(schedule->RestoreResumeInfo(file, LR"([{"partNum":1,"size":1048576}])"));
  file->SetNeedNewTransfer(true);
  EXPECT_FALSE(schedule->RestoreResumeInfo(file, LR"([{"partNum":2,"size":1048576}])"));
  EXPECT_EQ(file->GetFileSliceCount(), 0);
  EXPECT_EQ(manager->GetTransferredBytes(), 500u);

  // An encrypted file cannot continue the server's chain: sent whole again.
  const auto encrypted = File(1);
  EXPECT_FALSE(schedule->RestoreResumeInfo(encrypted, LR"([{"partNum":1,"size":1048576}])"));
  EXPECT_EQ(encrypted->GetFileSliceCount(), 0);
}

TEST(UploadResumeRecord, EmptyFileAndStrangeValues) {
  UploadResumeIdentity empty{"t", L"e", 0, kMiB};
  auto record = ReadUploadResumeRecord(
      LR"({"transferId":"t","fileName":"e","fileSize":0,"fileSliceList":[
          {"transferStartOffset":0,"transferEndOffset":7,"totalTransferBytes":0,"transferCompleted":true}]})",
      empty);
  ASSERT_EQ(record.form, UploadResumeRecord::Form::kObject);
  ASSERT_EQ(record.slices.size(), 1u);
  EXPECT_EQ(record.slices[0].endOffset, 0);
  EXPECT_TRUE(record.slices[0].completed);

  // Values of the wrong kind read as nothing; a root that is neither form
  // is another record.
  UploadResumeIdentity file{"t", L"f", kFileSize, kMiB};
  record = ReadUploadResumeRecord(LR"([{"partNum":"x"},{"partNum":1.5},7,null,{"partNum":1,"size":-3}])", file);
  ASSERT_EQ(record.form, UploadResumeRecord::Form::kParts);
  EXPECT_LE(record.slices.size(), 1u);
  for (const auto& slice : record.slices) EXPECT_LE(slice.heldBytes, static_cast<uint64_t>(kMiB));
  EXPECT_EQ(ReadUploadResumeRecord(L"42", file).form, UploadResumeRecord::Form::kOther);
  EXPECT_EQ(ReadUploadResumeRecord(L"{\"transferId\":7}", file).form, UploadResumeRecord::Form::kOther);
  EXPECT_EQ(ReadUploadResumeRecord(L"\"text", file).form, UploadResumeRecord::Form::kBroken);
}

}  // namespace
