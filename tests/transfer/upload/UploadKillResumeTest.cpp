// An upload killed in the middle (SIGKILL) and started again with the same
// transferId: the server's resume record makes the second run send only
// what is missing, and the file arrives whole, whether or not the server
// names "file_neednewupload" and in both forms of its record.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/upload/UploadJobHarness.h"

extern char** environ;

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kFileSize = 64ull * 1024 * 1024;
constexpr uint64_t kSliceSize = 2097152;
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

// How the server answers getFileInfo in one case of the story below.
struct ServerCase {
  const char* name;
  bool sendNeedNewUpload;
  velo::testkit::UploadSettings::ResumeForm resumeForm;
};

void PrintTo(const ServerCase& c, std::ostream* out) { *out << c.name; }

class UploadKillResume : public ::testing::TestWithParam<ServerCase> {};

TEST_P(UploadKillResume, SecondRunSendsOnlyWhatIsMissing) {
  const ServerCase& c = GetParam();
  ScopedVeloRoot root;
  TempDir dir;
  velo::testkit::FakeTransferServerOptions serverOptions;
  serverOptions.upload.sendNeedNewUpload = c.sendNeedNewUpload;
  serverOptions.upload.resumeForm = c.resumeForm;
  ServerUnderTest server(serverOptions);
  const fs::path source = dir.path() / "big.bin";
  WriteFile(source, RandomText(kFileSize, 20));
  const fs::path request = dir.path() / "request.json";
  WriteFile(request, R"({"transferId":"kill-resume","uploadUrl":")" + server.server->url() + R"(","paths":[)" +
                         JsonQuote(source.string()) + R"(],"options":{"uss":)" + std::to_string(kSliceSize) +
                         R"(,"usc":)" + std::to_string(kSessions) + R"(,"attachFileSize":-1,"basicLog":true,)" +
                         R"("resumeInfoPath":)" + JsonQuote((dir.path() / "resume").string()) + "}}");
  // In the first run every slice of the second half is read at 16 KiB/s:
  // that run reaches a third of the file at full speed but cannot finish
  // within the wait below, so the kill always lands with the file
  // incomplete, however slow the machine is. The second run is served at
  // full speed.
  std::string slowHalf;
  for (uint64_t offset = kFileSize / 2; offset < kFileSize; offset += kSliceSize)
    slowHalf += std::string(slowHalf.empty() ? "" : ",") + R"({"action":"attachFile","offset":)" +
                std::to_string(offset) + R"(,"rateBytesPerSecond":16384})";
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[)" + slowHalf + "]}", why)) << why;
  const auto held = [&] {
    const auto report = server.server->FileReportOf("kill-resume", "", "big.bin");
    return report ? report->heldBytes : 0;
  };

  {
    Driver first(request);
    ASSERT_TRUE(first.Started());
    int code = 0;
    ASSERT_TRUE(WaitUntil([&] { return held() >= kFileSize / 3 || first.Exited(code); }, 120s));
    first.Kill();
    first.Wait();
  }
  const uint64_t heldAtKill = held();
  ASSERT_GE(heldAtKill, kFileSize / 3) << "the first run ended before it could be killed";
  ASSERT_LT(heldAtKill, kFileSize);
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[]})", why)) << why;

  Driver second(request);
  ASSERT_TRUE(second.Started());
  int code = -1;
  ASSERT_TRUE(WaitUntil([&] { return second.Exited(code); }, 180s));
  EXPECT_EQ(code, 0);

  const auto report = server.server->FileReportOf("kill-resume", "", "big.bin");
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->completed);
  EXPECT_EQ(ReadFile(server.server->FilePath("kill-resume", "", "big.bin")), ReadFile(source));
  // Only slices the server held in part at the kill (one per session at
  // most) came twice; everything it held whole was not sent again.
  EXPECT_LT(report->counters.bytesReceivedTwice, kSessions * kSliceSize);
  EXPECT_LT(report->counters.bytesReceived, kFileSize + kSessions * kSliceSize);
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

}  // namespace
