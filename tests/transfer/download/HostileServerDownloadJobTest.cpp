// Whole download jobs against a server that answers badly on purpose: data
// the agent did not ask for (a longer range, the whole file for a range,
// another Content-Range, an endless body), answers without a byte (empty,
// or cut before their first byte), huge error pages, listing pages that
// are cut, large or name a file the agent refuses, a partial file left by
// another download of the same name. Whatever the server does, the job
// neither crashes nor writes outside its folder; it completes a file only
// byte-identical and at its announced size, or fails it with a clear record
// within its retries and their pauses, and leaves no empty file behind.
// A stop during a slow answer ends the job within a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "tests/support/TestSupport.h"
#include "tests/transfer/download/WholeDownloadJobTest.h"
#include "transfer/model/FileSlice.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

constexpr uint64_t kFileSize = 2500000;  // three slices of 1,000,000 bytes
constexpr const char* kName = "data.bin";

class HostileServerDownloadJobTest : public WholeDownloadJobTest {
 protected:
  void SetUp() override {
    WholeDownloadJobTest::SetUp();
    options->dsc = 2;
    options->retryTransferCount = 2;
    options->retryTransferDelay = 1;
    content = Serve(kName, kFileSize, 46);
  }

  void Faults(const std::string& rules) {
    std::string why;
    ASSERT_TRUE(peer.server->SetFaults(R"({"rules":[)" + rules + "]}", why)) << why;
  }

  // Every file the job left, relative to the test's folder: nothing may
  // lie outside the download folder.
  std::vector<std::string> Left() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      if (!entry.is_directory()) out.push_back(fs::relative(entry.path(), dir.path()).generic_string());
    return out;
  }

  bool Reported(const std::string& text) {
    for (const TransferErrorInfo& error : Errors())
      if (WideToUtf8(error.message + L"\n" + error.detail).find(text) != std::string::npos) return true;
    return false;
  }

  // Before each case of a table: an empty download folder, no events or
  // errors, a queue of its own (a job stops its addition queue when it
  // ends) and no faults.
  void NewCase() {
    fs::remove_all(downloads);
    fs::create_directories(downloads);
    events.clear();
    errors.clear();
    queue = boost::make_shared<CAdditionFileInfoQueue>();
    peer.server->ClearFaults();
  }

  // Stops the running job and joins it; a failure names how long the join
  // took when it outlasted bound.
  ::testing::AssertionResult StopEndsTheJobWithin(std::chrono::milliseconds bound) {
    const auto stopped = std::chrono::steady_clock::now();
    manager->Stop(false);
    auto joined = std::async(std::launch::async, [&] { manager->Join(); });
    const bool ended = joined.wait_for(bound) == std::future_status::ready;
    joined.wait();
    const auto took = std::chrono::steady_clock::now() - stopped;
    if (ended) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }

  std::string content;
};

struct HostileCase {
  const char* name;
  std::string rules;
  bool completes;              // the job retries its way to the whole file
  const char* reported;        // else: a text of the failure's record
  size_t maxSliceRequests;     // ranged requests the job may send at most
  int pauses = 0;              // retry pauses (1 s each) the job waits at least
};

