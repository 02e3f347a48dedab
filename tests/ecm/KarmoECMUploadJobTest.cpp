// ECM upload jobs end to end against the fake ECM server: the folders
// mirrored from the page's chosen entries, one document upload per file
// (its fields, its whole file as one part, the job's title), the error
// records of refused and broken answers, a failed folder ending the job
// before any upload, redirects, and cancels that come while a request runs
// or while the run waits on the folder queue.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ecm/KarmoECMUploadManagerThread.h"
#include "ecm/KarmoECMUploadScheduleThread.h"
#include "tests/ecm/EcmTestSupport.h"
#include "tests/transfer/upload/UploadJobHarness.h"
#include "transfer/model/FileSlice.h"

namespace {

using namespace velo::test;
using velo::testkit::EcmRequest;
using velo::testkit::FakeEcmServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One ECM upload job: the options, list and queues a page would hand it,
// run to its end on the test's thread.
class EcmUploadJob {
 public:
  // The manager is not built here, so a test can still change options and fill the list and queues
  // before its first call that reaches Manager().
  EcmUploadJob(const std::string& transferId, const FakeEcmServer& server) : job(transferId) {
    job.UseServer(server);
    // The trailing slash belongs to the option only: the upload requests are expected to carry
    // "/docs" in their path field.
    job.options->rootPath = L"/docs/";
    job.options->uss = 1048576;
    job.options->usc = 1;
  }
  // Builds the manager on first use and hands back the same one afterwards, so Error() reads the
  // record of the job that Run() or the test itself started. The callbacks are in place before the
  // caller gets the reference, so no Start can come ahead of them.
  CKarmoECMUploadManagerThread& Manager() {
    if (!manager) {
      manager = boost::make_shared<CKarmoECMUploadManagerThread>(job.options, job.fileList, job.additionQueue,
                                                                 folderQueue, nullptr);
      // The callbacks hold a bare this and write a plain string without a lock. The wrapper
      // therefore has to stay where it is until the job is over, and the tests read ended after
      // Join(). It stays empty if no callback ran.
      manager->SetTransferCompleteCallback([this] { ended = "complete"; });
      manager->SetTransferErrorCallback([this] { ended = "error"; });
      manager->SetTransferCancelCallback([this] { ended = "cancel"; });
    }
    return *manager;
  }
  // The page's end mark on the addition queue only: the folder queue stays
  // empty.
  void EndList() {
    auto end = boost::make_shared<CAdditionUploadFileInfo>();
    end->isEndOfList = true;
    job.additionQueue->Push(end);
  }
  // Runs the job to its end.
  void Run() {
    // A fatal assertion in a helper leaves only the helper: if Start fails, Join is skipped and
    // the test goes on, where its check of ended then fails on the empty string.
    ASSERT_TRUE(Manager().Start(false, false));
    Manager().Join();
  }
  // A listed file (as a resumed or command job holds them) for the server.
  void List(const fs::path& path, const std::string& url, const std::wstring& folderName = L"") {
    // The file goes straight into the job's list, past both queues. With the default empty folder
    // name it belongs in the root path; a name such as "sub" makes the run create a folder first.
    auto file = UploadRecord(path, url);
    file->SetFolderName(folderName);
    job.fileList->AddFileInfo(file);
  }
  // A chosen entry into both queues, as the page hands it over.
  void Choose(const fs::path& path, const fs::path& base, const std::string& url) {
    // Both queues get the same record object, not two copies. The server folder follows from path
    // relative to base: src/tree with base src becomes /docs/tree.
    auto record = boost::make_shared<CAdditionUploadFileInfo>();
    record->url = Utf8ToWide(url);
    record->path = Utf8ToWide(path.string());
    record->baseFolder = Utf8ToWide(base.string());
    job.additionQueue->Push(record);
    folderQueue->Push(record);
  }
  void EndChoice() {
    // Both queues need the mark once entries were chosen. Without the one on the folder queue the
    // run keeps waiting for the next record, which the cancel test below uses on purpose.
    auto end = boost::make_shared<CAdditionUploadFileInfo>();
    end->isEndOfList = true;
    job.additionQueue->Push(end);
    folderQueue->Push(end);
  }
  TransferErrorInfo Error() { return Manager().GetErrorInfo(); }

