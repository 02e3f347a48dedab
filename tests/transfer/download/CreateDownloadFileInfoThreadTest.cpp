// The download file-list thread against the fake transfer server: listings
// in pages, hostile names, answers that are not listings, and the end of the
// job's file list.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/ErrorTexts.h"
#include "common/StringConvert.h"
#include "tests/transfer/download/DownloadJobTest.h"
#include "transfer/download/CreateDownloadFileInfoThread.h"
#include "transfer/download/DownloadListing.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/DownloadFileInfo.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

// Runs the download file-list thread over a queue of additions and checks the records, requests
// and job log that result. A test calls Start, which sets up the job and the served files, then
// pushes additions, and only then runs the thread, because an empty queue completes the list at
// once. Virtual additions are fetched page by page as listings, while plain ones become a record
// directly. The thread is joined before fileList and the log are examined. The last test needs no
// job and calls the page parser on its own.
std::vector<boost::shared_ptr<CDownloadFileInfo>> Records(const CFileInfoList& list) {
  std::vector<boost::shared_ptr<CDownloadFileInfo>> out;
  // The cast gives a null pointer for a record of another type, so the result keeps one slot per
  // list entry.
  for (const auto& file : list.GetFileInfoRange(0, static_cast<int>(list.GetListCount())))
    out.push_back(boost::dynamic_pointer_cast<CDownloadFileInfo>(file));
  return out;
}

class CreateDownloadFileInfoThreadTest : public DownloadJobTest {
 protected:
  // StartJob has to come first, since the files are written below the peer's root. Their sizes
  // matter later: a.bin is 300 bytes and b.txt is 6.
  void Start(velo::testkit::FakeTransferServerOptions serverOptions = {}) {
    StartJob("listing", std::move(serverOptions));
    fs::create_directories(peer->root() / "serve" / "docs");
    WriteFile(peer->root() / "serve" / "docs" / "a.bin", std::string(300, 'a'));
    WriteFile(peer->root() / "serve" / "docs" / "b.txt", "hello\n");
    WriteFile(peer->root() / "serve" / "docs" / "c d.txt", "spaced\n");
  }

  // Queues nothing itself; the caller pushes the result. isVirtual marks the URL as a listing to
  // be fetched rather than a file to download, and subFolder becomes the folder below downloads in
  // which the listed files are placed.
  boost::shared_ptr<CAdditionDownloadFileInfo> Listing(const std::string& path, const std::wstring& subFolder) {
    auto record = boost::make_shared<CAdditionDownloadFileInfo>();
    record->url = Utf8ToWide(peer->server->baseUrl() + path);
    record->path = downloads.wstring();
    record->rootFolderName = subFolder;
    record->printFileName = L"listing";
    record->isVirtual = true;
    return record;
  }

  // Runs the thread over what is queued until the file list is complete.
  void RunThread() {
    // Push the additions before this call. A failed ASSERT in here ends only this helper, not the
    // test that called it, so the test's own checks still run afterwards.
    thread = boost::make_shared<CCreateDownloadFileInfoThread>(manager.get(), manager->GetOptions());
    ASSERT_TRUE(thread->Run());
    ASSERT_TRUE(WaitFor([&] { return fileList->IsFileListCompleted(); }));
    thread->StopAndJoin();
  }

  std::vector<std::string> ListingLines() const { return LinesOf("listFiles"); }

  // Stays set after the run so that a test can still query the finished thread.
  boost::shared_ptr<CCreateDownloadFileInfoThread> thread;
};

