// Download file naming on a real folder: numbered and partial-file names, the
// duplicate answer of each duplicationFile mode, whole jobs against the fake
// transfer server (a numbered name, an overwrite, a skipped file, a file for
// which no partial-file name is free, a relay that continues an earlier
// transfer's partial file).
#include <gtest/gtest.h>

#include <boost/pointer_cast.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/page/DownloadJobSupport.h"
#include "tests/page/DownloadTestSupport.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Thread = CActivateDownloadTransferThread;

std::wstring W(const std::string& text) { return Utf8ToWide(text); }

// Every partial-file name of the name in the folder, so none is free.
void TakeAllTemporaryNames(const fs::path& folder, const std::string& name) {
  for (int n = 0; n < 1000; ++n) WriteFile(folder / (name + ".vtx" + std::to_string(n)), "");
}

TEST(DownloadNamingNames, NumberedNamesOnARealFolder) {
  ScopedVeloRoot root;
  const fs::path folder = root.path() / "d";
  fs::create_directories(folder);
  struct Case {
    std::vector<std::string> present;
    std::string name;
    std::string numbered;
  };
  const std::vector<Case> cases = {
      {{}, "free.pdf", "free.pdf"},
      {{"report.pdf"}, "report.pdf", "report(1).pdf"},
      {{"report.pdf", "report(1).pdf"}, "report.pdf", "report(2).pdf"},
      {{"a.tar.gz"}, "a.tar.gz", "a.tar(1).gz"},
      {{".profile"}, ".profile", "(1).profile"},
      {{"README"}, "README", "README(1)"},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const std::string& name : c.present) WriteFile(folder / name, "x");
    EXPECT_EQ(WideToUtf8(Thread::MakeNumberedFileName(W(folder.string()), W(c.name))), c.numbered) << c.name;
  }
  // A free name whose sampled partial file is there counts as taken.
  fs::remove_all(folder);
  fs::create_directories(folder);
  TakeAllTemporaryNames(folder, "busy.bin");
  EXPECT_EQ(WideToUtf8(Thread::MakeNumberedFileName(W(folder.string()), L"busy.bin")), "busy(1).bin");
}

TEST(DownloadNamingNames, TemporaryNamesAreFreeAndEndWhenAllAreTaken) {
  ScopedVeloRoot root;
  const fs::path folder = root.path() / "d";
  fs::create_directories(folder);
  const std::regex form(R"(a\.bin\.vtx([0-9]{1,3}))");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string name = WideToUtf8(Thread::MakeTemporaryFileName(W(folder.string()), L"a.bin"));
    std::smatch number;
    ASSERT_TRUE(std::regex_match(name, number, form)) << name;
    EXPECT_LE(std::stoi(number[1]), 999);
    EXPECT_FALSE(fs::exists(folder / name));
    seen.insert(name);
  }
  // Each call draws its own order.
  EXPECT_GT(seen.size(), 1u);
  // 999 taken: the one left is found; all 1000: none.
  TakeAllTemporaryNames(folder, "a.bin");
  fs::remove(folder / "a.bin.vtx617");
  EXPECT_EQ(Thread::MakeTemporaryFileName(W(folder.string()), L"a.bin"), L"a.bin.vtx617");
  WriteFile(folder / "a.bin.vtx617", "");
  EXPECT_EQ(Thread::MakeTemporaryFileName(W(folder.string()), L"a.bin"), L"");
}

// ---- the duplicate answer, asked directly ----

class DownloadNamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = env.root.path() / "dl";
    fs::create_directories(folder);
  }
  // A job of the mode with one file of the name; its file list built.
  // The resume store keys a file by its name, folder and size: each job
  // given its own size is a file of its own there.
  boost::shared_ptr<TestDownloadThread> Job(const std::string& id, const std::string& mode, const std::string& name,
                                            const std::string& extraEntry = "", uint64_t size = 10) {
    const std::string entry = R"({"fileId":"f1","rowID":"row-f1","downloadUrl":"http://127.0.0.1:9/x",)"
                              R"("printFileName":)" +
                              JsonQuote(name) + R"(,"fileSize":)" + std::to_string(size) + extraEntry + "}";
    const auto info = ParsedDownload(id, R"({"rootpath":)" + JsonQuote(folder.string()) + R"(,"target-action":)" +
                                             JsonQuote(mode) + R"(,"files":[)" + entry + "]}");
    EXPECT_TRUE(info);
    if (!info) return {};
    auto thread = boost::make_shared<TestDownloadThread>(info);
    EXPECT_TRUE(thread->ParseFileList());
    return thread;
  }
  static boost::shared_ptr<CDownloadFileInfo> FirstFile(const boost::shared_ptr<TestDownloadThread>& thread) {
    const auto files = thread->GetFileInfoList()->GetFileInfoRange(0, 1);
    return files.empty() ? boost::shared_ptr<CDownloadFileInfo>()
                         : boost::dynamic_pointer_cast<CDownloadFileInfo>(files.front());
  }
  struct Answer {
    bool download = false;
    int resume = 0;
    std::string newName, temporary;
    bool recorded = false;
  };
  Answer Ask(const boost::shared_ptr<TestDownloadThread>& thread) {
    const auto file = FirstFile(thread);
    EXPECT_TRUE(file);
    Answer answer;
    if (!file) return answer;
    // The schedule names the file before it asks.
    file->SetNewFileName(file->GetFileName());
    int cancelAll = 0;
    answer.download = thread->ResolveDuplicateFile(thread->GetFileInfoList(), file, answer.resume, cancelAll);
    EXPECT_EQ(cancelAll, 0);
    answer.newName = WideToUtf8(file->GetNewFileName());
    answer.temporary = WideToUtf8(file->GetVelotraFileName());
    answer.recorded = !env.store->SelectDownloadResumeFileInfo(thread->GetTransferInfo()->GetDomain(), file).empty();
    return answer;
  }

  DirectEnvironment env;
  fs::path folder;
};

TEST_F(DownloadNamingTest, EachModeAnswersWithItsNames) {
  struct Case {
    std::string mode;
    bool present;
    bool download;
    std::string newName;
    std::string temporaryOf;  // the name the partial file is named after; empty: none set
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"numbering", true, true, "report(1).pdf", "report(1).pdf", true},
      {"numbering", false, true, "report.pdf", "report.pdf", true},
      {"confirm", true, true, "report(1).pdf", "report(1).pdf", true},
      {"no-such-mode", true, true, "report(1).pdf", "report(1).pdf", true},
      {"overwrite", true, true, "report.pdf", "report.pdf", true},
      {"nosend", true, false, "report.pdf", "", false},
      // The names stay, and a file still without a partial-file name is not
      // recorded (the schedule names it afterwards).
      {"nosend", false, true, "report.pdf", "", false},
      // Nothing in the resume store to continue: a new partial file.
      {"relay", true, true, "report.pdf", "report.pdf", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string label = c.mode + (c.present ? " present" : " absent");
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (c.present) WriteFile(folder / "report.pdf", "old");
    const auto thread = Job("mode-" + std::to_string(n), c.mode, "report.pdf", "", 100 + n);
    ++n;
    ASSERT_TRUE(thread) << label;
    const Answer answer = Ask(thread);
    EXPECT_EQ(answer.download, c.download) << label;
    EXPECT_EQ(answer.resume, 0) << label;
    EXPECT_EQ(answer.newName, c.newName) << label;
    if (c.temporaryOf.empty()) {
      EXPECT_EQ(answer.temporary, "") << label;
    } else {
      EXPECT_TRUE(std::regex_match(answer.temporary, std::regex(std::regex_replace(
                                                         c.temporaryOf, std::regex(R"([().])"), R"(\$&)") +
                                                     R"(\.vtx[0-9]{1,3})")))
          << label << ": " << answer.temporary;
      EXPECT_FALSE(fs::exists(folder / answer.temporary)) << label;
    }
    EXPECT_EQ(answer.recorded, c.recorded) << label;
    if (c.present) {
      EXPECT_EQ(ReadFile(folder / "report.pdf"), "old") << label;
    }
  }
}

