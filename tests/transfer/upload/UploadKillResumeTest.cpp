// An upload killed in the middle (SIGKILL) and started again with the same
// transferId: the server's resume record makes the second run send only
// what is missing, and the file arrives whole, whether or not the server
// names "file_neednewupload" and in both forms of its record. An encrypted
// upload goes on likewise from the slices it stored, whose cipher blocks
// chain what is still to send.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testkit/transfer/PeerCipher.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/upload/UploadJobHarness.h"

extern char** environ;

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Thirty-two slices, as many as a 64 MiB file of 2 MiB slices has, in a
// quarter of the bytes pushed through the sanitizer build.
constexpr uint64_t kFileSize = 16ull * 1024 * 1024;
constexpr uint64_t kSliceSize = 524288;
constexpr int kSessions = 4;

// A child process running the driver; killed when the test leaves early.
class Driver {
 public:
  explicit Driver(const fs::path& request) {
    const std::string program = (BinDir() / "upload_job_driver").string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(request.c_str()), nullptr};
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~Driver() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      Wait();
    }
  }
  bool Started() const { return pid > 0; }
  void Kill() { kill(pid, SIGKILL); }
  // The exit status, or -1 for a signal.
  int Wait() {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool Exited(int& code) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid) return false;
    pid = -1;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

 private:
  pid_t pid = -1;
};

// The story of every test: a 16 MiB file, its upload killed once the
// server holds a third of it, then run again to its end.
class KillStory {
 public:
  explicit KillStory(velo::testkit::FakeTransferServerOptions serverOptions = {})
      : server(std::move(serverOptions)), source(dir.path() / "big.bin") {
    WriteFile(source, RandomText(kFileSize, 20));
  }

  // Writes the driver's request; extra holds further members of it.
  void WriteRequest(const std::string& extra = "") {
    WriteFile(request, R"({"transferId":"kill-resume","uploadUrl":")" + server.server->url() + R"(","paths":[)" +
                           JsonQuote(source.string()) + "]" + extra + R"(,"options":{"uss":)" +
                           std::to_string(kSliceSize) + R"(,"usc":)" + std::to_string(kSessions) +
                           R"(,"attachFileSize":-1,"basicLog":true,"resumeInfoPath":)" +
                           JsonQuote((dir.path() / "resume").string()) + "}}");
  }

  std::optional<velo::testkit::FileReport> Report() {
    return server.server->FileReportOf("kill-resume", "", "big.bin");
  }
  uint64_t Held() {
    const auto report = Report();
    return report ? report->heldBytes : 0;
  }

  // The first run, killed with the file incomplete on the server. In it
  // every slice of the second half is read at 4 KiB/s: that run reaches a
  // third of the file at full speed but cannot finish within the wait, so
  // the kill always lands with the file incomplete, however slow the
  // machine is.
  void RunAndKill() {
    std::string slowHalf;
    for (uint64_t offset = kFileSize / 2; offset < kFileSize; offset += kSliceSize)
      slowHalf += std::string(slowHalf.empty() ? "" : ",") + R"({"action":"attachFile","offset":)" +
                  std::to_string(offset) + R"(,"rateBytesPerSecond":4096})";
    std::string why;
    ASSERT_TRUE(server.server->SetFaults(R"({"rules":[)" + slowHalf + "]}", why)) << why;
    {
      Driver first(request);
      ASSERT_TRUE(first.Started());
      int code = 0;
      ASSERT_TRUE(WaitUntil([&] { return Held() >= kFileSize / 3 || first.Exited(code); }, 120s));
      first.Kill();
      first.Wait();
    }
    heldAtKill = Held();
    ASSERT_GE(heldAtKill, kFileSize / 3) << "the first run ended before it could be killed";
    ASSERT_LT(heldAtKill, kFileSize);
    const auto report = Report();
    ASSERT_TRUE(report);
    receivedAtKill = report->counters.bytesReceived;
    ASSERT_TRUE(server.server->SetFaults(R"({"rules":[]})", why)) << why;
  }

  // The second run, served at full speed, to its end.
  void RunToEnd() {
    Driver second(request);
    ASSERT_TRUE(second.Started());
    int code = -1;
    ASSERT_TRUE(WaitUntil([&] { return second.Exited(code); }, 180s));
    EXPECT_EQ(code, 0);
    const auto report = Report();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->completed);
    // What the server made of it (decrypted, for an encrypted upload).
    EXPECT_EQ(velo::testkit::Sha256Hex(ReadFile(server.server->FilePath("kill-resume", "", "big.bin"))),
              velo::testkit::Sha256Hex(ReadFile(source)));
  }

  // Only the slices in flight at the kill (one per session at most) came
  // twice; everything the agent had seen acknowledged was not sent again.
  // A slice can be in flight whole: the server took all of it and the kill
  // came before its answer was stored, so the bound is inclusive.
  // `streamSize` is what one pass sends (an encrypted stream carries its
  // padding).
  void ExpectOnlyTheMissingSlicesSent(uint64_t streamSize = kFileSize) {
    const auto report = Report();
    ASSERT_TRUE(report);
    EXPECT_LE(report->counters.bytesReceivedTwice, kSessions * kSliceSize);
    EXPECT_LE(report->counters.bytesReceived, streamSize + kSessions * kSliceSize);
  }

  ScopedVeloRoot root;
  TempDir dir;
  ServerUnderTest server;
  const fs::path source;
  const fs::path request = dir.path() / "request.json";
  uint64_t heldAtKill = 0, receivedAtKill = 0;
};

