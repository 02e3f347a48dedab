// Addition records: constructors, texts, form-field maps and the folder
// callback.
#include "transfer/model/AdditionFileInfo.h"

#include <string>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

namespace {

TEST(AdditionFileInfoTest, DefaultRecordIsEmpty) {
  CAdditionUploadFileInfo record;
  EXPECT_EQ(record.url, L"");
  EXPECT_EQ(record.GetText1(), L"");
  EXPECT_EQ(record.fileType, 0);
  EXPECT_FALSE(record.usePresignedUrl);
  EXPECT_FALSE(record.isEndOfList);
  EXPECT_FALSE(record.folderCallback);
  EXPECT_EQ(record.fileKey, (std::array<uint8_t, 32>{}));
  EXPECT_EQ(record.fileIv, (std::array<uint8_t, 16>{}));
  EXPECT_TRUE(record.entries.empty());
  EXPECT_TRUE(record.GetPostData().empty());
}

TEST(AdditionFileInfoTest, ConstructorsSetTheirValues) {
  CAdditionUploadFileInfo upload(L"https://up/attach", L"/home/u/docs", 1, true, false, "row-1", "box-1");
  EXPECT_EQ(upload.url, L"https://up/attach");
  EXPECT_EQ(upload.GetText1(), L"/home/u/docs");
  EXPECT_EQ(upload.fileType, 1);
  EXPECT_TRUE(upload.useParentOfBase);
  EXPECT_FALSE(upload.usePresignedUrl);
  EXPECT_EQ(upload.rowId, "row-1");
  EXPECT_EQ(upload.controlId, "box-1");
  EXPECT_TRUE(upload.entries.empty());
  // Texts 2 and 3 are not constructor arguments; they arrive through their setters.
  upload.SetText2(L"/home/u");
  upload.SetText3(L"root");
  EXPECT_EQ(upload.GetText2(), L"/home/u");
  EXPECT_EQ(upload.GetText3(), L"root");

  CAdditionDownloadFileInfo download(L"https://down/f", L"/dl", 2, true, L"report.pdf", 4096, L"host",
                                     L"id", L"group", L"35.6", L"139.7");
  EXPECT_EQ(download.fileType, 2);
  EXPECT_TRUE(download.usePresignedUrl);
  EXPECT_EQ(download.GetEntryText(), L"report.pdf");
  EXPECT_EQ(download.fileSize, 4096);
  // The last five constructor arguments land in texts 5 to 9 in that order. Each has a different
  // value, so two swapped ones would fail the comparison.
  const std::vector<std::wstring> server = {download.GetText5(), download.GetText6(), download.GetText7(),
                                            download.GetText8(), download.GetText9()};
  EXPECT_EQ(server, (std::vector<std::wstring>{L"host", L"id", L"group", L"35.6", L"139.7"}));
  // The constructor takes no argument for these four flags, so they must start out false.
  EXPECT_FALSE(download.isFolder || download.isTempFileSize || download.isVirtual || download.isCompress);

  // The first eleven arguments are those of the plain download record, in the same order; the page
  // address, the user and the origin flag follow. Checking text 9 shows that the shared ones did
  // not shift.
  CAdditionKarmoECMDownloadFileInfo ecm(L"https://ecm/list", L"/dl", 0, false, L"Folder", 0, L"h", L"i",
                                        L"g", L"la", L"lo", L"https://ecm/page", L"alice", true);
  EXPECT_EQ(ecm.GetEcmText(), L"https://ecm/page");
  EXPECT_EQ(ecm.ecmUser, L"alice");
  EXPECT_TRUE(ecm.isOrigin);
  EXPECT_EQ(ecm.GetEntryText(), L"Folder");
  EXPECT_EQ(ecm.GetText9(), L"lo");
}

// Each member of a top-level object becomes one text field: a string loses its quotes, 12 becomes
// "12", a nested object is written back as compact JSON, and null keeps its key with an empty
// text. An array, a bare string, a number or null at the top level parses without error but adds
// no field.
TEST(AdditionFileInfoTest, FormFieldsComeOnlyFromObjects) {
  struct Case {
    const wchar_t* json;
    CAdditionFileInfo::FieldMap expected;
  } cases[] = {
      {L"{\"a\":\"x\",\"n\":12,\"b\":true,\"o\":{\"k\":1},\"z\":null}",
       {{L"a", L"x"}, {L"n", L"12"}, {L"b", L"true"}, {L"o", L"{\"k\":1}"}, {L"z", L""}}},
      {L"{}", {}},
      {L"[\"a\",\"b\"]", {}},
      {L"\"text\"", {}},
      {L"42", {}},
      {L"null", {}},
  };
  for (const Case& c : cases) {
    WJsonDocument document;
    document.Parse(c.json);
    ASSERT_FALSE(document.HasParseError()) << c.json;
    // Each case needs a new record, because the setters add to the map and fields from an earlier
    // case would remain.
    CAdditionFileInfo record;
    record.SetPostData(document);
    // The same document goes to both setters, so this also shows that SetPostData leaves it intact
    // for the next reader.
    record.SetMrtInfo(document);
    EXPECT_EQ(record.GetPostData(), c.expected) << c.json;
    EXPECT_EQ(record.GetMrtInfo(), c.expected) << c.json;
  }
}

TEST(AdditionFileInfoTest, FormFieldsAddToTheMap) {
  CAdditionFileInfo record;
  WJsonDocument first, second;
  first.Parse(L"{\"a\":\"1\",\"b\":\"2\"}");
  second.Parse(L"{\"b\":\"3\"}");
  record.SetPostData(first);
  record.SetPostData(second);
  // The second call replaces "b" and leaves "a" from the first call alone.
  EXPECT_EQ(record.GetPostData(), (CAdditionFileInfo::FieldMap{{L"a", L"1"}, {L"b", L"3"}}));
  EXPECT_TRUE(record.GetMrtInfo().empty());
}

// False is also the answer a callback gives for a file it keeps, so the unchanged output text is
// what shows that nothing ran.
TEST(AdditionFileInfoTest, FolderCallbackWithoutACallbackAnswersFalse) {
  CAdditionUploadFileInfo record;
  std::wstring output = L"untouched";
  EXPECT_FALSE(record.CallFolderCallback(L"u", L"/p", L"p", L"", 10, 20, 1, output));
  EXPECT_FALSE(record.CallFileCheck(L"u", L"/p", L"p", L"", 10, 20, 1, output));
  EXPECT_EQ(output, L"untouched");
}

// A page thread's file check: leaves out ".tmp" entries and hands back a
// digest text for the rest.
class PageThread {
 public:
  bool CheckModifiedFile(const std::wstring& url, const std::wstring& path, const std::wstring& name,
                         const std::wstring& folder, uint64_t size, int64_t time, int flag,
                         std::wstring& output) {
    // The seven inputs are joined in parameter order, so one string comparison catches a lost,
    // swapped or truncated argument.
    seen.push_back(url + L"|" + path + L"|" + name + L"|" + folder + L"|" + std::to_wstring(size) + L"|" +
                   std::to_wstring(time) + L"|" + std::to_wstring(flag));
    // The length test has to come first: for a name shorter than four characters, size() - 4 would
    // wrap around and compare would throw std::out_of_range. A name that is exactly ".tmp" matches
    // too.
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, L".tmp") == 0) return true;
    // The output is written on the false path alone; an entry left out keeps whatever text the
    // caller passed in.
    output = L"sha:" + name;
    return false;
  }
  std::vector<std::wstring> seen;
};