TEST_F(DownloadNamingTest, ARelayWithAProvisionalSizeNeverLooksInTheResumeStore) {
  // An earlier transfer's partial file of the same target, recorded.
  const auto earlier = Job("relay-earlier", "relay", "big.bin");
  ASSERT_TRUE(earlier);
  const auto earlierFile = FirstFile(earlier);
  earlierFile->SetNewFileName(L"big.bin");
  earlierFile->SetVelotraFileName(L"big.bin.vtx5");
  WriteFile(folder / "big.bin.vtx5", "partial");
  ASSERT_TRUE(env.store->InsertDownloadResumeFileInfo("relay-earlier", "", earlierFile));

  const auto thread = Job("relay-provisional", "relay", "big.bin", R"(,"isTempFileSize":true)");
  ASSERT_TRUE(thread);
  const Answer answer = Ask(thread);
  EXPECT_TRUE(answer.download);
  EXPECT_EQ(answer.resume, 0);
  EXPECT_NE(answer.temporary, "big.bin.vtx5");
  EXPECT_TRUE(FirstFile(thread)->resumeTransferId.empty());
  // The earlier entry is still offered, next to the new one.
  const std::string entries = env.store->SelectDownloadResumeFileInfo("", FirstFile(thread));
  EXPECT_NE(entries.find("relay-earlier"), std::string::npos) << entries;
  EXPECT_NE(entries.find("relay-provisional"), std::string::npos) << entries;
}