TEST_F(CreateDownloadFileInfoThreadTest, ListingInTwoPagesGivesOneRecordPerListedFile) {
  velo::testkit::FakeTransferServerOptions options;
  // Two entries per page over three files: the first page holds a.bin and b.txt, the second, at
  // offset 2, holds c d.txt. The option has to reach Start because the server is configured there.
  options.download.listPageSize = 2;
  Start(options);
  additions->Push(Listing("/list/docs", L"sub"));
  RunThread();

  const auto lines = ListingLines();
  ASSERT_EQ(lines.size(), 2u);
  // The closing quote in the searched text pins the end of the URL, so an offset such as 20 would
  // not pass for 2. The URL has no query of its own, which is why "?" is followed directly by "&".
  EXPECT_TRUE(Has(lines[0], "/list/docs?&_offset=0\"")) << lines[0];
  EXPECT_TRUE(Has(lines[1], "/list/docs?&_offset=2\"")) << lines[1];
  for (const auto& line : lines) {
    EXPECT_TRUE(Has(line, "[\"Cache-Control\",\"no-cache\"]")) << line;
    EXPECT_TRUE(Has(line, "application/msword, */*")) << line;
  }

  const auto records = Records(*fileList);
  ASSERT_EQ(records.size(), 3u);
  const std::vector<std::string> names = {"a.bin", "b.txt", "c d.txt"};
  std::set<std::string> ids;
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_TRUE(records[i]);
    EXPECT_EQ(WideToUtf8(records[i]->GetNewFileName()), names[i]);
    EXPECT_EQ(fs::path(records[i]->GetFilePath()), downloads / "sub" / names[i]);
    // The space in "c d.txt" stays as it is in the stored URL; it is not percent-encoded at this
    // stage.
    EXPECT_EQ(WideToUtf8(records[i]->GetUrl(0)), peer->server->baseUrl() + "/files/docs/" + names[i]);
    EXPECT_FALSE(records[i]->IsShouldTransferPass());
    // A set drops duplicates, so three ids at the end mean that no two records share one.
    ids.insert(records[i]->GetUniqueId());
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(records[0]->GetFileSize(), 300);
  EXPECT_EQ(manager->GetTotalFileCount(), 3);
  // Listing creates nothing on disk.
  EXPECT_TRUE(Tree(downloads).empty());

  const std::string log = manager->WholeJobLog();
  EXPECT_TRUE(Has(log, "\tlisting\tstart\r\t"));
  EXPECT_TRUE(Has(log, "\tlisting\tfinish\r\t"));
  EXPECT_TRUE(Has(log, "RecieveDownloadFileInfo\r\n\r\n"));
}

// A listing that never ends is ended by the job's bound on listed entries,
// whatever the entries are (here each is refused, so none is kept): the
// job fails with the file-count error and the listing asks no further.
TEST_F(CreateDownloadFileInfoThreadTest, AListingWithoutEndFailsTheJobAtItsBound) {
  Start();
  // A hundred thousand lines of neither kind say nothing here.
  options->basicLog = false;
  options->httpLog = false;
  // The size "six" does not convert, so each entry is refused. The listing can therefore only end
  // through the bound, and the bound must count refused entries too.
  WriteFile(peer->root() / "serve" / "endless.json",
            R"({"endless":true,"files":[{"downloadUrl":"u","printFileName":"x","fileSize":"six"}]})");
  constexpr size_t kPage = 5000;
  additions->Push(Listing("/list/endless.json?_pageSize=" + std::to_string(kPage), L""));
  thread = boost::make_shared<CCreateDownloadFileInfoThread>(manager.get(), manager->GetOptions());
  ASSERT_TRUE(thread->Run());
  // RunThread is not used here because it waits for the default time; this many pages get up to
  // two minutes.
  ASSERT_TRUE(WaitFor([&] { return fileList->IsFileListCompleted(); }, std::chrono::seconds(120)));
  thread->StopAndJoin();

  EXPECT_TRUE(manager->IsError());
  const TransferErrorInfo error = manager->GetErrorInfo();
  EXPECT_EQ(error.code, ERROR_CODE_MAX_FILE_COUNT);
  EXPECT_EQ(error.type, L"License");
  EXPECT_EQ(error.message, L"Max file count error.");
  // The bound trips only when it is exceeded, hence one request more than the pages that fill it.
  // With a bound of 100,000 entries, 20 pages of 5,000 would reach it and the 21st would go past
  // it.
  EXPECT_EQ(ListingLines().size(), CCreateFileInfoBaseThread::kMaxListedEntries / kPage + 1);
  EXPECT_EQ(fileList->GetListCount(), 0u);
}

