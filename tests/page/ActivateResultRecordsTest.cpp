// The JSON an upload job writes of itself: the callback notice body (the
// request's callback body, result word, transferId, files, virtual files
// and custom values) and the per-file result list of the job's close.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "page/upload/ActivateTransferThread.h"
#include "store/TransferInfoDBManager.h"
#include "tests/page/ActivateTestSupport.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferInfo.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

// The unnamed namespace keeps this class apart from the one of the same name in the notices test,
// so both can be linked into one program.
class ProbeThread : public CActivateTransferThread {
 public:
  using CActivateTransferThread::CActivateTransferThread;
  using CActivateTransferThread::fileInfoList;
};

// Accepts any single JSON value, not just an object. Text left over after the value counts as a
// parse error.
bool IsJson(const std::wstring& text) {
  WJsonDocument document;
  document.Parse(text.c_str());
  return !document.HasParseError();
}

class ActivateResultRecordsTest : public ::testing::Test {
 protected:
  ActivateEnvironment env;
};

TEST_F(ActivateResultRecordsTest, NoticeBodyStartsFromTheCallbackBodyWhenItIsAnObject) {
  // The body is taken over only if it parses to an object; an array, a number and broken text are
  // all dropped. Its members come first and are not replaced, so a body with transferId "theirs"
  // yields that member and then a second one with "res". Custom values are written as strings: 5
  // becomes "5", and {"k":[1]} becomes its own JSON text, escaped.
  const struct {
    const char* body;
    const char* custom;  // the request's "custom" member, or none
    const wchar_t* notice;
  } cases[] = {
      {"", nullptr, LR"({"transferResult":"transferStart","transferId":"res"})"},
      {"[1,2]", nullptr, LR"({"transferResult":"transferStart","transferId":"res"})"},
      {"7", nullptr, LR"({"transferResult":"transferStart","transferId":"res"})"},
      {"{broken", nullptr, LR"({"transferResult":"transferStart","transferId":"res"})"},
      {R"({"a":1})", nullptr, LR"({"a":1,"transferResult":"transferStart","transferId":"res"})"},
      {R"({"transferId":"theirs"})", nullptr,
       LR"({"transferId":"theirs","transferResult":"transferStart","transferId":"res"})"},
      {"", R"({"n":5})", LR"({"transferResult":"transferStart","transferId":"res","custom":{"n":"5"}})"},
      {"", R"({"s":"x","o":{"k":[1]}})",
       LR"({"transferResult":"transferStart","transferId":"res","custom":{"s":"x","o":"{\"k\":[1]}"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " / " + (c.custom ? c.custom : "-"));
    const auto info = UploadRequest("res", "http://127.0.0.1:9/up", "[]", 262144,
                                    c.custom ? std::string(R"(,"custom":)") + c.custom : std::string());
    ASSERT_TRUE(info);
    // The body is set on the parsed request directly, while the custom values pass through
    // ParseRequest as part of the request text.
    info->callbackRequestBody = Utf8ToWide(c.body);
    ProbeThread thread(info);
    // With false as the last argument the notice has no files member at all; with true, as in the
    // next test, an empty list is still written as "files":[].
    const std::wstring notice = thread.MakeTransferResult(L"transferStart", thread.fileInfoList, false);
    EXPECT_EQ(notice, c.notice);
    EXPECT_TRUE(IsJson(notice));
  }
}

TEST_F(ActivateResultRecordsTest, FilesAndVirtualFilesOfTheJob) {
  const fs::path a = env.root.path() / "a.txt";
  const fs::path b = env.root.path() / "b.txt";
  WriteFile(a, "aaaa");
  WriteFile(b, "bb");
  // The two entries take different forms: the first is an object with its own rowID and postData,
  // the second a bare path. Only the first can therefore show a "p" value later.
  const auto info = UploadRequest(
      "files", "http://127.0.0.1:9/up",
      "[{\"filePath\":" + JsonQuote(a.string()) + R"(,"rowID":"r-a","postData":{"p":"1"}},)" + JsonQuote(b.string()) +
          "]",
      262144, R"(,"postData":{"job":"j"})");
  ASSERT_TRUE(info);
  ProbeThread thread(info);
  thread.MakePropertyData();
  // The request already names two files, but the job's list stays empty until ParseFileList has
  // run.
  EXPECT_EQ(thread.MakeFileResult(), L"[]");
  {
    const std::wstring empty = thread.MakeTransferResult(L"transferCompleted", thread.fileInfoList, true);
    EXPECT_EQ(empty, LR"({"transferResult":"transferCompleted","transferId":"files","files":[]})");
  }
  ASSERT_TRUE(thread.ParseFileList(info->GetFilesJson(), true));
  ASSERT_TRUE(env.store->OpenVirtualFileInfoDB("files", true));
  ASSERT_TRUE(env.store->UpsertVirtualFileInfo("files", "v-1", "r-v", "box", L"/src/v.txt", L"v.txt", 9, false, L""));

  const std::wstring completed = thread.MakeTransferResult(L"transferCompleted", thread.fileInfoList, true);
  ASSERT_TRUE(IsJson(completed)) << WideToUtf8(completed);
  WJsonDocument document;
  document.Parse(completed.c_str());
  const WJsonValue& files = WJsonMember(document, L"files");
  ASSERT_TRUE(files.IsArray());
  // Two parsed files plus one virtual file, in that order, so index 2 is the virtual one.
  ASSERT_EQ(files.Size(), 3u);
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[0], L"rowID"), ""), "r-a");
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[0], L"clientFilePath"), ""), a.string());
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[0], L"clientFileName"), ""), "a.txt");
  // The result word does not change the files' own states: nothing was uploaded, so they still
  // wait in a notice that says completed.
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[0], L"fileState"), ""), "wait");
  EXPECT_EQ(WJsonValueToInt64(WJsonMember(files[0], L"fileSize"), -1), 4);
  EXPECT_TRUE(WJsonMember(files[0], L"encryptFileSize").IsNull());
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[1], L"clientFileName"), ""), "b.txt");
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[2], L"fileId"), ""), "v-1");
  EXPECT_EQ(WJsonValueToString(WJsonMember(files[2], L"fileState"), ""), "complete");
  EXPECT_TRUE(WJsonValueToBool(WJsonMember(files[2], L"isVirtualFile"), false));

  // A cancel or error notice never lists the virtual files.
  for (const wchar_t* word : {L"transferCancel", L"transferError"}) {
    WJsonDocument other;
    // Parse copies the strings into the document, so the temporary text may end with this
    // statement. The virtual file's store is still open here, so the count of 2 comes from the
    // result word and not from a missing store.
    other.Parse(thread.MakeTransferResult(word, thread.fileInfoList, true).c_str());
    EXPECT_EQ(WJsonMember(other, L"files").Size(), 2u);
  }

  WJsonDocument list;
  const std::wstring result = thread.MakeFileResult();
  list.Parse(result.c_str());
  ASSERT_TRUE(list.IsArray()) << WideToUtf8(result);
  // The per-file list leaves out the virtual file, and the postData of the job and of the file are
  // merged into each entry as plain members instead of a nested object.
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(WJsonValueToString(WJsonMember(list[0], L"fullPath"), ""), a.string());
  EXPECT_EQ(WJsonValueToString(WJsonMember(list[0], L"fileState"), ""), "wait");
  // The default is true, so a missing isFolder member would fail the check.
  EXPECT_FALSE(WJsonValueToBool(WJsonMember(list[0], L"isFolder"), true));
  EXPECT_EQ(WJsonValueToString(WJsonMember(list[0], L"job"), ""), "j") << "the options' postData";
  EXPECT_EQ(WJsonValueToString(WJsonMember(list[0], L"p"), ""), "1") << "the file's postData";
  EXPECT_TRUE(WJsonMember(list[1], L"p").IsNull());
  EXPECT_TRUE(WJsonMember(list[0], L"errorCode").IsNull());
  env.store->RemoveVirtualFileInfoDB("files");
}

}  // namespace
