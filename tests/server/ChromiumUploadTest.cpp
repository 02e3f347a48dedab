// Headless Chromium opens the testkit upload page from a listed origin and
// uploads a 16 MiB file of this PC through the agent (sixteen slices over
// four sessions): "upload", then "uploadState" polled through the phases to
// "Complete" with the file's record, over fetch to "/webpage" and over wss.
// The activation manager runs the page upload against the fake transfer
// server, which must hold the file byte-identical.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/ServerCertificate.h"
#include "server/WebsocketServer.h"
#include "tests/ecm/EcmTestSupport.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/server/ChromiumPageFixture.h"
#include "tests/server/HeadlessChromium.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileSize = 16u << 20;

constexpr char kUploadPage[] = "upload.html";

class ChromiumUpload : public velo::test::ChromiumPageFixture<kUploadPage> {
 protected:
  void SetUp() override {
    if (ChromiumMissing()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    env_ = std::make_unique<velo::test::ActivateEnvironment>();
    TrayFixture::SetUp();
    const fs::path conf = root_.path() / "ws-server.conf";
    velo::test::WriteFile(conf, R"({"websocket_server_port":0,"allowed_origins":[")" + pageOrigin_ + "\"]}");
    CWebsocketServer::GetInstance()->Start(conf.string());
    ASSERT_TRUE(CWebsocketServer::GetInstance()->Listening());
  }
  void TearDown() override {
    if (!env_) return;
    CWebsocketServer::ReleaseInstance();
    TrayFixture::TearDown();
    env_.reset();
  }

  // The page's DOM once the upload of the big file reached a final state.
  std::string Upload(const std::string& mode, const std::string& id) {
    source_ = root_.path() / "big.bin";
    velo::test::WriteFile(source_, velo::test::RandomText(kFileSize, 60));
    return RunPage("mode=" + mode + "&file=" + source_.string() + "&id=" + id);
  }
  // The page's DOM once it reached a final state (or its hold ran out),
  // asked with these settings beside the local ports and the server.
  std::string RunPage(const std::string& query) {
    const std::string url = Page()->Origin() + "/upload.html?hold&http=" + std::to_string(httpPort_) +
                            "&ws=" + std::to_string(CWebsocketServer::GetInstance()->port) +
                            "&server=" + server_.server->url() + "&slice=1048576&sessions=4&poll=100&" + query;
    return velo::test::RunHeadlessChromium(
        root_.path(), url,
        {"--ignore-certificate-errors-spki-list=" +
         velo::test::SpkiHash(velo::test::ReadFile(ServerCertificatePath()))});
  }
  void ExpectArrivedWhole(const std::string& dom, const std::string& id) {
    EXPECT_NE(dom.find("<span id=\"upload\">started</span>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<span id=\"state\">Complete</span>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<span id=\"files\">big.bin complete " + std::to_string(kFileSize) + "</span>"),
              std::string::npos)
        << dom;
    const std::string size = std::to_string(kFileSize);
    EXPECT_NE(dom.find("<span id=\"progress\">" + size + " of " + size + "</span>"), std::string::npos) << dom;
    EXPECT_TRUE(velo::test::ReadFile(server_.server->FilePath(id, "", "big.bin")) ==
                velo::test::ReadFile(source_))
        << "the server holds another file";
  }

  velo::test::ServerUnderTest server_;
  std::unique_ptr<velo::test::ActivateEnvironment> env_;
  fs::path source_;
};

TEST_F(ChromiumUpload, OverFetchToWebpage) { ExpectArrivedWhole(Upload("fetch", "chrome-fetch"), "chrome-fetch"); }

TEST_F(ChromiumUpload, OverWss) { ExpectArrivedWhole(Upload("wss", "chrome-wss"), "chrome-wss"); }