TEST_F(CreateDownloadFileInfoThreadTest, HostileListingIsRefusedNameByName) {
  Start();
  WriteFile(peer->root() / "serve" / "hostile.json",
            R"({"isFinish":true,"files":[)"
            R"({"downloadUrl":"{base}/files/docs/b.txt","printFileName":"../../x","fileSize":6},)"
            R"({"downloadUrl":"{base}/files/docs/b.txt","printFileName":"/etc/x","fileSize":6},)"
            R"({"downloadUrl":"{base}/files/docs/b.txt","printFileName":"a\\..\\..\\b","fileSize":6},)"
            R"({"downloadUrl":"{base}/files/docs/b.txt","printFileName":"bell\u0007name","fileSize":6},)"
            R"({"downloadUrl":"{base}/files/docs/b.txt","printFileName":"negative","fileSize":-6},)"
            R"({"downloadUrl":"{base}/files/docs/b.txt","printFileName":"wordy","fileSize":"six"},)"
            R"({"downloadUrl":"{base}/files/docs/b.txt","printFileName":"quoted","fileSize":"6"},)"
            R"("not an object",)"
            R"({"downloadUrl":"{base}/files/docs/b.txt","printFileName":"fine.txt","fileSize":6}]})");
  additions->Push(Listing("/list/hostile.json", L""));
  // A page record whose sub-folder leads out of the download folder.
  auto plain = boost::make_shared<CAdditionDownloadFileInfo>();
  plain->url = Utf8ToWide(peer->server->baseUrl() + "/files/docs/b.txt");
  plain->path = downloads.wstring();
  // The file name itself is harmless here; the folder alone must get the record passed over.
  plain->rootFolderName = L"..\\..\\up";
  plain->printFileName = L"b.txt";
  plain->fileSize = 6;
  additions->Push(plain);
  RunThread();

  std::map<std::string, boost::shared_ptr<CDownloadFileInfo>> byName;
  // Keyed by the name as it was listed. No entry of the listing is called b.txt, so that key can
  // only be the plain addition, although the listed URLs point to a file of that name.
  for (const auto& record : Records(*fileList)) byName[WideToUtf8(record->GetFileName())] = record;
  // Unsafe targets are kept flagged to be passed over, without a path.
  for (const std::string name : {"../../x", "/etc/x", "a\\..\\..\\b", "bell\aname", "b.txt"}) {
    SCOPED_TRACE(name);
    // Checked before the lookups because operator[] on a missing name would insert a null pointer,
    // and the next line would dereference it.
    ASSERT_TRUE(byName.count(name));
    EXPECT_TRUE(byName[name]->IsShouldTransferPass());
    EXPECT_TRUE(byName[name]->GetFilePath().empty());
  }
  // Values that do not convert refuse only their entry.
  EXPECT_FALSE(byName.count("negative"));
  EXPECT_FALSE(byName.count("wordy"));
  // A size given as a string of digits is accepted, unlike "six".
  ASSERT_TRUE(byName.count("quoted"));
  EXPECT_EQ(byName["quoted"]->GetFileSize(), 6);
  ASSERT_TRUE(byName.count("fine.txt"));
  EXPECT_FALSE(byName["fine.txt"]->IsShouldTransferPass());
  EXPECT_EQ(fs::path(byName["fine.txt"]->GetFilePath()), downloads / "fine.txt");

  const std::string log = manager->WholeJobLog();
  // Each refusal has to leave its reason in the job log, including the non-object entry, which has
  // no name to report, and the plain addition's folder.
  for (const char* text : {"\"../../x\"", "\"/etc/x\"", "\"a\\..\\..\\b\"", "holds a control character",
                           "negative\t\"fileSize\" is not a size", "wordy\t\"fileSize\" is not a size",
                           "the entry is not an object", "..\\..\\up"})
    EXPECT_TRUE(Has(log, text)) << text;
  EXPECT_TRUE(Tree(downloads).empty());
  // Looks one level above the download folder as well: nothing but that folder may exist there.
  EXPECT_TRUE(Tree(work.path()) == std::set<std::string>{"downloads"});
}