// A run of a transfer that lost every record of the run before it finds the
// files that run made for the file (the empty final-name file and the
// partial file it names): it takes them over under their names, whatever
// the mode. Files another transfer made, or a final-name file that holds
// bytes, are no one's to take over.
TEST_F(DownloadNamingTest, ARunWithoutRecordTakesItsEarlierRunsFilesOver) {
  struct Case {
    std::string label;
    std::string mode;
    std::string earlierId;   // the transfer whose run made the files
    bool partialGone;        // the partial file was removed since
    bool targetHoldsBytes;   // something was written into the final-name file
    bool download;
    std::string newName;
    bool samePartial;        // the earlier partial file is the file's again
  };
  const std::vector<Case> cases = {
      {"numbering", "numbering", "own", false, false, true, "report.pdf", true},
      {"overwrite", "overwrite", "own", false, false, true, "report.pdf", true},
      {"nosend", "nosend", "own", false, false, true, "report.pdf", true},
      {"relay", "relay", "own", false, false, true, "report.pdf", true},
      {"partial gone", "numbering", "own", true, false, true, "report.pdf", false},
      {"another transfer's", "numbering", "other", false, false, true, "report(1).pdf", false},
      {"another transfer's, nosend", "nosend", "other", false, false, false, "report.pdf", false},
      {"bytes in the final file", "numbering", "own", false, true, true, "report(1).pdf", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string id = "own-" + std::to_string(n);
    const uint64_t size = 200 + n++;
    // The earlier run: named, its two files made (as the schedule makes
    // them), then it ended without a trace in the store.
    const auto earlier = Job(c.earlierId == "own" ? id : id + "-other", c.mode, "report.pdf", "", size);
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(Ask(earlier).download);
    const auto earlierFile = FirstFile(earlier);
    if (earlierFile->GetVelotraFileName().empty()) earlierFile->MakeVelotraFileName(VELOTRA_FILE_SUFFIX);
    ASSERT_TRUE(earlierFile->CreateTargetFiles(earlier->GetTransferInfo()->GetTransferId()));
    const std::string earlierPartial = WideToUtf8(earlierFile->GetVelotraFileName());
    ASSERT_EQ(fs::file_size(folder / "report.pdf"), 0u);
    WriteFile(folder / earlierPartial, "half of it");
    if (c.partialGone) fs::remove(folder / earlierPartial);
    if (c.targetHoldsBytes) WriteFile(folder / "report.pdf", "bytes");
    env.store->DeleteDownloadResumeFileInfoByTransferId(earlier->GetTransferInfo()->GetTransferId());

    const auto later = Job(id, c.mode, "report.pdf", "", size);
    ASSERT_TRUE(later);
    const Answer answer = Ask(later);
    EXPECT_EQ(answer.download, c.download);
    EXPECT_EQ(answer.resume, 0);
    if (!c.download) continue;
    EXPECT_EQ(answer.newName, c.newName);
    if (c.samePartial)
      EXPECT_EQ(answer.temporary, earlierPartial);
    else
      EXPECT_NE(answer.temporary, earlierPartial);
  }
}

// Two files of one request named alike: the earlier run's final-name file
// is taken over by one of them only; the other keeps a name of its own.
TEST_F(DownloadNamingTest, AnEarlierRunsFileIsTakenOverByOneFileOnly) {
  const auto entry = [](const char* id) {
    return std::string(R"({"fileId":")") + id +
           R"(","downloadUrl":"http://127.0.0.1:9/x","printFileName":"twin.bin","fileSize":10})";
  };
  const auto info = ParsedDownload("twins", R"({"rootpath":)" + JsonQuote(folder.string()) + R"(,"files":[)" +
                                                entry("f1") + "," + entry("f2") + "]}");
  ASSERT_TRUE(info);
  auto thread = boost::make_shared<TestDownloadThread>(info);
  ASSERT_TRUE(thread->ParseFileList());
  const auto files = thread->GetFileInfoList()->GetFileInfoRange(0, 2);
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> names;
  for (const auto& entryFile : files) {
    const auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(entryFile);
    file->SetNewFileName(file->GetFileName());
    int resume = 0, cancelAll = 0;
    ASSERT_TRUE(thread->ResolveDuplicateFile(thread->GetFileInfoList(), file, resume, cancelAll));
    ASSERT_TRUE(file->CreateTargetFiles("twins"));
    names.push_back(WideToUtf8(file->GetNewFileName()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"twin.bin", "twin(1).bin"}));
}

// The final file a completed download leaves is the user's plain file: the
// tags that told the partial file as the download's are gone with the move.
TEST_F(DownloadNamingTest, TheMovedFileCarriesNoOwnerTag) {
  const auto thread = Job("moved", "numbering", "done.bin");
  ASSERT_TRUE(thread);
  ASSERT_TRUE(Ask(thread).download);
  const auto file = FirstFile(thread);
  const std::string owner = file->OwnerTag("moved");
  ASSERT_TRUE(file->CreateTargetFiles("moved"));
  EXPECT_TRUE(file->IsOwnPlaceholder(file->GetDownloadFullPath(), owner, nullptr));
  EXPECT_TRUE(file->IsOwnPartialFile(file->GetVelotraFilePath(), owner));
  WriteFile(fs::path(WideToUtf8(file->GetVelotraFilePath())), "all of it");
  ASSERT_TRUE(file->MoveVelotraFileToTarget());
  EXPECT_EQ(ReadFile(folder / "done.bin"), "all of it");
  EXPECT_FALSE(file->IsOwnPartialFile(file->GetDownloadFullPath(), owner));
  EXPECT_EQ(fs::status(folder / "done.bin").permissions() & fs::perms::all, fs::perms(0644));
}

// ---- whole jobs against the fake transfer server ----

