// The ECM download file-list thread against the fake ECM server, without
// running the job: the records it hands over for a folder tree, the pages
// it asks for, the chosen folder without sub-folders, the back-pressure of
// a full schedule and its stop; and the URL and path rules as tables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ecm/CreateKarmoECMDownloadFileInfoThread.h"
#include "tests/ecm/EcmDownloadTestSupport.h"
#include "transfer/job/ScheduleBaseThread.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Thread = CCreateKarmoECMDownloadFileInfoThread;

class CreateKarmoECMDownloadFileInfoThreadTest : public EcmDownloadTest {
 protected:
  void TearDown() override {
    if (thread) thread->StopAndJoin();
    thread.reset();
    EcmDownloadTest::TearDown();
  }
  void Begin() {
    thread = boost::make_shared<Thread>(&Manager(), options);
    ASSERT_TRUE(thread->Run());
  }
  // Lists what is queued until the job's list is complete.
  void ListAll() {
    Begin();
    ASSERT_TRUE(WaitUntil([&] { return fileList->IsFileListCompleted(); }, 20s));
    thread->StopAndJoin();
    EXPECT_FALSE(thread->IsInWork());
  }
  // Lists a folder of three documents with a schedule (not running) that
  // the first document fills beyond the limit, until that document is
  // handed over. offered counts the documents offered; pendingAtSecond is
  // the pending count when the second one came.
  void ListWithScheduleFilledAtFirstDocument() {
    for (int i = 0; i < 3; ++i) Store("/root/P/f" + std::to_string(i), 2, static_cast<unsigned>(i));
    ASSERT_TRUE(Manager().CreateScheduleThread());
    schedule = manager->GetScheduleThread();
    auto item = Chosen("/root/P", L"", L"/root");
    item->SetFolderCallback([this](const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&,
                                   uint64_t, int64_t, int, std::wstring&) {
      const int n = ++offered;
      if (n == 1)
        for (int i = 0; i < Thread::kMaxPendingFiles + 1; ++i) schedule->AddPendingFile("held" + std::to_string(i));
      if (n == 2) pendingAtSecond = manager->GetPendingFileCount();
      return false;
    });
    queue->Push(item);
    Begin();
    ASSERT_TRUE(WaitUntil([&] { return offered == 1 && fileList->GetListCount() == 1; }, 20s));
  }

  // (folder entry?) per target below the download folder.
  std::map<std::string, bool> Entries() const {
    std::map<std::string, bool> out;
    for (const auto& [path, record] : Records()) out[path] = record->IsFolder();
    return out;
  }

  boost::shared_ptr<Thread> thread;
  boost::shared_ptr<CScheduleBaseThread> schedule;
  std::atomic<int> offered{0};
  std::atomic<int> pendingAtSecond{-1};
};

TEST_F(CreateKarmoECMDownloadFileInfoThreadTest, SubFoldersAreWalkedDepthFirstAndOnlyEmptyLeavesStandForThemselves) {
  Store("/root/T/top.txt", 5, 1);
  StoreFolder("/root/T/A");                 // no documents, no children: an entry
  Store("/root/T/B/b.txt", 6, 2);           // documents: no entry of its own
  Store("/root/T/C/D/d.txt", 7, 3);         // children: no entry of its own
  StoreFolder("/root/T/C/E");               // an empty leaf further down
  const auto item = Chosen("/root/T", L"X", L"/root");
  item->isTempFileSize = true;
  item->serverHost = L"host-1";
  queue->Push(item);
  ListAll();

  const std::map<std::string, bool> expected = {
      {"X/T/top.txt", false}, {"X/T/A", true},       {"X/T/B/b.txt", false},
      {"X/T/C/D/d.txt", false}, {"X/T/C/E", true},
  };
  EXPECT_EQ(Entries(), expected);
  // In the walk's order: the chosen folder's documents, then each
  // sub-folder's documents and what lies below it.
  std::vector<std::string> order;
  for (const auto& file : fileList->GetFileInfoRange(0, static_cast<int>(fileList->GetListCount())))
    order.push_back(fs::relative(WideToUtf8(file->GetFilePath()), downloads).string());
  EXPECT_EQ(order, (std::vector<std::string>{"X/T/top.txt", "X/T/A", "X/T/B/b.txt", "X/T/C/D/d.txt", "X/T/C/E"}));

  const auto records = Records();
  const auto& top = records.at("X/T/top.txt");
  EXPECT_EQ(top->GetFileSize(), 5);
  EXPECT_EQ(top->GetOrigFileSize(), 5u);
  EXPECT_TRUE(top->IsTempSize());
  EXPECT_EQ(top->GetServerHost(), L"host-1");
  EXPECT_EQ(WideToUtf8(top->GetUrl(0)), server->DocumentUrl(server->RegisterFile("/root/T/top.txt"), kUser));
  const auto& empty = records.at("X/T/A");
  EXPECT_EQ(empty->GetUniqueId(), server->RegisterFolder("/root/T/A"));
  EXPECT_EQ(WideToUtf8(empty->GetUrl(0)), server->FolderListUrl());
  EXPECT_EQ(empty->GetFileSize(), 0);
  EXPECT_FALSE(empty->IsTempSize()) << "folder entries keep no provisional size";
  // Nothing is created by listing.
  EXPECT_TRUE(fs::is_empty(downloads));
  EXPECT_EQ(Manager().GetTotalFileCount(), 5);
}