  // Members are destroyed from the last to the first, so the wrapper lets go of the manager before
  // the folder queue and the job data that the manager was given.
  EcmJob job;
  boost::shared_ptr<CAdditionFileInfoQueue> folderQueue = boost::make_shared<CAdditionFileInfoQueue>();
  boost::shared_ptr<CKarmoECMUploadManagerThread> manager;
  std::string ended;
};

// GoogleTest makes a new fixture for each test, so each starts with its own directory and server,
// and the exact request counts below hold only that test's traffic.
class KarmoECMUploadJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = StartEcmServer(dir.path() / "server");
    // A fatal failure in SetUp keeps the test body from running. The folder is registered by a
    // direct call, which must not show up as a "regfol" request: the last test expects none.
    ASSERT_FALSE(server->RegisterFolder("/docs").empty());
  }
  void SetFaults(const std::string& json) {
    std::string error;
    ASSERT_TRUE(server->SetFaults(json, error)) << error;
  }
  // The path must have no leading slash. Joining an absolute path with operator/ drops the left
  // side, so "/docs/a.txt" would point outside the temporary directory, while "docs/a.txt" lands
  // in the server's store.
  fs::path Stored(const std::string& path) const { return dir.path() / "server" / "store" / path; }

  // Declared before the server so that it is destroyed after it: the server keeps its store in
  // this directory.
  TempDir dir;
  std::unique_ptr<FakeEcmServer> server;
};

TEST_F(KarmoECMUploadJobTest, EveryListedFileIsOneDocumentWithTheFirstPreparedNameAsTitle) {
  // A 10 MiB file despite a 1 MiB slice size, a 0-byte file and a small
  // one, none with a title of the page's.
  const fs::path big = dir.path() / "src" / "big.bin";
  const fs::path empty = dir.path() / "src" / "empty.txt";
  const fs::path small = dir.path() / "src" / "small.txt";
  WriteBytes(big, 10 * 1024 * 1024);
  WriteBytes(empty, 0);
  WriteBytes(small, 1000);
  EcmUploadJob upload("ecm-listed", *server);
  // The order matters: big.bin is listed first and is the name expected as the title of all three
  // documents.
  for (const auto& path : {big, empty, small}) upload.List(path, server->UploadUrl());
  upload.job.options->karmoECMUploadInfo->isMulti = true;
  upload.EndList();
  upload.Run();

  EXPECT_EQ(upload.ended, "complete") << upload.Error().code << " " << WideToUtf8(upload.Error().detail);
  const auto uploads = server->Requests("upload");
  ASSERT_EQ(uploads.size(), 3u);
  std::map<std::string, uint64_t> parts;
  for (const auto& request : uploads) {
    // The names are compared as a vector, so their order in the request is checked as well as
    // their presence.
    EXPECT_EQ(FieldNames(request),
              (std::vector<std::string>{"user", "path", "docTitle", "isMulti", "isAvailableZipUpload"}));
    EXPECT_EQ(request.Field("user"), "alice");
    EXPECT_EQ(request.Field("path"), "/docs");
    EXPECT_EQ(request.Field("docTitle"), "big.bin");
    EXPECT_EQ(request.Field("isMulti"), "true");
    EXPECT_EQ(request.Field("isAvailableZipUpload"), "false");
    // Fatal, because the next line indexes the first part and would read past an empty vector.
    ASSERT_EQ(request.files.size(), 1u);
    // Keyed by file name, so the requests may arrive in any order. A file sent twice in place of
    // another would leave two entries here and fail the comparison below, even though the request
    // count is three.
    parts[request.files[0].first] = request.files[0].second;
  }
  EXPECT_EQ(parts, (std::map<std::string, uint64_t>{{"big.bin", 10 * 1024 * 1024}, {"empty.txt", 0}, {"small.txt", 1000}}));
  for (const auto& path : {big, empty, small})
    EXPECT_EQ(ReadFile(Stored("docs/" + path.filename().string())), ReadFile(path)) << path;
  for (const auto& path : {big, empty, small}) {
    const auto file = boost::dynamic_pointer_cast<CTransferFileInfo>(upload.job.fileList->FindFileInfo(
        "u-" + path.filename().string()));
    if (!file) continue;  // a finished file may leave the list
    EXPECT_TRUE(file->IsTransferCompleted());
    // Cut at 1048576 bytes, the 10 MiB file would make ten slices; an ECM upload keeps each file
    // whole, so one is expected whatever the size.
    EXPECT_EQ(file->GetFileSliceCount(), 1);
  }
  EXPECT_EQ(upload.Manager().GetTransferredBytes(), upload.Manager().GetTotalBytes());
  // The session's lines name the ECM session.
  EXPECT_NE(upload.job.Log("BASIC").find("CKarmoECMUploadTransferThread Terminate\r\n"), std::string::npos);
  // This search cannot hit the ECM session's own name by accident: there "Upload" follows an M, so
  // "CUpload" does not occur in it.
  EXPECT_EQ(upload.job.Log("BASIC").find("CUploadTransferThread"), std::string::npos);
}