// Keeps each file the manager reports complete (a skipped file too): the
// list hands completed files on.
class RecordingThread : public TestDownloadThread {
 public:
  using TestDownloadThread::TestDownloadThread;
  ~RecordingThread() override {
    Open();
    EndRun();
  }
  bool ResolveDuplicateFile(boost::shared_ptr<CFileInfoList> list, boost::shared_ptr<CTransferFileInfo> file,
                            int& resume, int& cancelAll) override {
    const bool download = TestDownloadThread::ResolveDuplicateFile(list, file, resume, cancelAll);
    const auto downloadFile = boost::dynamic_pointer_cast<CDownloadFileInfo>(file);
    std::lock_guard<std::mutex> lock(filesMutex);
    if (downloadFile) drawn[file->GetUniqueId()] = WideToUtf8(downloadFile->GetVelotraFileName());
    return download;
  }
  void FinishDownloadFile(boost::shared_ptr<CTransferFileInfo> file) override {
    const auto downloadFile = boost::dynamic_pointer_cast<CDownloadFileInfo>(file);
    {
      // What the resume store offers for the file while its partial file
      // is still its own: the finish removes it.
      const std::string entries =
          downloadFile ? CTransferInfoDBManager::GetInstance()->SelectDownloadResumeFileInfo(
                             GetTransferInfo()->GetDomain(), downloadFile)
                       : std::string();
      std::lock_guard<std::mutex> lock(filesMutex);
      files[file->GetUniqueId()] = downloadFile;
      resumeEntries[file->GetUniqueId()] = entries;
    }
    TestDownloadThread::FinishDownloadFile(file);
  }
  boost::shared_ptr<CDownloadFileInfo> File(const std::string& id) {
    std::lock_guard<std::mutex> lock(filesMutex);
    return files.count(id) ? files[id] : boost::shared_ptr<CDownloadFileInfo>();
  }
  // The partial-file name the duplicate answer gave the file.
  std::string Drawn(const std::string& id) {
    std::lock_guard<std::mutex> lock(filesMutex);
    return drawn.count(id) ? drawn[id] : std::string();
  }
  std::string ResumeEntries(const std::string& id) {
    std::lock_guard<std::mutex> lock(filesMutex);
    return resumeEntries.count(id) ? resumeEntries[id] : std::string();
  }

 private:
  std::mutex filesMutex;
  std::map<std::string, boost::shared_ptr<CDownloadFileInfo>> files;
  std::map<std::string, std::string> drawn;
  std::map<std::string, std::string> resumeEntries;
};

class DownloadNamingJobTest : public DownloadNamingTest {
 protected:
  void SetUp() override {
    DownloadNamingTest::SetUp();
    served = server.root() / "serve" / "docs";
    fs::create_directories(served);
  }
  // Serves the named files (each of its own bytes); their request entries.
  std::string Serve(const std::vector<std::pair<std::string, uint64_t>>& files) {
    std::string entries;
    unsigned seed = 60;
    for (const auto& [name, size] : files) {
      WriteFile(served / name, RandomText(size, seed++));
      entries += std::string(entries.empty() ? "" : ",") +
                 FileEntry(name, server.server->baseUrl() + "/files/docs/" + name, name, size);
    }
    return "[" + entries + "]";
  }
  boost::shared_ptr<RecordingThread> Start(const std::string& id, const std::string& mode,
                                              const std::string& files) {
    const auto info = ParsedDownload(id, R"({"rootpath":)" + JsonQuote(folder.string()) + R"(,"target-action":)" +
                                             JsonQuote(mode) + R"(,"files":)" + files +
                                             R"(,"sliceSize":262144,"sessionCount":2})");
    EXPECT_TRUE(info);
    if (!info) return {};
    auto thread = boost::make_shared<RecordingThread>(info);
    EXPECT_TRUE(thread->Start());
    return thread;
  }
  // Runs the job to its end (its erase).
  boost::shared_ptr<RecordingThread> Run(const std::string& id, const std::string& mode, const std::string& files) {
    const int before = env.activation->erases;
    auto thread = Start(id, mode, files);
    EXPECT_TRUE(WaitUntil([&] { return env.activation->erases > before && !thread->IsRunning(); }, 60s));
    return thread;
  }
  bool Asked(const std::string& name) const {
    for (const auto& [file, first] : AskedRanges(server.LogLines(), "docs"))
      if (file == name) return true;
    return false;
  }

