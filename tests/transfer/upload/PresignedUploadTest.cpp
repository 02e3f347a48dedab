// Pre-signed uploads against the fake transfer server: attachFile announces
// each slice and hands out a storage URL, the session PUTs the bytes there,
// confirms the part with attachFileSliceCompleted and closes the file with
// the part ETags the storage answered.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "tests/support/TestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/job/JobTestManager.h"
#include "tests/transfer/upload/UploadSessionHarness.h"
#include "testkit/transfer/DownloadActions.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferItem.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/upload/UploadManagerThread.h"
#include "transfer/upload/UploadTransferThread.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The resume test at the end writes 5 * kMiB out as 5242880 in its JSON, so a change of its slice
// size has to be made in both places.
constexpr int64_t kMiB = 1024 * 1024;

// The tests take one of two routes. Some start the schedule and sessions and wait for the file to
// finish. The others hold an IdleSession and call SendAttachFile, then SendAttachFileByPut, by
// hand, so that each step's result can be checked on its own.
class PresignedUploadTest : public UploadSessionFixture {
 protected:
  void SetUp() override {
    // The base set-up runs first, so nothing it puts into the options can replace the values
    // below.
    UploadSessionFixture::SetUp();
    options->preSignedUrl = true;
    // The cookie and the custom header are markers: the first test looks for them in the storage's
    // log lines, where neither may appear.
    options->cookie = "JSESSION=cookie-for-the-transfer-server";
    options->AddCustomHeader(L"X-Job-Header", L"job-only");
    options->httpLog = true;
  }

  // A record whose parts are confirmed one by one.
  boost::shared_ptr<CUploadFileInfo> Confirmed(const fs::path& path, const std::string& url) {
    auto file = UploadRecord(path, url);
    // The job's preSignedUrl option makes attachFile hand out a URL. This flag on the record adds
    // the attachFileSliceCompleted call after the PUT; a record straight from UploadRecord goes
    // without that call.
    file->SetUsePresignedUrl(true);
    return file;
  }

  // Joins the server's log lines into one text for the message of a failed wait.
  std::string ServerLog(ServerUnderTest& server) {
    std::string all;
    for (const auto& line : server.LogLines()) all += line + "\n";
    return all;
  }

  // The signature of a storage URL as the storage computes it, without its
  // escapes and short of its "&" (a text no log should hold).
  static std::string SignatureCore(const std::wstring& url) {
    // The token is what stands between "/put/" and "?": for "/put/abc?sig=x" it is "abc", and the
    // signature is computed over "put/abc". The text must contain "/put/", but host and scheme
    // don't matter, so a bare request target works as well as a full URL.
    const std::string text = WideToUtf8(url);
    const size_t put = text.find("/put/");
    const std::string token = text.substr(put + 5, text.find('?') - put - 5);
    const std::string signature = velo::testkit::StorageSignature("put/" + token);
    // With no "&" in the signature, find gives npos and substr keeps the whole text.
    return signature.substr(0, signature.find('&'));
  }

  // The request target of a server log line.
  static std::string LoggedTarget(const std::string& line) {
    // Takes the text from behind the key up to the next quote, so a line holding
    // "target":"/put/abc?sig=x" gives /put/abc?sig=x. A line without the key gives an empty
    // string, which then fails the caller's check for "?sig=".
    const std::string key = "\"target\":\"";
    const size_t at = line.find(key);
    if (at == std::string::npos) return {};
    return line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size());
  }

  // Gives an empty string when there is no such line, so a missing PUT shows up as a failed
  // expectation and not as an index past the end.
  std::string StorageLogLine(ServerUnderTest& server, size_t nth) {
    const auto lines = LinesOf(server, "storagePut");
    return nth < lines.size() ? lines[nth] : std::string();
  }
};

