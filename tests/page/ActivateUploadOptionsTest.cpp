// What the command upload thread builds before its job starts: the job's
// options from the request and the configuration, and the plain file list
// with its base folder and end marker.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/PathHelper.h"
#include "common/PropertyDataBase.h"
#include "page/upload/ActivateTransferThread.h"
#include "tests/page/ActivateTestSupport.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

// The thread with what it built in view.
class ProbeThread : public CActivateTransferThread {
 public:
  using CActivateTransferThread::CActivateTransferThread;
  using CActivateTransferThread::additionQueue;
  using CActivateTransferThread::baseFolder;
  using CActivateTransferThread::fileInfoList;
};

std::wstring Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  wchar_t text[16];
  std::swprintf(text, 16, L"%d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return text;
}

class ActivateUploadOptionsTest : public ::testing::Test {
 protected:
  ActivateEnvironment env;
};

TEST_F(ActivateUploadOptionsTest, OptionsComeFromTheRequestAndTheConfiguration) {
  const auto info = UploadRequest(
      "options", "http://127.0.0.1:9/up", "[]", 1048576,
      R"(,"isSliceTransfer":true,"monitorServer":"http://127.0.0.1:9/mft","UserPart":"part-7",)"
      R"("customHeader":{"X-One":"1","X-Two":2},"postData":{"field":"value"},"custom":{"note":"kept"},)"
      R"("whiteList":["a.example","",7,"b.example"],"limitRate":64,"retryCount":4,"retryDelay":9)");
  ASSERT_TRUE(info);
  ProbeThread thread(info);
  thread.MakePropertyData();
  const auto options = thread.GetPropertyData();
  EXPECT_EQ(options->transferId, "options");
  EXPECT_EQ(options->uss, 1048576);
  EXPECT_EQ(options->usc, 2);
  EXPECT_EQ(options->agentVersion, L"2.4.5.550");
  EXPECT_FALSE(options->nonSliceTransfer);
  EXPECT_EQ(options->verifyKey, kVerifyKey);
  EXPECT_EQ(options->MFTServerURL, L"http://127.0.0.1:9/mft");
  EXPECT_EQ(options->GetTransferServer(), L"http://127.0.0.1:9/up");
  EXPECT_EQ(options->GetResumeInfoPath(), Utf8ToWide(env.data.string()));
  EXPECT_EQ(options->GetParamValue(L"UserPart"), L"part-7");
  EXPECT_EQ(options->GetParamValue(L"note"), L"kept");
  EXPECT_EQ(options->GetPostDataMap().at(L"field"), L"value");
  EXPECT_EQ(options->GetCustomHeaderMap().at("X-One"), "1");
  EXPECT_EQ(options->GetCustomHeaderMap().at("X-Two"), "2");
  EXPECT_EQ(options->whiteList, (std::set<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(options->limitRate, 64);
  EXPECT_EQ(options->retryTransferCount, 4);
  EXPECT_EQ(options->retryTransferDelay, 9);

  // A request that is not sliced asks for the verify key.
  const auto unsliced = UploadRequest("unsliced", "http://127.0.0.1:9/up", "[]");
  ASSERT_TRUE(unsliced);
  ProbeThread other(unsliced);
  other.MakePropertyData();
  EXPECT_TRUE(other.GetPropertyData()->nonSliceTransfer);
}

TEST_F(ActivateUploadOptionsTest, TheDateSubFolderIsFixedOnceAcrossRuns) {
  const auto info = UploadRequest("dated", "http://127.0.0.1:9/up", "[]", 262144,
                                  R"(,"savepath":"/save","target-submode":"datefolder")");
  ASSERT_TRUE(info);
  ProbeThread thread(info);
  const std::wstring expected = JoinPathW(L"/save", Today());
  // Every run builds the options again (a resume does): the sub-folder is
  // joined to the saved path once, not once per run.
  for (int run = 0; run < 3; ++run) {
    thread.ResetTransfer();
    EXPECT_EQ(thread.GetPropertyData()->GetSubDir(), expected) << run;
  }
  EXPECT_EQ(info->savePath, L"/save");
  EXPECT_EQ(info->dataSubDir, Today());
}

// The plain list: where the base folder ends up, and what goes through the
// addition queue (walked folders and the end marker) rather than straight
// into the list.
struct ListCase {
  const char* name;
  std::vector<std::string> entries;  // relative to the root; "/" ends a folder
  std::string baseFolder;            // relative to the root
  int listed;                        // records straight in the list
  int queued;                        // records in the queue, end marker included
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class PlainList : public ::testing::TestWithParam<ListCase> {
 protected:
  ActivateEnvironment env;
};

TEST_P(PlainList, BaseFolderAndRecords) {
  const ListCase& c = GetParam();
  const fs::path top = env.root.path() / "src";
  fs::create_directories(top / "a" / "sub");
  fs::create_directories(top / "b");
  WriteFile(top / "a" / "sub" / "in.txt", "in");
  WriteFile(top / "a" / "y.txt", "yy");
  WriteFile(top / "b" / "z.txt", "zzz");
  fs::create_directories(top / "empty");
  std::string files = "[";
  for (const auto& entry : c.entries) {
    const bool folder = entry.back() == '/';
    const std::string path = (top / entry.substr(0, folder ? entry.size() - 1 : entry.size())).string();
    files += std::string(files.size() > 1 ? "," : "") + JsonQuote(path);
  }
  files += "]";
  const auto info = UploadRequest(c.name, "http://127.0.0.1:9/up", files);
  ASSERT_TRUE(info);
  ProbeThread thread(info);
  thread.MakePropertyData();
  ASSERT_TRUE(thread.ParseFileList(info->GetFilesJson(), true));
  std::wstring expected = Utf8ToWide((top / c.baseFolder).string());
  if (!c.baseFolder.empty() && c.baseFolder.back() == '/') expected = Utf8ToWide(top.string() + "/" + c.baseFolder);
  if (c.baseFolder.empty()) expected = Utf8ToWide(top.string() + "/");
  EXPECT_EQ(thread.baseFolder, expected);
  EXPECT_EQ(static_cast<int>(thread.fileInfoList->GetFileInfoCount()), c.listed);
  EXPECT_EQ(thread.additionQueue->GetCount(), c.queued);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainList,
    ::testing::Values(ListCase{"OneFolder", {"a/"}, "a", 0, 2},
                      ListCase{"OneFile", {"a/y.txt"}, "a/", 1, 1},
                      ListCase{"FolderThenShallowerFile", {"a/sub/", "b/z.txt"}, "b/", 1, 2},
                      ListCase{"FileThenDeeperFolder", {"a/y.txt", "a/sub/"}, "a/", 1, 2},
                      ListCase{"TwoFoldersSideBySide", {"a/sub/", "b/"}, "", 0, 3},
                      ListCase{"EmptyFolderIsListedDirectly", {"empty/"}, "", 1, 1}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST_F(ActivateUploadOptionsTest, WithoutFinishNoEndMarkerIsQueued) {
  const fs::path file = env.root.path() / "one.txt";
  WriteFile(file, "1");
  const auto info = UploadRequest("unfinished", "http://127.0.0.1:9/up", FilesOf(file));
  ASSERT_TRUE(info);
  ProbeThread thread(info);
  thread.MakePropertyData();
  ASSERT_TRUE(thread.ParseFileList(info->GetFilesJson(), false));
  EXPECT_EQ(thread.fileInfoList->GetFileInfoCount(), 1u);
  EXPECT_EQ(thread.additionQueue->GetCount(), 0);
}

}  // namespace