  void ExpectRelayContinues(const std::string& earlierName, const std::string& earlierId,
                            const std::string& laterId);

  ServerUnderTest server;
  fs::path served;
};

TEST_F(DownloadNamingJobTest, NumberingWritesANewNameAndLeavesThePresentFile) {
  WriteFile(folder / "report.pdf", "old");
  WriteFile(folder / "report(1).pdf", "older");
  const auto thread = Run("job-numbering", "numbering", Serve({{"report.pdf", 300000}}));
  EXPECT_EQ(ReadFile(folder / "report.pdf"), "old");
  EXPECT_EQ(ReadFile(folder / "report(1).pdf"), "older");
  EXPECT_TRUE(ReadFile(folder / "report(2).pdf") == ReadFile(served / "report.pdf"));
  EXPECT_TRUE(PartialFiles(folder).empty());
  // The file was written through the partial name the answer drew and the
  // resume store recorded, so a later relay finds the file it names.
  const auto file = thread->File("report.pdf");
  ASSERT_TRUE(file);
  const std::string drawn = thread->Drawn("report.pdf");
  EXPECT_TRUE(std::regex_match(drawn, std::regex(R"(report\(2\)\.pdf\.vtx[0-9]{1,3})"))) << drawn;
  EXPECT_EQ(WideToUtf8(file->GetVelotraFileName()), drawn);
  const std::string entries = thread->ResumeEntries("report.pdf");
  EXPECT_NE(entries.find(JsonQuote((folder / drawn).string())), std::string::npos) << entries;
}

TEST_F(DownloadNamingJobTest, OverwriteReplacesTheTargetAndAFileWithoutAFreePartialNameEndsInError) {
  WriteFile(folder / "a.bin", "old");
  TakeAllTemporaryNames(folder, "full.bin");
  const auto thread =
      Run("job-overwrite", "overwrite", Serve({{"a.bin", 300000}, {"full.bin", 1000}, {"b.bin", 500000}}));
  EXPECT_TRUE(ReadFile(folder / "a.bin") == ReadFile(served / "a.bin"));
  EXPECT_TRUE(ReadFile(folder / "b.bin") == ReadFile(served / "b.bin"));
  EXPECT_FALSE(fs::exists(folder / "full.bin"));
  EXPECT_FALSE(Asked("full.bin"));
  const auto full = thread->File("full.bin");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->IsTransferError());
  EXPECT_FALSE(full->GetErrorCode().empty());
  // Only the 1000 names that were there before.
  EXPECT_EQ(PartialFiles(folder).size(), 1000u);
}

TEST_F(DownloadNamingJobTest, NosendSkipsAPresentTargetAndRecordsNothing) {
  WriteFile(folder / "kept.bin", "old");
  const auto thread = Run("job-nosend", "nosend", Serve({{"kept.bin", 300000}, {"new.bin", 200000}}));
  EXPECT_EQ(ReadFile(folder / "kept.bin"), "old");
  EXPECT_FALSE(Asked("kept.bin"));
  EXPECT_TRUE(ReadFile(folder / "new.bin") == ReadFile(served / "new.bin"));
  const auto kept = thread->File("kept.bin");
  ASSERT_TRUE(kept);
  EXPECT_EQ(env.store->SelectDownloadResumeFileInfo("", kept), "");
}