// 12 MiB + 12345 bytes in slices of 5 MiB make three parts, starting at 0, 5 MiB and 10 MiB, the
// last one 2 MiB + 12345 bytes long. Hence the three PUTs and three confirmations below.
TEST_F(PresignedUploadTest, PartsGoToStorageAndTheCloseNamesTheirETags) {
  ServerUnderTest server;
  const fs::path source = dir.path() / "parts.bin";
  WriteBytes(source, 12 * kMiB + 12345);
  options->uss = 5 * kMiB;
  auto file = Confirmed(source, server.server->url());

  manager->RunSchedule(2);
  // With two sessions the parts can finish in any order, so the confirmed starts are compared as a
  // set, while the close is still held to part order.
  manager->StartSessions(2);
  ASSERT_TRUE(schedule->AddFile(file));
  ASSERT_TRUE(WaitUntil([&] { return file->IsTransferCompleted(); }, 60s)) << ServerLog(server);

  EXPECT_EQ(ReadFile(server.server->FilePath("upload-sessions", "", "parts.bin")), ReadFile(source));
  // Each part makes up to three requests, but its bytes may count only once, so the total has to
  // equal the file size exactly.
  EXPECT_EQ(manager->GetTransferredBytes(), static_cast<uint64_t>(12 * kMiB + 12345));
  EXPECT_EQ(LinesOf(server, "storagePut").size(), 3u);
  const auto confirmations = LinesOf(server, "attachFileSliceCompleted");
  ASSERT_EQ(confirmations.size(), 3u);
  std::set<std::string> confirmedStarts;
  for (const auto& line : confirmations) {
    EXPECT_NE(LoggedFieldValue(line, "_crc32"), "") << line;
    EXPECT_EQ(LoggedFieldValue(line, "_slice_transfer"), "1");
    confirmedStarts.insert(LoggedFieldValue(line, "_start_offset"));
  }
  EXPECT_EQ(confirmedStarts, (std::set<std::string>{"0", std::to_string(5 * kMiB), std::to_string(10 * kMiB)}));
  // In this mode attachFile only announces a slice, so its log line must show an empty parts list;
  // the bytes belong in the PUT alone.
  for (const auto& line : LinesOf(server, "attachFile")) EXPECT_NE(line.find("\"parts\":[]"), std::string::npos) << line;

  // The close lists every part, in part order, with the storage's ETag
  // without its quotes; the server checks each against what it issued.
  const auto closes = LinesOf(server, "attachFileCompleted");
  ASSERT_EQ(closes.size(), 1u);
  const std::string parts = LoggedFieldValue(closes[0], "_partETags");
  rapidjson::Document list;
  // Text that doesn't parse leaves the document null, so the array check stops the test before
  // anything is indexed.
  list.Parse(parts.c_str());
  ASSERT_TRUE(list.IsArray()) << closes[0];
  ASSERT_EQ(list.Size(), 3u);
  for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
    // Part numbers start at 1: the first element of the list has index 1.
    EXPECT_EQ(list[i]["index"].GetInt(), static_cast<int>(i) + 1);
    const std::string tag = list[i]["eTag"].GetString();
    EXPECT_EQ(tag.find('"'), std::string::npos);
    // A tag that had kept its two quotes would be 34 characters long.
    EXPECT_EQ(tag.size(), 32u);
  }

  // The storage URL carries its own authorisation: the job's cookie and
  // custom headers stay with the transfer server.
  for (const auto& line : LinesOf(server, "storagePut")) {
    EXPECT_EQ(line.find("Cookie"), std::string::npos) << line;
    EXPECT_EQ(line.find("X-Job-Header"), std::string::npos) << line;
  }
  // The counter-check to the loop above: the header does show up in the log where it is sent, so
  // its absence from the storage lines means something.
  EXPECT_NE(LinesOf(server, "attachFile")[0].find("X-Job-Header"), std::string::npos);
}

TEST_F(PresignedUploadTest, ASliceWithCountedBytesPutsOnlyTheRest) {
  ServerUnderTest server;
  IdleSession session(0, *manager, options);
  WriteBytes(dir.path() / "rest.bin", 100000);
  auto file = UploadRecord(dir.path() / "rest.bin", server.server->url());
  auto item = NextSlice(file);
  ASSERT_TRUE(item);
  const auto slice = file->FindFileSlice(0);
  // The slice and the file keep separate byte counts, so both are moved on by the same 1000, as if
  // an earlier attempt had got that far. That leaves 100000 - 1000 = 99000 bytes, the figure
  // expected in the storage's log line.
  slice->SetTotalTransferBytes(1000);
  file->AddTransferBytes(1000);
  TransferErrorInfo error;
  // This call has to come first: it puts the storage URL on the slice, and SendAttachFileByPut
  // needs that URL.
  ASSERT_TRUE(session.thread->SendAttachFile(item, error)) << WideToUtf8(error.message);
  EXPECT_FALSE(slice->IsTransferCompleted()) << "attachFile only announced the slice";
  EXPECT_FALSE(slice->GetPresignedUrl().empty());
  ASSERT_TRUE(session.thread->SendAttachFileByPut(item, error)) << WideToUtf8(error.message);
  const std::string line = StorageLogLine(server, 0);
  EXPECT_NE(line.find("\"bytes\":99000"), std::string::npos) << line;
  EXPECT_TRUE(slice->IsTransferCompleted());
  EXPECT_EQ(LinesOf(server, "attachFileSliceCompleted").size(), 0u) << "the file asked for no confirmation";
  // The ETag is kept even without a confirmation, since the close has to name it.
  EXPECT_FALSE(slice->GetETag().empty());
  EXPECT_EQ(slice->GetETag().find(L'"'), std::wstring::npos);
  // The bytes landed where the rest of the slice begins.
  const std::string stored = ReadFile(server.server->FilePath("upload-sessions", "", "rest.bin"));
  // Only 99000 bytes were sent, yet the stored file is 100000 long, because they were written from
  // offset 1000 on. The first 1000 never travelled and are left out of the comparison.
  ASSERT_EQ(stored.size(), 100000u);
  EXPECT_EQ(stored.substr(1000), ReadFile(dir.path() / "rest.bin").substr(1000));
}