TEST(AdditionFileInfoTest, FolderCallbackPassesEveryValueAndItsAnswer) {
  using namespace boost::placeholders;
  PageThread page;
  auto record = boost::make_shared<CAdditionUploadFileInfo>(L"u", L"/data", 0, false, false, "", "");
  // The bound callback holds a plain pointer to page, so page must outlive the record; it is
  // declared first and therefore destroyed last.
  record->SetFolderCallback(boost::bind(&PageThread::CheckModifiedFile, &page, _1, _2, _3, _4, _5, _6, _7, _8));

  std::wstring output;
  EXPECT_FALSE(record->CallFolderCallback(L"u", L"/data/a.txt", L"a.txt", L"data", 4096, 1700000000, 0, output));
  EXPECT_EQ(output, L"sha:a.txt");
  // Without this, "sha:a.txt" would survive the next call, which returns true without touching the
  // output.
  output.clear();
  // 1ULL << 40 is 1099511627776, too large for 32 bits, and -1 is a negative time, so a narrowed
  // size or an unsigned time would show up in the recorded text.
  EXPECT_TRUE(record->CallFolderCallback(L"u", L"/data/b.tmp", L"b.tmp", L"data", 1ULL << 40, -1, 1, output));
  EXPECT_EQ(output, L"");
  EXPECT_EQ(page.seen, (std::vector<std::wstring>{L"u|/data/a.txt|a.txt|data|4096|1700000000|0",
                                                  L"u|/data/b.tmp|b.tmp|data|1099511627776|-1|1"}));

  // The other name of the same callback.
  CAdditionUploadFileInfo other;
  // A callback set through SetFolderCallback can be read from folderCallback and handed to another
  // record; the copy still points at the same page.
  other.SetFileCheckCallback(record->folderCallback);
  // The ".tmp" name makes the callback answer true, which a record without a callback never does
  // here, so the result proves the call went through.
  EXPECT_TRUE(other.CallFileCheck(L"u", L"/x.tmp", L"x.tmp", L"", 0, 0, 0, output));
}

}  // namespace