// An earlier transfer of big.bin, which had named it earlierName, wrote the
// first two slices into its partial file and stored them, then stopped; a
// relay of the same file continues that partial file from its stored slices.
void DownloadNamingJobTest::ExpectRelayContinues(const std::string& earlierName, const std::string& earlierId,
                                                 const std::string& laterId) {
  constexpr int64_t kSlice = 262144;
  constexpr int64_t kSize = 4 * kSlice + 1000;
  constexpr int64_t kKept = 2 * kSlice;
  const std::string files = Serve({{"big.bin", kSize}});
  const std::string content = ReadFile(served / "big.bin");
  const std::string partialName = earlierName + ".vtx7";

  const auto earlierInfo =
      ParsedDownload(earlierId, R"({"rootpath":)" + JsonQuote(folder.string()) +
                                    R"(,"target-action":"relay","files":)" + files +
                                    R"(,"sliceSize":262144,"sessionCount":2})");
  ASSERT_TRUE(earlierInfo);
  const auto earlier = boost::make_shared<TestDownloadThread>(earlierInfo);
  ASSERT_TRUE(earlier->ParseFileList());
  const auto file = FirstFile(earlier);
  ASSERT_TRUE(file);
  file->SetNewFileName(W(earlierName));
  file->SetVelotraFileName(W(partialName));
  file->SetSliceSize(kSlice);
  file->SetCreatedSliceSize(kKept + kSlice);
  WriteFile(folder / partialName, content.substr(0, kKept));
  ASSERT_TRUE(env.store->OpenTransferDownloadFileInfoDB(earlierId));
  ASSERT_TRUE(env.store->OpenTransferDownloadFileSliceDB(earlierId));
  ASSERT_TRUE(env.store->UpsertTransferDownloadFileInfo(earlierId, "", file));
  // The third slice was under way: its row counts none of its bytes.
  for (int64_t start = 0; start <= kKept; start += kSlice) {
    const int64_t held = start < kKept ? kSlice : 0;
    const auto slice = boost::make_shared<CDownloadFileSlice>();
    slice->SetTransferStartOffset(start);
    slice->SetTransferEndOffset(start + kSlice - 1);
    slice->SetTotalTransferBytes(held);
    slice->SetTransferBytes(held);
    slice->SetReceivedSize(held);
    slice->SetTransferCompleted(held == kSlice);
    ASSERT_TRUE(env.store->UpsertTransferDownloadFileSlice(earlierId, file, slice));
  }
  env.store->CloseTransferDownloadFileInfoDB(earlierId);
  env.store->CloseTransferDownloadFileSliceDB(earlierId);
  ASSERT_TRUE(env.store->InsertDownloadResumeFileInfo(earlierId, "", file));

  const auto thread = Run(laterId, "relay", files);
  EXPECT_TRUE(ReadFile(folder / earlierName) == content);
  const auto finished = thread->File("big.bin");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->resumeTransferId, earlierId);
  EXPECT_EQ(finished->resumeRowId, file->GetRowId());
  EXPECT_EQ(WideToUtf8(finished->GetVelotraFileName()), partialName);
  // Only the missing bytes were fetched: the server saw no range below the
  // kept length, and the rest was asked for.
  std::set<uint64_t> asked;
  for (const auto& [name, first] : AskedRanges(server.LogLines(), "docs"))
    if (name == "big.bin") asked.insert(first);
  EXPECT_FALSE(asked.empty());
  for (const uint64_t first : asked) EXPECT_GE(first, static_cast<uint64_t>(kKept));
  EXPECT_TRUE(asked.count(static_cast<uint64_t>(kKept)));
  EXPECT_TRUE(PartialFiles(folder).empty());
}

TEST_F(DownloadNamingJobTest, RelayContinuesAnEarlierTransfersPartialFileFromItsStoredSlices) {
  ExpectRelayContinues("big.bin", "relay-earlier", "relay-later");
}

TEST_F(DownloadNamingJobTest, RelayContinuesAnEarlierTransfersNumberedFile) {
  // The earlier transfer found big.bin present and numbered its file.
  WriteFile(folder / "big.bin", "old");
  ExpectRelayContinues("big(1).bin", "relay-numbered-earlier", "relay-numbered-later");
  EXPECT_EQ(ReadFile(folder / "big.bin"), "old");
}

}  // namespace
