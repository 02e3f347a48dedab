// A page's "files" entries taken into a page upload's job, one case per way
// an entry can go: straight into the list, into the file-info thread's
// addition queue (and the document server's second queue), by size only for
// a virtual transfer, skipped without an upload address, or not at all once
// the list passed its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "page/upload/WebpageUploadTransferThread.h"
#include "tests/page/ActivateTestSupport.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/WebpageTransferInfo.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

// What one addition queue held: the paths of its records, in order, with
// "<end>" for the end-of-list marker.
std::vector<std::string> Drain(const boost::shared_ptr<CAdditionFileInfoQueue>& queue) {
  std::vector<std::string> records;
  if (!queue) return records;
  while (queue->GetCount() > 0) {
    const auto record = queue->Pop();
    records.push_back(record->isEndOfList ? "<end>" : WideToUtf8(record->path));
  }
  return records;
}

std::string Entry(const fs::path& path, const std::string& extra = "") {
  return R"({"filePath":)" + JsonQuote(path.string()) + extra + "}";
}

class WebpageUploadListTest : public ::testing::Test {
 protected:
  WebpageUploadListTest() {
    folder = env.root.path() / "chosen";
    fs::create_directories(folder / "inner");
    WriteFile(folder / "inner" / "deep.txt", "deep");
    one = env.root.path() / "one.txt";
    two = env.root.path() / "two.txt";
    WriteFile(one, "one");
    WriteFile(two, "two!");
  }

  // The thread of a page request as the activation manager makes it, its
  // options made as Start makes them; the request's files are listed.
  boost::shared_ptr<CWebpageUploadTransferThread> Listed(const std::string& files, const std::string& extra,
                                                         int maxFileCount = 0) {
    auto info = boost::make_shared<CWebpageTransferInfo>("page-list");
    info->requestParams = Utf8ToWide(R"({"transferServer":"http://127.0.0.1:9/transfer","files":)" + files +
                                     R"(,"domain":"pages.example.test")" + extra + "}");
    info->userName = L"page-user";
    info->requester = velo::platform::FileAccount::Service();
    EXPECT_TRUE(info->ParseWebpageRequest());
    auto thread = boost::make_shared<CWebpageUploadTransferThread>(info);
    thread->MakePropertyData();
    if (maxFileCount > 0) thread->GetPropertyData()->maxFileCount = maxFileCount;
    EXPECT_TRUE(thread->ParseFileList(info->GetFilesJson(), info->lastFiles));
    return thread;
  }

  static std::vector<std::string> ListedPaths(const CWebpageUploadTransferThread& thread) {
    std::vector<std::string> paths;
    const auto list = thread.GetFileInfoList();
    for (const auto& file : list->GetFileInfoRange(0, static_cast<int>(list->GetFileInfoCount())))
      if (file) paths.push_back(WideToUtf8(file->GetFilePath()));
    return paths;
  }

  ActivateEnvironment env;
  fs::path folder, one, two;
};

TEST_F(WebpageUploadListTest, EachEntryGoesWhereItsKindAndTheRequestSendIt) {
  const std::string three = "[" + Entry(folder) + "," + Entry(one) + "," + Entry(two) + "]";
  const struct {
    const char* name;
    std::string files;
    std::string extra;
    std::vector<std::string> listed;
    std::vector<std::string> queued;
    std::vector<std::string> karmoQueued;  // empty: no second queue
    int listedFileCount;
  } cases[] = {
      {"a folder and two files", three, "", {one.string(), two.string()}, {folder.string(), "<end>"}, {}, 3},
      {"the batches still to come", three, R"(,"lastFiles":false)", {one.string(), two.string()}, {folder.string()},
       {}, 3},
      {"a mass transfer", three, R"(,"massFileTransfer":true)", {}, {folder.string(), one.string(), two.string(), "<end>"},
       {}, 3},
      {"the document server", three, R"(,"karmoECM":true)", {one.string(), two.string()}, {folder.string(), "<end>"},
       {folder.string(), "<end>"}, 3},
      {"an entry without upload address", "[" + Entry(one, R"(,"uploadUrl":"")") + "," + Entry(two) + "]", "",
       {two.string()}, {"<end>"}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto thread = Listed(c.files, c.extra);
    EXPECT_EQ(ListedPaths(*thread), c.listed);
    EXPECT_EQ(Drain(thread->GetAdditionQueue()), c.queued);
    if (c.karmoQueued.empty())
      EXPECT_FALSE(thread->GetKarmoAdditionQueue());
    else
      EXPECT_EQ(Drain(thread->GetKarmoAdditionQueue()), c.karmoQueued);
    EXPECT_EQ(thread->GetListedFileCount(), c.listedFileCount);
  }
}

TEST_F(WebpageUploadListTest, AVirtualTransferListsEntriesBySizeWithoutLookingAtTheDisk) {
  const fs::path missing = env.root.path() / "not-here" / "never.bin";
  const auto thread = Listed("[" + Entry(missing, R"(,"fileSize":12345)") + "," + Entry(folder, R"(,"fileSize":7)") + "]",
                             R"(,"virtualTransfer":true)");
  const auto list = thread->GetFileInfoList();
  ASSERT_EQ(list->GetFileInfoCount(), 2u);
  const auto files = list->GetFileInfoRange(0, 2);
  const int64_t sizes[] = {12345, 7};
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE(files[i]);
    // Named by a new UUID: 36 characters with the four hyphens.
    const std::string name = WideToUtf8(files[i]->GetFileName());
    EXPECT_EQ(name.size(), 36u) << name;
    EXPECT_EQ(std::count(name.begin(), name.end(), '-'), 4) << name;
    EXPECT_EQ(files[i]->GetFilePath(), files[i]->GetFileName());
    EXPECT_EQ(files[i]->GetFileSize(), sizes[i]);
  }
  // Even the folder is no addition record: only the end marker is queued.
  EXPECT_EQ(Drain(thread->GetAdditionQueue()), std::vector<std::string>{"<end>"});
  EXPECT_EQ(thread->GetListedFileCount(), 2);
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST_F(WebpageUploadListTest, AListOverItsFileCountLimitStopsTheWalk) {
  const fs::path three = env.root.path() / "three.txt";
  WriteFile(three, "three");
  const auto thread = Listed("[" + Entry(one) + "," + Entry(two) + "," + Entry(three) + "]", "", 1);
  EXPECT_TRUE(thread->GetFileInfoList()->isLimitExceeded);
  EXPECT_EQ(ListedPaths(*thread), std::vector<std::string>{one.string()});
  // The entry after the one that went over is not looked at.
  EXPECT_LT(thread->GetListedFileCount(), 3);
  EXPECT_EQ(Drain(thread->GetAdditionQueue()), std::vector<std::string>{"<end>"});
}

TEST_F(WebpageUploadListTest, ATextElementIsTakenAsItsPathAndOtherNonObjectsAreSkipped) {
  const auto thread = Listed("[" + JsonQuote(one.string()) + ",42,null," + Entry(two) + "]", "");
  EXPECT_EQ(ListedPaths(*thread), (std::vector<std::string>{one.string(), two.string()}));
  EXPECT_EQ(thread->GetListedFileCount(), 2);
}

}  // namespace