TEST_F(CreateKarmoECMDownloadFileInfoThreadTest, AFullLastPageAsksForTheNextWhichComesBackEmpty) {
  for (int i = 0; i < 100; ++i) Store("/root/H/f" + std::to_string(1000 + i), 1, static_cast<unsigned>(i));
  const auto item = Chosen("/root/H", L"", L"/root");
  queue->Push(item);
  ListAll();

  EXPECT_EQ(PagesAsked(item->rowId), (std::vector<std::string>{"1", "2"}));
  const auto entries = Entries();
  EXPECT_EQ(entries.size(), 101u) << "100 documents and the chosen folder, which has no sub-folders";
  EXPECT_TRUE(entries.at("H")) << "the chosen folder's own entry, in the sub-folder";
}

TEST_F(CreateKarmoECMDownloadFileInfoThreadTest, TheNoFoldersAnswerOfTheChosenFolderIsNoFailure) {
  Store("/root/N/one.txt", 3, 1);
  Store("/root/N/two.txt", 4, 2);
  const auto item = Chosen("/root/N", L"sub", L"/root");
  queue->Push(item);
  ListAll();

  const auto folderLists = server->Requests("folderList");
  ASSERT_EQ(folderLists.size(), 1u);
  // The server's answer is the exact message, its line break included.
  EXPECT_EQ(folderLists[0].answer,
            "{\"status\":\"FAIL\",\"message\":\"\xEC\xA1\xB0\xED\x9A\x8C \xEA\xB0\x80\xEB\x8A\xA5\xED\x95\x9C "
            "\xED\x8F\xB4\xEB\x8D\x94\xEA\xB0\x80 \xEC\x97\x86\xEC\x8A\xB5\xEB\x8B\x88\xEB\x8B\xA4.\\n\"}");
  const std::map<std::string, bool> expected = {{"sub/N/one.txt", false}, {"sub/N/two.txt", false}, {"sub/N", true}};
  EXPECT_EQ(Entries(), expected);
  EXPECT_EQ(Records().at("sub/N")->GetUniqueId(), item->rowId);
  const std::string log = JobLog();
  EXPECT_NE(log.find("CCreateKarmoECMDownloadFileInfoThread - " + server->FolderListUrl() + "\tN\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\tFailed\r\n"), std::string::npos);
}

TEST_F(CreateKarmoECMDownloadFileInfoThreadTest, FailuresEndTheItemButNotTheList) {
  // One item per way a listing fails; the sound item after them is listed.
  Store("/root/F/a.txt", 3, 1);
  StoreFolder("/root/F/S");
  Store("/root/Good/g.txt", 3, 2);
  struct Case {
    const char* name;
    const char* rules;
  } cases[] = {
      {"a file list that is no JSON", R"({"action":"fileList","nth":1,"status":200,"body":"<html>"})"},
      {"a failed file list", R"({"action":"fileList","nth":1,"status":200,"body":"{\"status\":\"FAIL\"}"})"},
      {"an empty answer", R"({"action":"fileList","nth":1,"status":200,"body":""})"},
      {"a folder list with another message",
       R"({"action":"folderList","nth":1,"status":200,"body":"{\"status\":\"FAIL\",\"message\":\"no\"}"})"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    ASSERT_TRUE(server->SetFaults(std::string(R"({"rules":[)") + c.rules + "]}", why)) << why;
    // A fresh job each time: an ended job stops its queue.
    manager.reset();
    fileList = boost::make_shared<CFileInfoList>();
    fileList->downloadPath = downloads.wstring();
    queue = boost::make_shared<CAdditionFileInfoQueue>();
    queue->Push(Chosen("/root/F", L"", L"/root"));
    queue->Push(Chosen("/root/Good", L"", L"/root"));
    ListAll();
    thread.reset();
    EXPECT_TRUE(Entries().count("Good/g.txt"));
    EXPECT_FALSE(Entries().count("F/S")) << "the failed walk went no further";
    // The jobs share one log: each case adds its two lines.
    const std::string log = JobLog();
    ++n;
    EXPECT_EQ(Count(log, server->FolderListUrl() + "\tF\tFailed\r\n"), n) << log;
    EXPECT_EQ(Count(log, server->FolderListUrl() + "\tGood\r\n"), n);
  }
}