TEST_F(HostileServerDownloadJobTest, BadAnswersNeverBecomeData) {
  const std::vector<HostileCase> cases = {
      // Persistent faults on the second slice: the slice cannot be resumed
      // from them, is asked again twice after a pause, and the file fails.
      {"206 announced longer than its range", R"({"action":"rangeSlice","offset":1000000,"extraBodyBytes":4096})",
       false, "Content-Length 1004096 does not answer bytes 1000000-1999999", 12},
      {"200 with the whole file", R"({"action":"rangeSlice","offset":1000000,"ignoreRange":true})", false,
       "with the whole resource", 12},
      {"another Content-Range", R"({"action":"rangeSlice","offset":1000000,"contentRange":"bytes 0-999999/2500000"})",
       false, "does not answer bytes 1000000-1999999", 12},
      {"206 without a byte", R"({"action":"rangeSlice","offset":0,"emptyBody":true})", false,
       "the answer brought no byte", 12, 2},
      // The true Content-Range and Content-Length, then the close: libcurl
      // calls it a partial file, and it still brought nothing.
      {"206 closed before its first byte", R"({"action":"rangeSlice","offset":0,"closeBeforeBody":true})", false,
       "the answer brought no byte", 12, 2},
      {"500 with a 64 MiB page", R"({"action":"rangeSlice","offset":0,"status":500,"fillerBodyBytes":67108864})",
       false, "", 12},
      // Faults that pass: the asked bytes are taken and nothing past them.
      {"206 running past its range", R"({"action":"rangeSlice","offset":0,"extraBodyBytes":4096,"noContentLength":true})",
       true, "", 12},
      {"a shorter range than asked", R"({"action":"rangeSlice","offset":1000000,"extraBodyBytes":4096,)"
                                     R"("noContentLength":true,"contentRange":"bytes 1000000-1004095/2500000"})",
       true, "", 12},
      {"endless body", R"({"action":"rangeSlice","offset":1000000,"endlessBody":true})", true, "", 12},
      {"whole file once", R"({"action":"rangeSlice","offset":2000000,"ignoreRange":true,"times":1})", true, "", 12},
      {"empty answer once", R"({"action":"rangeSlice","offset":0,"emptyBody":true,"times":1})", true, "", 12, 1},
      {"closed before its first byte once",
       R"({"action":"rangeSlice","offset":0,"closeBeforeBody":true,"times":1})", true, "", 12, 1},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    NewCase();
    Faults(c.rules);
    const size_t before = LinesOf("rangeSlice").size();
    AddPlain(std::string("/files/") + kName, kFileSize, kName);
    Job(true);
    const auto started = std::chrono::steady_clock::now();
    RunJob();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(c.pauses))
        << "the slice was asked again without its pause\n"
        << JobLog();

    EXPECT_TRUE(Saw("end"));
    const fs::path target = downloads / kName;
    for (const std::string& path : Left()) EXPECT_EQ(path.rfind("downloads/", 0), 0u) << path;
    EXPECT_LE(LinesOf("rangeSlice").size() - before, c.maxSliceRequests);
    if (c.completes) {
      EXPECT_TRUE(Saw("complete")) << JobLog();
      EXPECT_EQ(ReadFile(target), content);
      EXPECT_TRUE(NoPartialFiles());
      continue;
    }
    EXPECT_FALSE(Saw("complete")) << JobLog();
    EXPECT_TRUE(Saw("error"));
    ASSERT_FALSE(Errors().empty()) << JobLog();
    if (*c.reported != '\0') {
      // Went through the slice's retries rather than failing at once.
      EXPECT_TRUE(Reported("cannot resume this slice")) << JobLog();
      EXPECT_TRUE(Reported(c.reported)) << JobLog();
    }
    // The failed file leaves no final name and no empty partial file; a
    // partial file with bytes may stay for a later resume.
    EXPECT_FALSE(fs::exists(target));
    for (const auto& entry : fs::directory_iterator(downloads)) EXPECT_GT(fs::file_size(entry.path()), 0u);
  }
}

// A listing of the served file and, when given, more entries; entries may
// carry a "thumbnail" the agent does not read, to make the page large.
std::string Listing(const std::string& more = "", size_t thumbnailBytes = 0) {
  std::string entry = std::string(R"({"downloadUrl":"{base}/files/)") + kName + R"(","printFileName":")" + kName +
                      R"(","fileSize":)" + std::to_string(kFileSize);
  if (thumbnailBytes > 0) entry += R"(,"thumbnail":")" + std::string(thumbnailBytes, 'T') + "\"";
  return R"({"files":[)" + entry + "}" + (more.empty() ? "" : "," + more) + "]}";
}

// The longest line of a text, line ends not counted.
size_t LongestLine(const std::string& text) {
  size_t longest = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  return longest;
}