// One fault, with the error it must lead to and the number of PUTs that reach the storage. A count
// of 0 means the part failed before its bytes left; 1 means it failed at the storage or in the
// confirmation after it.
struct PutCase {
  const char* name;
  std::string rule;
  bool confirmed;  // the file asks for attachFileSliceCompleted
  int code;
  const wchar_t* type;
  // With an empty text the detail isn't compared at all.
  const wchar_t* detail;  // or empty
  size_t puts;
};

TEST_F(PresignedUploadTest, FailedPartsStayUnsent) {
  ServerUnderTest server;
  // The expected codes follow a pattern. An HTTP failure of the PUT keeps its status, 307 or 403.
  // A refusal by the transfer server is added to 50000, so code 3 gives 50003 and custom code 1200
  // gives 51200. Plain 50000 goes with an answer that lacks the URL or the code.
  const PutCase cases[] = {
      {"a 3xx is an HTTP failure", R"({"action":"storagePut","redirect":"self","redirectStatus":307})", false, 307,
       L"AttachFile", L"", 1},
      {"storage refuses", R"({"action":"storagePut","status":403,"body":"denied"})", false, 403, L"AttachFile",
       L"denied", 1},
      {"no URL for a part with bytes", R"({"action":"attachFile","tags":{"file_presignedurl":""}})", false, 50000,
       L"AttachFile", L"PreSignedUrl Empty", 0},
      {"no URL for a part to confirm", R"({"action":"attachFile","tags":{"file_presignedurl":""}})", true,
       50000, L"AttachFile", L"PreSignedUrl Empty", 0},
      {"confirmation refused", R"({"action":"attachFileSliceCompleted","code":3})", true, 50003, L"AttachFile", L"",
       1},
      {"confirmation is a custom refusal", R"({"action":"attachFileSliceCompleted","customErrorCode":1200})", true,
       51200, L"AttachFile", L"", 1},
      {"confirmation without a code", R"({"action":"attachFileSliceCompleted","status":200,"body":"ok"})", true,
       50000, L"AttachFile", L"ok", 1},
  };
  WriteBytes(dir.path() / "failing.bin", 7000);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetFaults(server, c.rule);
    // Each case gets a copy under its own name, failing-1.bin to failing-7.bin, so none meets what
    // an earlier one left on the server.
    const fs::path source = dir.path() / ("failing-" + std::to_string(++n) + ".bin");
    fs::copy_file(dir.path() / "failing.bin", source);
    auto file = c.confirmed ? Confirmed(source, server.server->url()) : UploadRecord(source, server.server->url());
    IdleSession session(0, *manager, options);
    auto item = NextSlice(file);
    ASSERT_TRUE(item);
    // The server and its log are shared by all the cases, so the PUTs of this one are counted as a
    // difference.
    const size_t putsBefore = LinesOf(server, "storagePut").size();
    TransferErrorInfo error;
    // Even an answer with an empty URL is a success at this step; the failure is expected from the
    // PUT step.
    ASSERT_TRUE(session.thread->SendAttachFile(item, error)) << WideToUtf8(error.message);
    EXPECT_FALSE(session.thread->SendAttachFileByPut(item, error));
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.type, c.type);
    if (*c.detail) {
      EXPECT_EQ(error.detail, c.detail);
    }
    EXPECT_EQ(LinesOf(server, "storagePut").size() - putsBefore, c.puts);
    // This holds also where the storage took the bytes and only the confirmation failed: without a
    // confirmation the part doesn't count as sent.
    EXPECT_FALSE(file->FindFileSlice(0)->IsTransferCompleted());
  }
}