// How the server answers getFileInfo in one case of the plain story.
struct ServerCase {
  const char* name;
  bool sendNeedNewUpload;
  velo::testkit::UploadSettings::ResumeForm resumeForm;
};

void PrintTo(const ServerCase& c, std::ostream* out) { *out << c.name; }

class UploadKillResume : public ::testing::TestWithParam<ServerCase> {};

TEST_P(UploadKillResume, SecondRunSendsOnlyWhatIsMissing) {
  const ServerCase& c = GetParam();
  velo::testkit::FakeTransferServerOptions serverOptions;
  serverOptions.upload.sendNeedNewUpload = c.sendNeedNewUpload;
  serverOptions.upload.resumeForm = c.resumeForm;
  KillStory story(serverOptions);
  story.WriteRequest();
  ASSERT_NO_FATAL_FAILURE(story.RunAndKill());
  ASSERT_NO_FATAL_FAILURE(story.RunToEnd());
  story.ExpectOnlyTheMissingSlicesSent();
}

// The server names the need for a new upload, or leaves the tag out (an
// absent tag reads as "go on"); its record is the resume object or the
// list of uploaded parts.
INSTANTIATE_TEST_SUITE_P(
    Answers, UploadKillResume,
    ::testing::Values(ServerCase{"NeedNewUploadZero", true, velo::testkit::UploadSettings::ResumeForm::kObject},
                      ServerCase{"NoNeedNewUploadTag", false, velo::testkit::UploadSettings::ResumeForm::kObject},
                      ServerCase{"NoNeedNewUploadTagPartsList", false,
                                 velo::testkit::UploadSettings::ResumeForm::kParts}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

// An encrypted upload keeps its slices in the transfer state store as a
// page thread does. The second run goes on from the stored slices that
// match the server's record, continuing the cipher chain from their
// blocks, and the server decrypts the source; when the stored slices do
// not match (gone, or made under another key) the file goes whole again
// and the server still decrypts the source.
struct EncryptedCase {
  const char* name;
  bool dropStoredSlices;  // the slice rows are gone before the second run
  bool otherKey;          // the second run has another key
};

void PrintTo(const EncryptedCase& c, std::ostream* out) { *out << c.name; }

class UploadKillResumeEncrypted : public ::testing::TestWithParam<EncryptedCase> {};

TEST_P(UploadKillResumeEncrypted, StoredSlicesCarryTheCipherChain) {
  const EncryptedCase& c = GetParam();
  velo::testkit::FakeTransferServerOptions serverOptions;
  serverOptions.upload.sendNeedNewUpload = false;
  KillStory story(serverOptions);
  const std::string state = (story.dir.path() / "state").string();
  const auto keyed = [&](const std::string& key) {
    return R"(,"encrypt":true,"fileKey":")" + key + R"(","fileIv":"000102030405060708090a0b0c0d0e0f","storeFolder":)" +
           JsonQuote(state);
  };
  const std::string key(64, 'a');
  story.WriteRequest(keyed(key));
  ASSERT_NO_FATAL_FAILURE(story.RunAndKill());
  if (c.dropStoredSlices) {
    // The slice file with its side files; the file rows stay.
    for (const auto& entry : fs::directory_iterator(fs::path(state) / "transferInfo" / "kill-resume"))
      if (entry.path().filename().string().rfind("transferUploadFileSlice", 0) == 0) fs::remove(entry.path());
  }
  if (c.otherKey) story.WriteRequest(keyed(std::string(64, 'b')));
  ASSERT_NO_FATAL_FAILURE(story.RunToEnd());
  if (!c.dropStoredSlices && !c.otherKey) {
    story.ExpectOnlyTheMissingSlicesSent(kFileSize + 16);
    return;
  }
  // Sent whole: the second run alone brought every byte of the stream.
  const auto report = story.Report();
  ASSERT_TRUE(report);
  EXPECT_GE(report->counters.bytesReceived - story.receivedAtKill, kFileSize + 16);
}

INSTANTIATE_TEST_SUITE_P(Stored, UploadKillResumeEncrypted,
                         ::testing::Values(EncryptedCase{"SlicesMatch", false, false},
                                           EncryptedCase{"SlicesGone", true, false},
                                           EncryptedCase{"OtherKey", false, true}),
                         [](const ::testing::TestParamInfo<EncryptedCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