struct ListingCase {
  const char* name;
  std::string rules;
  std::string listing;
  bool fileArrives;       // the served file is downloaded whole
  const char* reported;   // a text of the one failure's record, or none
  size_t listingRequests;  // pages asked: a failed page is not asked again
};

TEST_F(HostileServerDownloadJobTest, ListingPagesThatAreCutLargeOrNameARefusedFileEndClearly) {
  const std::string hugeName(256 * 1024, 'n');
  // An entry of the served file under a name of `bytes` bytes.
  const auto named = [](size_t bytes) {
    return R"({"downloadUrl":"{base}/files/data.bin","printFileName":")" + std::string(bytes, 'n') +
           R"(","fileSize":)" + std::to_string(kFileSize) + "}";
  };
  const std::vector<ListingCase> cases = {
      // A name whose partial file (".vtx0" added) keeps the bound of a
      // local name arrives; one that does not, one past the bound itself
      // and one of 1 MiB are passed over with the reason, read as the page
      // is, without the name being copied whole.
      {"a 250-byte name beside a served file", "", Listing(named(250)), true, nullptr, 1},
      {"a 251-byte name beside a served file", "", Listing(named(251)), true, "has a part longer than 255 bytes", 1},
      {"a 256-byte name beside a served file", "", Listing(named(256)), true, "has a part longer than 255 bytes", 1},
      {"a 1 MiB name beside a served file", "", Listing(named(1024 * 1024)), true,
       "has a part longer than 255 bytes", 1},
      // Nothing listed: the job has no file to fetch.
      {"a page closed before its first byte", R"({"action":"listFiles","closeBeforeBody":true})", Listing(), false,
       "File access failed.", 1},
      {"a page of 3 MiB", "", Listing("", 3 * 1024 * 1024), true, nullptr, 1},
      // No file of that name can be made: the file is passed over with its
      // record, the listed one beside it still arrives, and no log line
      // holds the whole name.
      {"a 256 KiB name beside a served file", "",
       Listing(R"({"downloadUrl":"{base}/files/data.bin","printFileName":")" + hugeName + R"(","fileSize":10})"),
       true, "File access failed.", 1},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.name);
    NewCase();
    if (!c.rules.empty()) Faults(c.rules);
    WriteFile(peer.root() / "serve" / "listing.json", c.listing);
    const size_t before = LinesOf("listFiles").size();
    AddListing("/list/listing.json");
    Job(true);
    ASSERT_TRUE(FinishesWithin([&] { RunJob(); }, std::chrono::seconds(60))) << JobLog();

    EXPECT_TRUE(Saw("end"));
    EXPECT_EQ(LinesOf("listFiles").size() - before, c.listingRequests);
    for (const std::string& path : Left()) EXPECT_EQ(path.rfind("downloads/", 0), 0u) << path;
    if (c.fileArrives) {
      EXPECT_EQ(ReadFile(downloads / kName), content) << JobLog();
    } else {
      EXPECT_FALSE(fs::exists(downloads / kName));
    }
    const auto reported = Errors();
    if (c.reported == nullptr) {
      EXPECT_TRUE(Saw("complete")) << JobLog();
      EXPECT_TRUE(reported.empty()) << JobLog();
    } else {
      EXPECT_FALSE(Saw("complete")) << JobLog();
      EXPECT_TRUE(Saw("error"));
      ASSERT_EQ(reported.size(), 1u) << JobLog();
      EXPECT_TRUE(Reported(c.reported)) << WideToUtf8(reported[0].message).substr(0, 300);
    }
    const std::string log = JobLog();
    EXPECT_LE(LongestLine(log), CVeloLog::kMaxLineLength + 128) << log.substr(0, 2048);
  }
}