TEST_F(CreateDownloadFileInfoThreadTest, ListingsThatEndEarlyKeepTheJobGoing) {
  Start();
  // A page that is not the last but lists nothing ends its listing, as do
  // a failed page, a page without a file array and a page nested too deep
  // for the file-list thread's small stack.
  std::string why;
  // nth counts listing requests across the whole job, so the rules rely on the queue order below
  // and on one request per listing. Request 2, for the missing folder, has no rule and gets the
  // server's own answer. The body for request 4 opens 20,000 brackets and closes none.
  ASSERT_TRUE(peer->server->SetFaults(
      R"({"rules":[{"action":"listFiles","nth":1,"status":200,"body":"{\"isFinish\":false,\"files\":[]}"},)"
      R"({"action":"listFiles","nth":3,"status":200,"body":"{\"isFinish\":true,\"files\":{}}"},)"
      R"({"action":"listFiles","nth":4,"status":200,"body":"{\"isFinish\":true,\"files\":)" +
          std::string(20000, '[') + R"("}]})",
      why))
      << why;
  additions->Push(Listing("/list/stuck.json", L""));
  additions->Push(Listing("/list/missing-folder", L""));
  additions->Push(Listing("/list/noarray.json", L""));
  additions->Push(Listing("/list/deep.json", L""));
  auto plain = boost::make_shared<CAdditionDownloadFileInfo>();
  plain->url = Utf8ToWide(peer->server->baseUrl() + "/files/docs/b.txt");
  plain->path = downloads.wstring();
  plain->printFileName = L"b.txt";
  plain->fileSize = 6;
  additions->Push(plain);
  RunThread();

  // One request per listing: the stuck one is not asked for a second page, although its answer
  // says that it is not finished.
  EXPECT_EQ(ListingLines().size(), 4u);
  const std::string log = manager->WholeJobLog();
  EXPECT_TRUE(Has(log, "deep.json\tlisting\tparse error\r\t"));
  EXPECT_TRUE(Has(log, "stuck.json\tlisting\tempty page\r\t"));
  EXPECT_TRUE(Has(log, "missing-folder\tlisting\tparse error\r\t"));
  EXPECT_TRUE(Has(log, "noarray.json\tlisting\tarray error\r\t"));
  const auto records = Records(*fileList);
  // Only the plain addition, queued behind the four failed listings, yields a record. That shows
  // the thread went on through the whole queue.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(fs::path(records[0]->GetFilePath()), downloads / "b.txt");
}

TEST_F(CreateDownloadFileInfoThreadTest, EmptyQueueCompletesTheListWithoutARequest) {
  Start();
  RunThread();
  EXPECT_TRUE(ListingLines().empty());
  EXPECT_EQ(fileList->GetListCount(), 0u);
  // With nothing queued the thread still has to mark the list complete, or RunThread would time
  // out, and it must no longer report work once joined.
  EXPECT_FALSE(thread->IsInWork());
}

TEST(DownloadListingTest, PagesThatAreNotListingsAreReportedNotThrown) {
  struct Case {
    const char* body;
    DownloadListingResult result;
  };
  // Valid JSON that is not an object, such as [1,2], counts as a parse error, while an object
  // without a files array is an array error. An empty array is fine even when isFinish is absent.
  for (const Case& c : std::vector<Case>{{"", DownloadListingResult::kParseError},
                                         {"<html>", DownloadListingResult::kParseError},
                                         {"[1,2]", DownloadListingResult::kParseError},
                                         {"{\"isFinish\":true}", DownloadListingResult::kArrayError},
                                         {"{\"files\":\"x\"}", DownloadListingResult::kArrayError},
                                         {"{\"files\":[]}", DownloadListingResult::kOk}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ParseDownloadListingPage(c.body).result, c.result);
  }
  struct SizeCase {
    const char* size;
    bool ok;
    uint64_t value;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value; one more must be refused rather
  // than wrap to 0. Fractions and exponents are refused, but null is accepted as size 0.
  for (const SizeCase& c : std::vector<SizeCase>{{"7", true, 7},
                                                 {"\"18446744073709551615\"", true, 18446744073709551615ull},
                                                 {"\"18446744073709551616\"", false, 0},
                                                 {"-1", false, 0},
                                                 {"1.5", false, 0},
                                                 {"1e30", false, 0},
                                                 {"\"12x\"", false, 0},
                                                 {"\"\"", false, 0},
                                                 {"true", false, 0},
                                                 {"null", true, 0}}) {
    SCOPED_TRACE(c.size);
    // The size text is pasted into the JSON as it stands, so the cases for string values bring
    // their own quotes.
    const auto page = ParseDownloadListingPage(std::string("{\"isFinish\":true,\"files\":[{\"printFileName\":\"n\",\"fileSize\":") +
                                               c.size + "}]}");
    ASSERT_EQ(page.files.size(), 1u);
    // A refused entry stays in files with its reason in refusal, so the count is 1 either way, and
    // its size is only compared when it was accepted.
    EXPECT_EQ(page.files[0].refusal.empty(), c.ok);
    if (c.ok) {
      EXPECT_EQ(page.files[0].fileSize, c.value);
    }
  }
}

}  // namespace