// The same empty URL fails a file of 7000 bytes with 50000 in the table above. Here there are no
// bytes to put, so none is needed. The empty file still gets one slice, and that slice must be
// marked done.
TEST_F(PresignedUploadTest, AnEmptyFileWithoutAURLIsDoneAtOnce) {
  ServerUnderTest server;
  IdleSession session(0, *manager, options);
  SetFaults(server, R"({"action":"attachFile","tags":{"file_presignedurl":""}})");
  WriteBytes(dir.path() / "empty.txt", 0);
  auto file = UploadRecord(dir.path() / "empty.txt", server.server->url());
  auto item = NextSlice(file);
  ASSERT_TRUE(item);
  TransferErrorInfo error;
  ASSERT_TRUE(session.thread->SendAttachFile(item, error));
  EXPECT_TRUE(session.thread->SendAttachFileByPut(item, error));
  EXPECT_EQ(LinesOf(server, "storagePut").size(), 0u);
  EXPECT_TRUE(file->FindFileSlice(0)->IsTransferCompleted()) << "else the file could never be closed";
}

// 6 MiB in slices of 5 MiB make two parts and so two confirmations. The first is redirected back
// to the same server and sent again, which makes three log lines but still two PUTs.
TEST_F(PresignedUploadTest, ARedirectedConfirmationKeepsThePartsBytes) {
  ServerUnderTest server;
  const fs::path source = dir.path() / "moved.bin";
  WriteBytes(source, 6 * kMiB);
  options->uss = 5 * kMiB;
  SetFaults(server, R"({"action":"attachFileSliceCompleted","nth":[1],"redirect":"self","redirectStatus":307})");
  auto file = Confirmed(source, server.server->url());
  manager->RunSchedule(1);
  manager->StartSessions(1);
  ASSERT_TRUE(schedule->AddFile(file));
  ASSERT_TRUE(WaitUntil([&] { return file->IsTransferCompleted(); }, 60s)) << JobLog();
  EXPECT_EQ(LinesOf(server, "attachFileSliceCompleted").size(), 3u) << "one notice went twice";
  EXPECT_EQ(LinesOf(server, "storagePut").size(), 2u) << "no part went twice";
  // Counting the 5 MiB part again with its repeated notice would give 11 MiB here.
  EXPECT_EQ(manager->GetTransferredBytes(), static_cast<uint64_t>(6 * kMiB));
  EXPECT_EQ(file->GetTransferBytes(), static_cast<uint64_t>(6 * kMiB));
  EXPECT_EQ(ReadFile(server.server->FilePath("upload-sessions", "", "moved.bin")), ReadFile(source));
}