TEST_F(CreateKarmoECMDownloadFileInfoThreadTest, AnEmptyQueueCompletesTheListWithoutARequest) {
  ListAll();
  EXPECT_EQ(server->RequestCount(), 0u);
  EXPECT_EQ(fileList->GetListCount(), 0u);
}

TEST_F(CreateKarmoECMDownloadFileInfoThreadTest, AFullScheduleHoldsTheListingAndAStopEndsItWithoutCompletingTheList) {
  ListWithScheduleFilledAtFirstDocument();
  // Held across more than one of its looks at the count.
  EXPECT_FALSE(WaitUntil([&] { return offered > 1; }, 2500ms));
  EXPECT_TRUE(thread->IsInWork());

  thread->SetStop(true);
  EXPECT_TRUE(WaitUntil([&] { return !thread->IsInWork(); }, 5s));
  thread->StopAndJoin();
  EXPECT_EQ(offered, 1);
  EXPECT_FALSE(fileList->IsFileListCompleted());
}

TEST_F(CreateKarmoECMDownloadFileInfoThreadTest, TheListingGoesOnOnceTheScheduleTakesItsFiles) {
  ListWithScheduleFilledAtFirstDocument();
  for (int i = 0; i < Thread::kMaxPendingFiles + 1; ++i) schedule->RemovePendingFile("held" + std::to_string(i));
  ASSERT_TRUE(WaitUntil([&] { return fileList->IsFileListCompleted(); }, 20s));
  EXPECT_EQ(fileList->GetListCount(), 4u) << "three documents and the chosen folder";
  EXPECT_GE(pendingAtSecond, 0);
  EXPECT_LE(pendingAtSecond, Thread::kMaxPendingFiles);
}

TEST(EcmDownloadRules, OriginalUrls) {
  struct Case {
    const wchar_t* url;
    const wchar_t* user;
    const wchar_t* expected;
  } cases[] = {
      {L"http://h/files/123/abc/alice", L"alice", L"http://h/orgfiles/123/abc"},
      {L"http://h/files/123/abc/alice", L"", L"http://h/orgfiles/123/abc/alice"},
      {L"http://h/files/123/abc/bob", L"alice", L"http://h/orgfiles/123/abc/bob"},
      {L"http://h/files/123/files/alice", L"alice", L"http://h/orgfiles/123/files"},
      {L"http://h/docs/123/alice", L"alice", L"http://h/docs/123"},
      {L"http://h/files/123abcalice", L"alice", L"http://h/orgfiles/123abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Thread::OriginUrl(c.url, c.user), c.expected) << WideToUtf8(c.url) << " user " << WideToUtf8(c.user);
}

TEST(EcmDownloadRules, FolderPathCleanUp) {
  struct Case {
    const wchar_t* path;
    const wchar_t* expected;
  } cases[] = {
      {L"X/A /B ", L"X/A/B"},
      {L"X/A  /B", L"X/A /B"},
      {L"X/A /B  ", L"X/A/B "},
      {L" /A", L"/A"},
      {L"X/A", L"X/A"},
      {L"", L""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Thread::CleanUpFolderPath(c.path), c.expected) << "\"" << WideToUtf8(c.path) << "\"";
}

TEST(EcmDownloadRules, LocalFolderNames) {
  struct Case {
    const wchar_t* subFolder;
    const wchar_t* serverPath;
    const wchar_t* basePath;
    const wchar_t* expected;  // before the clean-up
  } cases[] = {
      {L"X", L"/root/A /B ", L"/root", L"X/A /B "},
      {L"", L"/root/A/B", L"/root", L"A/B"},
      {L"X", L"/root/A/", L"/root", L"X/A"},
      {L"X", L"/other/A", L"/root", L"X/other/A"},
      {L"X", L"/root/A", L"", L"X/root/A"},
      {L"X", L"/root", L"/root", L"X"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Thread::LocalFolderName(c.subFolder, c.serverPath, c.basePath), c.expected)
        << WideToUtf8(c.serverPath);
  EXPECT_EQ(Thread::CleanUpFolderPath(Thread::LocalFolderName(L"X", L"/root/A /B ", L"/root")), L"X/A/B");
}

}  // namespace