TEST_F(KarmoECMUploadJobTest, APageTitleStaysTheTitleOfEveryDocument) {
  const fs::path a = dir.path() / "src" / "a.txt";
  const fs::path b = dir.path() / "src" / "b.txt";
  WriteBytes(a, 10);
  WriteBytes(b, 20);
  EcmUploadJob upload("ecm-title", *server);
  // Set before the manager is built. The counterpart of the test above: with a title given,
  // neither the first nor the second file's name may replace it.
  upload.job.options->karmoECMUploadInfo->docTitle = L"Quarterly";
  upload.List(a, server->UploadUrl());
  upload.List(b, server->UploadUrl());
  upload.EndList();
  upload.Run();
  EXPECT_EQ(upload.ended, "complete");
  const auto uploads = server->Requests("upload");
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& request : uploads) EXPECT_EQ(request.Field("docTitle"), "Quarterly");
}

TEST_F(KarmoECMUploadJobTest, AChosenTreeIsMirroredParentsFirstThenItsFilesUploadedIntoIt) {
  // src/tree/{top.txt, a/{one.txt, b/two.txt}, empty/, c/d/three.txt}
  const fs::path tree = dir.path() / "src" / "tree";
  WriteBytes(tree / "top.txt", 100);
  WriteBytes(tree / "a" / "one.txt", 2000);
  WriteBytes(tree / "a" / "b" / "two.txt", 300000);
  WriteBytes(tree / "c" / "d" / "three.txt", 5);
  fs::create_directories(tree / "empty");
  EcmUploadJob upload("ecm-tree", *server);
  // The base is the parent of the chosen folder, so "tree" itself is part of each mirrored path
  // instead of its contents landing directly in /docs.
  upload.Choose(tree, tree.parent_path(), server->UploadUrl());
  upload.EndChoice();
  upload.Run();
  EXPECT_EQ(upload.ended, "complete") << upload.Error().code << " " << WideToUtf8(upload.Error().detail);

  // The folder creations: each folder once, a parent before its children,
  // each followed by its authority setting for the ID the server gave.
  const auto requests = server->Requests();
  std::vector<std::string> created;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].action != "regfol") continue;
    const std::string path = requests[i].Field("path");
    // A "regfol" request counts as a folder creation only if its url field is the server's
    // RegfolUrl(); others are passed over.
    if (requests[i].Field("url") != server->RegfolUrl()) continue;
    created.push_back(path);
    // Guards the look at the next request. The two must be direct neighbours in the log, so an
    // upload or another folder between a creation and its authority setting fails the test.
    ASSERT_LT(i + 1, requests.size());
    EXPECT_EQ(requests[i + 1].action, "authSetting") << path;
  }
  const std::set<std::string> expected{"/docs/tree",     "/docs/tree/a",       "/docs/tree/a/b", "/docs/tree/c",
                                       "/docs/tree/c/d", "/docs/tree/empty"};
  // The set drops order and repeats, so this line settles only which folders were made; the call
  // below checks the order and that none comes twice.
  EXPECT_EQ(std::set<std::string>(created.begin(), created.end()), expected);
  // First every folder once, parents first, each with its authority.
  ExpectParentsFirstOncePerFolder(MirroredFolders(requests), expected);

  // One upload per file, into its folder, byte-identical.
  const auto uploads = server->Requests("upload");
  // Four files, four uploads: the empty folder adds a creation but no upload.
  ASSERT_EQ(uploads.size(), 4u);
  std::map<std::string, std::string> placed;
  for (const auto& request : uploads) {
    ASSERT_EQ(request.files.size(), 1u);
    placed[request.files[0].first] = request.Field("path");
  }
  EXPECT_EQ(placed, (std::map<std::string, std::string>{{"top.txt", "/docs/tree"},
                                                         {"one.txt", "/docs/tree/a"},
                                                         {"two.txt", "/docs/tree/a/b"},
                                                         {"three.txt", "/docs/tree/c/d"}}));
  for (const char* file : {"top.txt", "a/one.txt", "a/b/two.txt", "c/d/three.txt"})
    EXPECT_EQ(ReadFile(Stored(std::string("docs/tree/") + file)), ReadFile(tree / file)) << file;
  // No file path leads to this folder, so it exists only if the mirroring walks the folders
  // themselves and not just the parents of files.
  EXPECT_TRUE(fs::is_directory(Stored("docs/tree/empty")));
}