TEST_F(PresignedUploadTest, TheLogNamesTheStorageURLWithoutItsQuery) {
  ServerUnderTest server;
  IdleSession session(0, *manager, options);
  WriteBytes(dir.path() / "quiet.bin", 3000);
  auto file = UploadRecord(dir.path() / "quiet.bin", server.server->url());
  auto item = NextSlice(file);
  ASSERT_TRUE(item);
  TransferErrorInfo error;
  ASSERT_TRUE(session.thread->SendAttachFile(item, error));
  // The storage URL is signed in its query; the answer that handed it out
  // is in the HTTP log.
  const std::wstring url = file->FindFileSlice(0)->GetPresignedUrl();
  ASSERT_NE(url.find(L"?sig="), std::wstring::npos) << WideToUtf8(url);
  // The signature as sent starts 5 characters after the find position, the length of "?sig="; the
  // check before makes sure there is such a position.
  const std::string signature = WideToUtf8(url.substr(url.find(L"?sig=") + 5));
  // The PUT is made to fail so that there is an error record, whose URL must be free of the query
  // too.
  SetFaults(server, R"({"action":"storagePut","status":500,"body":"later"})");
  EXPECT_FALSE(session.thread->SendAttachFileByPut(item, error));
  EXPECT_EQ(error.url.find(L"?"), std::wstring::npos) << WideToUtf8(error.url);
  const std::string log = JobLog();
  EXPECT_NE(log.find("sendAttachFile\r\n"), std::string::npos) << "the exchanges are logged";
  // The URL must still be in the log, cut at its "?" and inside its tags, so a maintainer can see
  // which object was addressed.
  EXPECT_NE(log.find("<file_presignedurl>" + WideToUtf8(url.substr(0, url.find(L'?'))) + "</file_presignedurl>"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("PUT /put/"), std::string::npos);
  EXPECT_EQ(log.find(signature), std::string::npos);
  // The signature is searched for in two spellings, as sent and as computed, because a log that
  // wrote it without escapes would slip past the first search.
  EXPECT_EQ(log.find(SignatureCore(url)), std::string::npos);
}

// No file the job writes holds a signature of the storage URLs it was
// handed: not the job's logs (every level on), not the service log, not
// the resume folder, nor anything else under the test's root; nor the error
// records the page got.
TEST_F(PresignedUploadTest, NoStorageSignatureReachesAFileOfTheJob) {
  // In slices of 1 MiB, a.bin makes four parts and b.bin one, so several storage URLs are handed
  // out besides the one for the repeated part.
  ServerUnderTest server;
  const fs::path data = dir.path() / "signed";
  WriteBytes(data / "a.bin", 3 * kMiB + 100);
  WriteBytes(data / "b.bin", 70000);
  options->uss = kMiB;
  options->usc = 2;
  options->debugLog = true;
  options->MTLog = true;
  options->transferId = "signed-job";
  options->resumeInfoPath = Utf8ToWide((dir.path() / "resume").string());
  options->SetTransferServers(Utf8ToWide(server.server->url()));
  // One refused part: its error goes to the page, and the part again.
  SetFaults(server, R"({"action":"storagePut","nth":[2],"status":500,"body":"later"})");
  auto additions = boost::make_shared<CAdditionFileInfoQueue>();
  auto record = boost::make_shared<CAdditionUploadFileInfo>();
  record->url = Utf8ToWide(server.server->url());
  record->path = Utf8ToWide(data.string());
  additions->Push(record);
  // The end record must be pushed last, after the folder: it marks that no further files will
  // come.
  auto end = boost::make_shared<CAdditionUploadFileInfo>();
  end->isEndOfList = true;
  additions->Push(end);
  auto job = boost::make_shared<CUploadManagerThread>(options, boost::make_shared<CFileInfoList>(), additions, nullptr);
  std::mutex mutex;
  std::vector<TransferErrorInfo> reported;
  std::atomic<bool> complete{false};
  job->errorReportCallback = [&](TransferErrorInfo& error) {
    // The callback can run on the job's threads while the test waits, so the list is guarded, and
    // it is locked again when it is read below.
    std::lock_guard<std::mutex> lock(mutex);
    reported.push_back(error);
    return true;
  };
  // Together with the true returned above, this lets the refused part go again, so the job can
  // still complete.
  job->SetErrorStop(true);
  job->SetTransferCompleteCallback([&] { complete = true; });
  ASSERT_TRUE(job->Start(false, true));
  // The files are searched only after the job has ended, when it has written all it is going to
  // write.
  ASSERT_TRUE(FinishesWithin([&] { job->Join(); }, 120s));
  ASSERT_TRUE(complete) << WholeJobLog(*job);
  EXPECT_EQ(ReadFile(server.server->FilePath("signed-job", "", "a.bin")), ReadFile(data / "a.bin"));

  // The signatures the storage URLs carried, as sent and as computed.
  std::set<std::string> signatures;
  for (const auto& line : LinesOf(server, "storagePut")) {
    const std::string target = LoggedTarget(line);
    ASSERT_NE(target.find("?sig="), std::string::npos) << line;
    signatures.insert(target.substr(target.find("?sig=") + 5));
    // SignatureCore takes the bare target as well, since that contains "/put/".
    signatures.insert(SignatureCore(Utf8ToWide(target)));
  }
  // A URL adds two texts when its sent and computed forms differ, so one URL for each of the two
  // files makes four.
  ASSERT_GE(signatures.size(), 4u) << "at least one URL for each file";
  // Without this, a log that left the answers out altogether would pass the search below.
  EXPECT_NE(WholeJobLog(*job).find("<file_presignedurl>"), std::string::npos) << "the answers are logged";

  size_t files = 0;
  for (const fs::path& top : {root_.path(), dir.path()}) {
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      const std::string bytes = ReadFile(entry.path());
      for (const auto& signature : signatures)
        EXPECT_EQ(bytes.find(signature), std::string::npos) << entry.path() << " holds a signature";
    }
  }
  // The two source files lie under these folders and are counted as well, so more than 3 means the
  // walk met at least two others.
  EXPECT_GT(files, 3u);
  std::lock_guard<std::mutex> lock(mutex);
  // The refused part must have been reported, or the loop below would check nothing.
  EXPECT_FALSE(reported.empty());
  for (const auto& error : reported) {
    for (const std::wstring* text : {&error.url, &error.message, &error.detail, &error.title, &error.filePath})
      for (const auto& signature : signatures)
        EXPECT_EQ(WideToUtf8(*text).find(signature), std::string::npos) << WideToUtf8(*text);
  }
}

