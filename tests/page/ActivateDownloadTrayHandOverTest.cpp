// Command downloads the service hands to the user's tray program, with the
// velotray stand-in answering as the test scripts it: a folder the service
// cannot see but the tray finds, and a writable folder on a drive the tray
// reports as mapped, both go to the tray with "transferStart" (execute
// false); nothing is downloaded here and the job stays registered for the
// tray's results. A hand-over the tray refuses leaves the job running.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "common/StringConvert.h"
#include "page/download/ActivateDownloadTransferThread.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/page/DownloadTestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/tray/TrayFixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velo::test::JsonQuote;
using velo::test::WaitUntil;

namespace {

constexpr int kExchangeMs = 3000;

class ActivateDownloadTrayHandOver : public velo::test::TrayLinkFixture {
 protected:
  ActivateDownloadTrayHandOver() : TrayLinkFixture(kExchangeMs) {}
  void SetUp() override {
    env_ = std::make_unique<velo::test::ActivateEnvironment>();
    TrayLinkFixture::SetUp();
    served_ = server_.root() / "serve" / "docs";
    fs::create_directories(served_);
    velo::test::WriteFile(served_ / "a.bin", velo::test::RandomText(70000, 3));
  }
  void TearDown() override {
    TrayLinkFixture::TearDown();
    env_.reset();
  }

  std::string Request(const fs::path& folder) const {
    return R"({"rootpath":)" + JsonQuote(folder.string()) + R"(,"files":[)" +
           velo::test::FileEntry("a", server_.server->baseUrl() + "/files/docs/a.bin", "a.bin", 70000) +
           R"(],"sessionCount":2})";
  }

  // The transferStart requests the tray got for the id, parsed.
  std::vector<std::shared_ptr<rapidjson::Document>> Starts(const std::string& id) const {
    std::vector<std::shared_ptr<rapidjson::Document>> found;
    for (const std::string& text : RequestTexts()) {
      auto d = std::make_shared<rapidjson::Document>();
      d->Parse(text.c_str());
      if (d->HasParseError() || !d->IsObject() || !d->HasMember("action") || (*d)["action"] != "transferStart" ||
          !d->HasMember("transferId") || (*d)["transferId"] != id.c_str())
        continue;
      found.push_back(std::move(d));
    }
    return found;
  }
  size_t Asked(const std::string& action) const {
    size_t count = 0;
    for (const std::string& text : RequestTexts())
      if (text.find(R"("action":")" + action + "\"") != std::string::npos) ++count;
    return count;
  }

  velo::test::ServerUnderTest server_;
  std::unique_ptr<velo::test::ActivateEnvironment> env_;
  fs::path served_;
};

TEST_F(ActivateDownloadTrayHandOver, FoldersOnlyTheTrayReachesAreHandedOverAndNothingDownloadsHere) {
  const fs::path missing = root_.path() / "not-here";
  const fs::path mapped = root_.path() / "mapped";
  fs::create_directories(mapped);
  // The tray reads its script once, at its start: its answers come in the
  // cases' order (networkDrive once per case, existFile only where the
  // folder is not on a mapped drive).
  WriteScript(
      R"("actions":{"networkDrive":[{"payload":"{}"},)"
      R"({"payload":"{\"_networkPath\":\"\\\\\\\\srv\\\\share\",\"_connectionName\":\"Z:\",\"_remainingPath\":\"x\"}"},)"
      R"({"payload":"{}"}],"existFile":{"payload":"{\"value\":true}"},)"
      R"("transferStart":[{"payload":"true"},{"payload":"true"},{"payload":"false"}]})");
  const struct {
    const char* id;
    fs::path folder;
    bool existFileAsked;
    bool accepted;
  } cases[] = {
      {"missing-found", missing, true, true},
      {"mapped-drive", mapped, false, true},
      {"refused", missing, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const size_t existFilesBefore = Asked("existFile");
    const std::string request = Request(c.folder);
    const auto info = velo::test::ParsedDownload(c.id, request);
    ASSERT_TRUE(info);
    info->SetUserName(wuser_);
    info->origin = "http://origin.test";
    info->referer = "http://origin.test/page";
    env_->manager->PushDownload(info);

    ASSERT_TRUE(WaitUntil([&] { return !Starts(c.id).empty(); }, 15s));
    boost::shared_ptr<CActivateDownloadTransferThread> job;
    ASSERT_TRUE(WaitUntil(
        [&] {
          job = env_->manager->FindDownloadThread(c.id);
          return job && job->IsHandedToTray() && job->IsRunning() != c.accepted;
        },
        15s));
    const auto starts = Starts(c.id);
    ASSERT_EQ(starts.size(), 1u);
    const rapidjson::Document& start = *starts.front();
    const char* members[] = {"action",     "transferType", "transferId", "param",  "retryTransfer",
                             "retryTransferCount", "origin", "referer",    "execute", "logLevel"};
    ASSERT_EQ(start.MemberCount(), std::size(members));
    size_t at = 0;
    for (auto m = start.MemberBegin(); m != start.MemberEnd(); ++m, ++at)
      EXPECT_STREQ(m->name.GetString(), members[at]) << "members in order";
    EXPECT_EQ(start["transferType"].GetInt(), 2);
    EXPECT_EQ(start["param"].GetString(), request) << "the request as it came";
    EXPECT_FALSE(start["retryTransfer"].GetBool());
    EXPECT_EQ(start["retryTransferCount"].GetInt(), 0);
    EXPECT_STREQ(start["origin"].GetString(), "http://origin.test");
    EXPECT_STREQ(start["referer"].GetString(), "http://origin.test/page");
    EXPECT_FALSE(start["execute"].GetBool()) << "a command download never opens its file";
    EXPECT_TRUE(start["logLevel"].IsUint64()) << "the job's logs are the tray's to write as asked";
    EXPECT_EQ(Asked("existFile") > existFilesBefore, c.existFileAsked);

    // The worker has ended and asked for no erase: the job waits for the
    // tray's results. Nothing was fetched or written here.
    ASSERT_TRUE(WaitUntil([&] { return job->IsHandedToTray(); }, 5s));
    EXPECT_TRUE(env_->manager->HasDownloadThread(c.id));
    EXPECT_TRUE(velo::test::AskedRanges(server_.LogLines(), "docs").empty());
    EXPECT_FALSE(fs::exists(c.folder / "a.bin"));
    EXPECT_TRUE(velo::test::PartialFiles(c.folder.parent_path()).empty());
  }
}

}  // namespace