TEST_F(KarmoECMUploadJobTest, RefusedAndBrokenAnswersBecomeTheJobsError) {
  // The first three cases end in the same error: a SUCCESS status is not enough, the answer must
  // also name a document with a non-empty docId. An answer that is not JSON gives 50000, and a
  // failed HTTP status is itself the code, here 503.
  struct Case {
    const char* name;
    std::string rule;
    int code;
    const wchar_t* type;
    const wchar_t* title;
  } cases[] = {
      {"fail status", R"({"action":"upload","customErrorCode":3,"customMsg":"no"})", 20007, L"FileAccess",
       L"Save path does not exist in the server."},
      {"empty document array", R"({"action":"upload","status":200,"body":"{\"status\":\"SUCCESS\",\"data\":{\"document\":[]}}"})",
       20007, L"FileAccess", L"Save path does not exist in the server."},
      {"empty docId", R"({"action":"upload","status":200,"body":"{\"status\":\"SUCCESS\",\"data\":{\"document\":[{\"docId\":\"\"}]}}"})",
       20007, L"FileAccess", L"Save path does not exist in the server."},
      {"no JSON", R"({"action":"upload","status":200,"body":"<html>busy</html>"})", 50000, L"AttachFile",
       L"Exception has occurred in the server script."},
      {"HTTP 503", R"({"action":"upload","status":503,"body":"down"})", 503, L"AttachFile",
       L"Exception has occurred while checking the server."},
  };
  const fs::path file = dir.path() / "src" / "one.txt";
  WriteBytes(file, 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetFaults(R"({"rules":[)" + c.rule + "]}");
    // c must be a reference for the pointer difference to work: it points into the array, so the
    // jobs are named ecm-refused-0 to ecm-refused-4. A copy of the element would have an unrelated
    // address.
    EcmUploadJob upload(std::string("ecm-refused-") + std::to_string(&c - cases), *server);
    upload.List(file, server->UploadUrl());
    upload.EndList();
    upload.Run();
    EXPECT_EQ(upload.ended, "error");
    const TransferErrorInfo error = upload.Error();
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.type, c.type);
    EXPECT_EQ(error.title, c.title);
    EXPECT_EQ(error.step, L"attachFile");
    EXPECT_EQ(error.filePath, Utf8ToWide(file.string()));
  }
}

TEST_F(KarmoECMUploadJobTest, AFailedFolderEndsTheJobBeforeAnyUpload) {
  SetFaults(R"({"rules":[{"action":"regfol","customErrorCode":1,"customMsg":"denied"}]})");
  const fs::path file = dir.path() / "src" / "one.txt";
  WriteBytes(file, 100);
  EcmUploadJob upload("ecm-folder-fails", *server);
  // The folder name is what makes the run send a folder creation, which the rule above refuses;
  // without it the job would go straight to the upload.
  upload.List(file, server->UploadUrl(), L"sub");
  upload.EndList();
  upload.Run();
  EXPECT_EQ(upload.ended, "error");
  const TransferErrorInfo error = upload.Error();
  EXPECT_EQ(error.code, 20007);
  EXPECT_EQ(error.type, L"FileAccess");
  EXPECT_EQ(error.step, L"CreateFolders");
  // The space at the end is part of the expected text, and the message must repeat the title
  // exactly.
  EXPECT_EQ(error.title, L"No permission to write in the upload path of the server ");
  EXPECT_EQ(error.message, error.title);
  EXPECT_TRUE(server->Requests("upload").empty());
  EXPECT_NE(upload.job.Log("BASIC").find("Upload Error - CreateFolders Failed\r\n"), std::string::npos);
  // No session was started: none wrote its start or end line.
  for (const char* log : {"BASIC", "DEBUG"})
    EXPECT_EQ(upload.job.Log(log).find("CKarmoECMUploadTransferThread"), std::string::npos) << log;
}