TEST_F(PresignedUploadTest, AResumedUploadClosesWithThePartsTheServerAlreadyHeld) {
  ServerUnderTest server;
  const fs::path source = dir.path() / "resumed.bin";
  WriteBytes(source, 6 * kMiB);
  options->uss = 5 * kMiB;

  // An earlier run stored part 1 and stopped.
  std::string firstETag;
  {
    // The earlier run has a manager and schedule of its own but the same options and server, so
    // what it stored is still there for the second run.
    auto earlier = boost::make_shared<SessionTestManager>(options, queue);
    auto earlierSchedule = earlier->UseUploadSchedule();
    IdleSession session(0, *earlier, options);
    auto file = UploadRecord(source, server.server->url());
    // Sliced as the run below slices it (its schedule runs with the job's
    // maximum; this one is driven by hand and would take the default).
    file->SetSliceSize(5 * kMiB);
    ASSERT_TRUE(earlierSchedule->AddFile(file));
    // The schedule isn't running here, so this call does its work once by hand: it cuts the next
    // slice and puts it in the manager's item queue, from which the next line takes it.
    earlierSchedule->HandleNextRequest(client, boost::make_shared<CScheduleItem>(CScheduleItem::kNext, file->GetUniqueId()));
    auto item = boost::dynamic_pointer_cast<CUploadTransferItem>(earlier->GetTransferItemQueue().WaitPop());
    ASSERT_TRUE(item);
    TransferErrorInfo error;
    ASSERT_TRUE(session.thread->SendAttachFile(item, error));
    ASSERT_TRUE(session.thread->SendAttachFileByPut(item, error)) << WideToUtf8(error.message);
    // The tag is copied out because the record is gone at the end of this block, while both the
    // faked answer and the last checks need it.
    firstETag = WideToUtf8(file->FindFileSlice(0)->GetETag());
    // The end offset is inclusive: part 1 ends at 5242879, and adding 1 gives the 5242880 written
    // in the parts list below.
    ASSERT_EQ(item->GetEndOffset() + 1, 5 * kMiB) << "part 1 is the size the parts list names";
    earlier->Stop(false);
    earlier->JoinWorkerThreads();
  }
  ASSERT_FALSE(firstETag.empty());

  // The server's parts list names it; only part 2 goes now, and the close
  // names both parts.
  SetFaults(server, R"({"action":"getFileInfo","tags":{"file_resumeinfo":"[{\"partNum\":1,\"eTag\":\")" + firstETag +
                        R"(\",\"size\":5242880}]"}})");
  // A new record carries nothing over from the first run, so it can learn of part 1 only from the
  // getFileInfo answer.
  auto file = UploadRecord(source, server.server->url());
  manager->RunSchedule(1);
  manager->StartSessions(1);
  ASSERT_TRUE(schedule->AddFile(file));
  ASSERT_TRUE(WaitUntil([&] { return file->IsTransferCompleted(); }, 60s))
      << (LinesOf(server, "attachFileCompleted").empty() ? JobLog() : LinesOf(server, "attachFileCompleted").back());
  // The server's log spans both runs; a third line would mean that part 1 had been sent again.
  EXPECT_EQ(LinesOf(server, "storagePut").size(), 2u) << "one PUT before the stop, one after";
  const auto closes = LinesOf(server, "attachFileCompleted");
  ASSERT_EQ(closes.size(), 1u);
  rapidjson::Document list;
  const std::string parts = LoggedFieldValue(closes[0], "_partETags");
  list.Parse(parts.c_str());
  ASSERT_TRUE(list.IsArray()) << closes[0];
  ASSERT_EQ(list.Size(), 2u) << parts;
  EXPECT_EQ(list[0]["index"].GetInt(), 1);
  // This run never put part 1, so its tag can only have come from the server's parts list.
  EXPECT_EQ(std::string(list[0]["eTag"].GetString()), firstETag);
  EXPECT_EQ(list[1]["index"].GetInt(), 2);
  EXPECT_EQ(ReadFile(server.server->FilePath("upload-sessions", "", "resumed.bin")), ReadFile(source));
}

}  // namespace