// The listed file's name is refused before the job's workers all run, and
// the owner lets that failure end the job: it ends with that cause alone,
// not with a second one from a worker that was no longer started.
TEST_F(HostileServerDownloadJobTest, AListingEntryRefusedAsTheWorkersStartIsTheJobsOnlyError) {
  WriteFile(peer.root() / "serve" / "listing.json",
            R"({"files":[{"downloadUrl":"{base}/files/data.bin","printFileName":"../escape.bin","fileSize":10}]})");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    events.clear();
    errors.clear();
    queue = boost::make_shared<CAdditionFileInfoQueue>();
    AddListing("/list/listing.json");
    Job(false);
    StopOnError();
    ASSERT_TRUE(FinishesWithin([&] { RunJob(); }, std::chrono::seconds(30))) << JobLog();
    EXPECT_TRUE(Saw("error")) << JobLog();
    EXPECT_FALSE(Saw("cancel"));
    const auto reported = Errors();
    ASSERT_EQ(reported.size(), 1u) << JobLog();
    EXPECT_EQ(reported[0].type, L"FileAccess") << reported[0].code;
    EXPECT_EQ(manager->GetErrorInfo().code, reported[0].code);
    EXPECT_EQ(JobLog().find("RunSessionManagerThread Failed"), std::string::npos) << JobLog();
    EXPECT_FALSE(fs::exists(dir.path() / "escape.bin"));
  }
}

TEST_F(HostileServerDownloadJobTest, ALeftoverPartialFileIsStartedAnew) {
  // Another download of the same name left a longer partial file and no
  // record: none of its bytes survive.
  WriteFile(downloads / (std::string(kName) + ".vtx0"), std::string(4 * kFileSize, 'L'));
  AddPlain(std::string("/files/") + kName, kFileSize, kName);
  Job(true);
  RunJob();
  EXPECT_TRUE(Saw("complete")) << JobLog();
  EXPECT_EQ(fs::file_size(downloads / kName), kFileSize);
  EXPECT_EQ(ReadFile(downloads / kName), content);
  EXPECT_TRUE(NoPartialFiles());
}

// A partial file taken over with a record of what was written: one slice
// of the record, 600,000 bytes into the first slice, or none; and maybe
// the next slice, handed out before the stop but never sent a byte.
struct TakeOverCase {
  const char* name;
  size_t contentBytes;  // the partial file begins with this much of the file
  size_t fillerBytes;   // then holds this much that is no part of it
  int64_t recorded;     // bytes the record counts at 0 (-1: no record)
  bool emptyNext;       // the record also holds the slice at 1,000,000, empty
  uint64_t kept;        // what the job keeps of the partial file
};