// The page's "karmoECM" upload of a chosen tree with nested and empty
// folders: the document server sees the folders created parents first, once
// each and each followed by its authority request, then one document per
// file with the page's settings, byte for byte in its folder (the empty
// folders exist there too). The transfer server hears only the closing
// notice the page asked for.
TEST_F(ChromiumUpload, AChosenTreeGoesToTheDocumentServerWithThePagesEcmSettings) {
  const fs::path chosenFrom = root_.path() / "src";
  const fs::path tree = chosenFrom / "tree";
  const std::map<std::string, size_t> files{
      {"top.txt", 100}, {"a/one.bin", 2000}, {"a/b/two.bin", 3u << 20}, {"c/d/three.txt", 5}};
  int seed = 70;
  for (const auto& [name, size] : files) {
    fs::create_directories((tree / name).parent_path());
    velo::test::WriteFile(tree / name, velo::test::RandomText(size, seed++));
  }
  // A 0-byte file found in a chosen folder is no document: the walk leaves
  // it out.
  velo::test::WriteFile(tree / "c" / "zero.bin", "");
  fs::create_directories(tree / "empty");
  fs::create_directories(tree / "a" / "void");
  const auto ecm = velo::test::StartEcmServer(root_.path() / "ecm");
  ASSERT_FALSE(ecm->RegisterFolder("/docs").empty());

  const std::string dom = RunPage("mode=fetch&id=chrome-ecm&completed&file=" + tree.string() +
                                  "&base=" + chosenFrom.string() + "&ecm=" + ecm->BaseUrl() +
                                  "&user=carol&root=/docs/&title=Quarterly&multi");
  EXPECT_NE(dom.find("<span id=\"upload\">started</span>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<span id=\"state\">Complete</span>"), std::string::npos) << dom;

  const auto requests = ecm->Requests();
  const auto mirrored = velo::test::MirroredFolders(requests);
  velo::test::ExpectParentsFirstOncePerFolder(
      mirrored, {"/docs/tree", "/docs/tree/a", "/docs/tree/a/b", "/docs/tree/a/void", "/docs/tree/c",
                 "/docs/tree/c/d", "/docs/tree/empty"});
  // The empty folders are items of the upload too: a session creates each
  // once more through the folder URL, and asks its authority again (the
  // sessions run at once, so another's request may come in between).
  std::multiset<std::string> itemFolders;
  for (size_t i = 2 * mirrored.size(); i < requests.size(); ++i) {
    if (requests[i].action != "regfol") continue;
    itemFolders.insert(requests[i].Field("path"));
    EXPECT_EQ(requests[i].Field("url"), ecm->RegfolUrl());
  }
  EXPECT_EQ(itemFolders, (std::multiset<std::string>{"/docs/tree/a/void", "/docs/tree/empty"}));
  EXPECT_EQ(ecm->Requests("authSetting").size(), mirrored.size() + itemFolders.size());
  for (const auto& request : ecm->Requests("regfol")) {
    EXPECT_EQ(request.Field("user"), "carol");
    EXPECT_EQ(request.Field("url"), ecm->RegfolUrl());
  }
  for (const auto& authority : ecm->Authorities()) EXPECT_EQ(authority.userId, "carol");

  const auto uploads = ecm->Requests("upload");
  std::map<std::string, std::string> placed;
  for (const auto& request : uploads) {
    EXPECT_EQ(velo::test::FieldNames(request),
              (std::vector<std::string>{"user", "path", "docTitle", "isMulti", "isAvailableZipUpload"}));
    EXPECT_EQ(request.Field("user"), "carol");
    EXPECT_EQ(request.Field("docTitle"), "Quarterly");
    EXPECT_EQ(request.Field("isMulti"), "true");
    EXPECT_EQ(request.Field("isAvailableZipUpload"), "false");
    ASSERT_EQ(request.files.size(), 1u);
    placed[request.Field("path") + "/" + request.files[0].first] = request.Field("path");
  }
  EXPECT_EQ(uploads.size(), files.size()) << "one document upload per file";
  for (const auto& [name, size] : files) {
    EXPECT_EQ(placed.count("/docs/tree/" + name), 1u) << name;
    const fs::path stored = root_.path() / "ecm" / "store" / "docs" / "tree" / name;
    ASSERT_TRUE(fs::exists(stored)) << name;
    EXPECT_TRUE(velo::test::ReadFile(stored) == velo::test::ReadFile(tree / name)) << name;
  }
  EXPECT_FALSE(fs::exists(root_.path() / "ecm" / "store" / "docs" / "tree" / "c" / "zero.bin"));
  for (const char* folder : {"empty", "a/void"})
    EXPECT_TRUE(fs::is_directory(root_.path() / "ecm" / "store" / "docs" / "tree" / folder)) << folder;

  EXPECT_TRUE(velo::test::WaitUntil([&] { return server_.server->CountersOf("uploadCompleted").requests == 1; },
                                    std::chrono::seconds(30)))
      << server_.server->CountersJson();
  for (const char* action : {"getServerInfo", "getVerifyKey", "connectNas", "cancelNas", "attachFile"})
    EXPECT_EQ(server_.server->CountersOf(action).requests, 0u) << action;
  ecm->Stop();
}

}  // namespace