TEST_F(KarmoECMUploadJobTest, ARedirectIsFollowedWithTheSameFieldsAndTheBytesCountedOnce) {
  // The rule applies once, so the first upload is redirected and the second is accepted. Clients
  // commonly turn a POST into a GET on a 302, which would lose the form; the comparison of the
  // fields below rules that out.
  SetFaults(R"({"rules":[{"action":"upload","redirect":"self","redirectStatus":302,"times":1}]})");
  const fs::path file = dir.path() / "src" / "moved.bin";
  WriteBytes(file, 3 * 1024 * 1024);
  EcmUploadJob upload("ecm-redirect", *server);
  upload.List(file, server->UploadUrl());
  upload.EndList();
  upload.Run();
  EXPECT_EQ(upload.ended, "complete");
  const auto uploads = server->Requests("upload");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].fields, uploads[1].fields);
  EXPECT_EQ(ReadFile(Stored("docs/moved.bin")), ReadFile(file));
  // Two requests were made for one file, yet the count must end at 3145728 bytes. Adding up both
  // attempts would push it past the total.
  EXPECT_EQ(upload.Manager().GetTransferredBytes(), 3u * 1024 * 1024);
  EXPECT_EQ(upload.Manager().GetTotalBytes(), 3u * 1024 * 1024);
}

TEST_F(KarmoECMUploadJobTest, AResetWhileTheJobIsCancelledRecordsNoError) {
  // The server holds the upload; the cancel breaks the request off.
  SetFaults(R"({"rules":[{"action":"upload","stall":true}]})");
  const fs::path file = dir.path() / "src" / "held.bin";
  WriteBytes(file, 100000);
  EcmUploadJob upload("ecm-cancel", *server);
  upload.List(file, server->UploadUrl());
  upload.EndList();
  // Started by hand instead of through Run(), because the cancel has to come between Start and
  // Join.
  ASSERT_TRUE(upload.Manager().Start(false, false));
  // Waits until the server has logged the upload, so that the cancel meets a running request and
  // not a job still getting ready. The 20 second limit keeps a job that sends nothing from hanging
  // the test.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       server->Requests("upload").empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  upload.Manager().Stop(false);
  upload.Manager().Join();
  EXPECT_EQ(upload.ended, "cancel");
  EXPECT_FALSE(upload.Manager().IsError());
  EXPECT_EQ(upload.Error().code, 0);
  const auto file0 = boost::dynamic_pointer_cast<CTransferFileInfo>(upload.job.fileList->FindFileInfo("u-held.bin"));
  // A cancelled file must still be in the list, unlike a finished one, which may have left it.
  // Fatal, because the pointer is used right after.
  ASSERT_TRUE(file0);
  EXPECT_TRUE(file0->GetErrorCode().empty());
  EXPECT_TRUE(file0->GetErrorMessage().empty());
}

TEST_F(KarmoECMUploadJobTest, ACancelWhileTheRunWaitsForTheFolderQueueEndsTheJobAtOnce) {
  const fs::path file = dir.path() / "src" / "one.txt";
  WriteBytes(file, 10);
  EcmUploadJob upload("ecm-wait", *server);
  // One entry, no end mark yet: the run waits for the page's next record.
  upload.Choose(file, dir.path() / "src", server->UploadUrl());
  ASSERT_TRUE(upload.Manager().Start(false, false));
  // An empty folder queue shows that the run has taken the only entry and has nothing left but to
  // wait for the next one.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       upload.folderQueue->GetCount() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  // Taken before Stop, so the one second limit covers both the request to cancel and the time the
  // run needs to wake and end.
  const auto asked = std::chrono::steady_clock::now();
  upload.Manager().Stop(false);
  upload.Manager().Join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(upload.ended, "cancel");
}

TEST_F(KarmoECMUploadJobTest, AFolderQueueEmptyAtTheLookIsNotWaitedOn) {
  const fs::path file = dir.path() / "src" / "one.txt";
  WriteBytes(file, 10);
  EcmUploadJob upload("ecm-no-wait", *server);
  upload.List(file, server->UploadUrl());
  // Marks the end on the addition queue only. If the run waited on the folder queue here, no
  // record would ever come and the Join in Run() would not return.
  upload.EndList();
  // Nothing in the folder queue: the run neither waits nor creates a folder.
  upload.Run();
  EXPECT_EQ(upload.ended, "complete");
  EXPECT_TRUE(server->Requests("regfol").empty());
  EXPECT_EQ(server->Requests("upload").size(), 1u);
}

}  // namespace