TEST_F(HostileServerDownloadJobTest, APartialFileTakenOverKeepsOnlyWhatItsRecordCounts) {
  const std::vector<TakeOverCase> cases = {
      {"bytes past the record", 600000, 4 * kFileSize, 600000, false, 600000},
      {"no usable record", 0, 4 * kFileSize, -1, false, 0},
      {"a record that claims more than the file holds", 100000, 0, 600000, false, 0},
      {"an empty slice after a part-written one", 600000, 0, 600000, true, 600000},
  };
  const fs::path partial = downloads / (std::string(kName) + ".vtx0");
  for (const TakeOverCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads);
    fs::create_directories(downloads);
    events.clear();
    WriteFile(partial, content.substr(0, c.contentBytes) + std::string(c.fillerBytes, 'L'));
    const auto resume = [&] {
      manager->SetDuplicateFileCallback(
          [](boost::shared_ptr<CFileInfoList>, CTransferManagerBaseThread::FileInfoPtr, int& resumed, int&) {
            resumed = 1;
            return true;
          });
      manager->SetSaveFileCallback([&c](CTransferManagerBaseThread::FileInfoPtr, uint64_t start) {
        if (c.recorded < 0 || !(start == 0 || (start == 1000000 && c.emptyNext)))
          return CTransferManagerBaseThread::SlicePtr();
        auto slice = boost::make_shared<CDownloadFileSlice>();
        slice->SetTransferStartOffset(static_cast<int64_t>(start));
        slice->SetTransferEndOffset(static_cast<int64_t>(start) + 999999);
        const int64_t written = start == 0 ? c.recorded : 0;
        slice->SetTransferBytes(written);
        slice->SetTotalTransferBytes(written);
        return CTransferManagerBaseThread::SlicePtr(slice);
      });
    };

    // Taken over while the server holds every slice: nothing is written
    // yet, the partial file is what the take-over left of it.
    peer.server->ClearFaults();
    Faults(R"({"action":"rangeSlice","stall":true})");
    const size_t before = LinesOf("rangeSlice").size();
    queue = boost::make_shared<CAdditionFileInfoQueue>();
    AddPlain(std::string("/files/") + kName, kFileSize, kName);
    Job(true);
    resume();
    ASSERT_TRUE(manager->Start(false, true));
    ASSERT_TRUE(WaitUntil([&] { return LinesOf("rangeSlice").size() > before; }, std::chrono::seconds(10)))
        << JobLog();
    std::error_code ec;
    EXPECT_EQ(fs::file_size(partial, ec), c.kept);
    manager->Stop(false);
    manager->Join();

    // The next run completes the file from what was kept.
    peer.server->ClearFaults();
    const size_t asked = LinesOf("rangeSlice").size();
    events.clear();
    queue = boost::make_shared<CAdditionFileInfoQueue>();
    AddPlain(std::string("/files/") + kName, kFileSize, kName);
    Job(true);
    resume();
    RunJob();
    EXPECT_TRUE(Saw("complete")) << JobLog();
    EXPECT_EQ(ReadFile(downloads / kName), content);
    EXPECT_TRUE(NoPartialFiles());
    bool fromZero = false;
    const auto lines = LinesOf("rangeSlice");
    for (size_t i = asked; i < lines.size(); ++i) fromZero |= lines[i].find("\"bytes=0-") != std::string::npos;
    EXPECT_EQ(fromZero, c.kept == 0);
  }
}

TEST_F(HostileServerDownloadJobTest, AFileGivenUpLeavesNoEmptyFileWhileTheJobGoesOn) {
  // One slice drip-fed to one session for about 25 s; the other session
  // meets the failing file.
  Serve("slow.bin", 500000, 47);
  Faults(R"({"action":"rangeSlice","fileName":"data.bin","emptyBody":true},)"
         R"({"action":"rangeSlice","fileName":"slow.bin","rateBytesPerSecond":20000})");
  AddPlain(std::string("/files/") + kName, kFileSize, kName);
  AddPlain("/files/slow.bin", 500000, "slow.bin");
  Job(true);
  ASSERT_TRUE(manager->Start(false, true));
  ASSERT_TRUE(WaitUntil([&] { return !Errors().empty(); }, std::chrono::seconds(30))) << JobLog();
  // Removed when the file is given up, not when the job ends.
  EXPECT_TRUE(WaitUntil(
      [&] { return !fs::exists(downloads / kName) && !fs::exists(downloads / (std::string(kName) + ".vtx0")); },
      std::chrono::seconds(5)))
      << JobLog();
  EXPECT_FALSE(Saw("end")) << "the slow file keeps the job going";
  EXPECT_TRUE(fs::exists(downloads / "slow.bin.vtx0"));
  manager->Stop(false);
  manager->Join();
  EXPECT_TRUE(Saw("cancel"));
}

TEST_F(HostileServerDownloadJobTest, AJobWithAFileGivenUpNeverEndsComplete) {
  // The first slice of data.bin never brings a byte, so the owner gives the
  // file up; its last slice drips for far longer than the job runs, so the
  // job ends, and stops its sessions, while that fetch is under way.
  const std::string kept = Serve("kept.bin", 300000, 48);
  Faults(R"({"action":"rangeSlice","fileName":"data.bin","offset":0,"emptyBody":true},)"
         R"({"action":"rangeSlice","fileName":"data.bin","offset":2000000,"rateBytesPerSecond":5000})");
  AddPlain(std::string("/files/") + kName, kFileSize, kName);
  AddPlain("/files/kept.bin", 300000, "kept.bin");
  Job(true);
  RunJob();

  EXPECT_TRUE(Saw("end"));
  EXPECT_TRUE(Saw("error")) << JobLog();
  EXPECT_FALSE(Saw("complete")) << JobLog();
  EXPECT_TRUE(manager->IsTransferFail());
  EXPECT_FALSE(manager->IsError()) << "a given-up file is not the job's error";
  const auto reported = Errors();
  ASSERT_FALSE(reported.empty()) << JobLog();
  // Only the file's own failure reaches the owner, never the fetch the
  // job's end broke off.
  for (const TransferErrorInfo& error : reported) {
    EXPECT_EQ(WideToUtf8(error.fileText), kName) << error.code << JobLog();
    EXPECT_EQ(WideToUtf8(error.detail), "the answer brought no byte") << error.code << JobLog();
  }
  EXPECT_EQ(ReadFile(downloads / "kept.bin"), kept);
  EXPECT_FALSE(fs::exists(downloads / kName));
}

TEST_F(HostileServerDownloadJobTest, AStopEndsTheSessionsPauseBeforeAskingAgain) {
  // Every answer for the first slice is empty: the session pauses the
  // retry delay (half a minute here) before it asks again.
  options->retryTransferDelay = 30;
  Faults(R"({"action":"rangeSlice","fileName":"data.bin","offset":0,"emptyBody":true})");
  AddPlain(std::string("/files/") + kName, kFileSize, kName);
  Job(true);
  ASSERT_TRUE(manager->Start(false, true));
  ASSERT_TRUE(WaitUntil([&] { return JobLog().find("the answer brought no byte") != std::string::npos; },
                        std::chrono::seconds(20)))
      << JobLog();
  EXPECT_TRUE(StopEndsTheJobWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(Saw("cancel")) << JobLog();
  EXPECT_TRUE(Errors().empty()) << "stopped within the slice's retries";
}

struct SlowCase {
  const char* name;
  std::string rules;
  std::string action;  // the request the job waits on when it is stopped
  bool listing;
};

TEST_F(HostileServerDownloadJobTest, AStopEndsTheJobWithinASecondWhateverTheServerDoes) {
  const std::vector<SlowCase> cases = {
      {"slow drip", R"({"action":"rangeSlice","rateBytesPerSecond":2000})", "rangeSlice", false},
      {"silent server", R"({"action":"rangeSlice","stall":true})", "rangeSlice", false},
      {"slow error page", R"({"action":"rangeSlice","status":500,"fillerBodyBytes":10000000,"rateBytesPerSecond":2000})",
       "rangeSlice", false},
      {"slow listing", R"({"action":"listFiles","status":200,"fillerBodyBytes":262144000,"rateBytesPerSecond":100000})",
       "listFiles", true},
      {"silent listing", R"({"action":"listFiles","stall":true})", "listFiles", true},
  };
  for (const SlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    queue = boost::make_shared<CAdditionFileInfoQueue>();
    peer.server->ClearFaults();
    Faults(c.rules);
    const size_t before = LinesOf(c.action).size();
    if (c.listing) {
      AddListing("/list/files.json");
    } else {
      AddPlain(std::string("/files/") + kName, kFileSize, kName);
    }
    Job(true);
    ASSERT_TRUE(manager->Start(false, true));
    ASSERT_TRUE(WaitUntil([&] { return LinesOf(c.action).size() > before; }, std::chrono::seconds(10)))
        << JobLog();
    EXPECT_TRUE(StopEndsTheJobWithin(std::chrono::seconds(1)));
    EXPECT_TRUE(Saw("cancel")) << JobLog();
    EXPECT_FALSE(Saw("complete"));
    // A listing stopped before the workers start leaves no failure behind.
    EXPECT_TRUE(Errors().empty()) << JobLog();
  }
}

}  // namespace
