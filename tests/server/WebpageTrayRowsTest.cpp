// The "/webpage" tray rows and the "/response" answers, end to end: raw page
// requests to the local HTTP server, the velotray stand-in (scripted) as the
// user's tray, its posts to "/response".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <future>

#include "server/MongooseServer.h"
#include "server/ReplyTexts.h"
#include "service/VelosvcConfig.h"
#include "tests/server/MemoryConnection.h"
#include "tests/server/RawHttpClient.h"
#include "tests/support/TrayHeldConnection.h"
#include "tests/tray/TrayFixture.h"
#include "tests/tray/TrayRecorders.h"
#include "tray/TrayLinkPeers.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

namespace fs = std::filesystem;
using velo::test::FormBody;
using velo::test::kTrayFixturePageOrigin;
using velo::test::RawHttpClient;
using velo::test::WaitFor;

namespace {

const std::string kPageHeaders = std::string("Host: 127.0.0.1\r\nOrigin: ") + kTrayFixturePageOrigin + "\r\n";

std::string Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                 const std::string& headers) {
  const std::string body = FormBody(fields);
  return "POST " + path + " HTTP/1.1\r\n" + headers +
         "Content-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class WebpageTrayRows : public velo::test::TrayFixture {
 protected:
  void SetUp() override {
    TrayFixture::SetUp();
    TrayClientStopping = false;
    CWebsocketTrayClient::GetInstance()->Stop();
    wuser_ = std::wstring(user_.begin(), user_.end());
  }
  void TearDown() override {
    CWebsocketTrayClient::GetInstance()->Stop();
    TrayClientStopping = false;
    SetTrayResumeReceiver(nullptr);
    TrayFixture::TearDown();
  }

  // A page's "/webpage" request from the listed origin.
  static std::string Page(const std::string& action, const std::string& param) {
    RawHttpClient client(httpPort_);
    return client.Exchange(Post("/webpage", {{"_action", action}, {"_param", param}}, kPageHeaders));
  }
  static std::string Answer(const std::string& body) { return SuccessReplyText(kTrayFixturePageOrigin, body); }
  // A form a tray program of this account posts to "/response".
  static std::string Tray(const std::vector<std::pair<std::string, std::string>>& fields) {
    return velo::test::TrayHeldExchange(httpPort_, Post("/response", fields, "Host: 127.0.0.1\r\n"));
  }
  // Starts the user's tray as the service would, so later rows find it.
  void StartUsersTray() {
    ASSERT_NE(CVelotrayManager::GetInstance()->GetTrayPort(false, wuser_), 0);
    ASSERT_EQ(Events("start").size(), 1u);
  }

  std::wstring wuser_;
};

TEST_F(WebpageTrayRows, AFileDialogsListPostedByTheTrayReachesThePage) {
  WriteScript(R"("actions":{"openFileDialog":{"silent":true,"post":{"path":"/response","form":{
      "_action":"fileinfo","_id":"${uuid}","_fileinfo":"[{\"filePath\":\"/home/p/\u00e9.txt\"}]"}}}})");
  // The dialog starts the user's tray (none runs yet) and waits for the list.
  const std::string reply = Page("openFileDialog", R"({"action":"openFileDialog","uuid":"U1","path":"/home/p"})");
  EXPECT_EQ(reply, Answer("[{\"filePath\":\"/home/p/\xc3\xa9.txt\"}]"));
  ASSERT_TRUE(WaitRequest(
      R"({"action":"openFileDialog","uuid":"U1","path":"/home/p","resource":"","allowExtension":"","isAddOneFile":false,"addEmptyFile":true,"useSignature":false,"isWebsocket":false})"));
  // The tray's post got the plain empty 200 (no CORS lines).
  ASSERT_TRUE(WaitEvents("post", 2));
  EXPECT_EQ(Events("post").back().status, 200);
  EXPECT_EQ(Tray({{"_action", "fileinfo"}, {"_id", "U1"}, {"_fileinfo", "late"}}), PlainReplyText(""))
      << "an answer nobody waits for is dropped";
}

TEST_F(WebpageTrayRows, AServiceStopWhileADialogWaitsAnswersThePageAsFailed) {
  WriteScript(R"("actions":{"directoryDialog":{"silent":true},"dirDialog":{"silent":true}})");
  StartUsersTray();
  auto reply = std::async(std::launch::async, [] {
    return Page("directoryDialog", R"({"action":"directoryDialog","uuid":"D1"})");
  });
  ASSERT_TRUE(WaitFor([&] { return !RequestTexts().empty() && RequestTexts().back().find("dirDialog") != std::string::npos; },
                      10000));
  RestartServer();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the stop ends the wait at once";
  EXPECT_EQ(reply.get(), FailureReplyText(kTrayFixturePageOrigin));
}

TEST_F(WebpageTrayRows, TrayRowsAnswerByTheirRows) {
  WriteScript(R"("actions":{"showDropZone":{"silent":true,"post":{"path":"/response","form":{
      "_action":"dirPath","_id":"${uuid}","_dirPath":"dropped"}}},"getDownloadPath":{"payload":""},
      "existDropZone":{"payload":"true"}})");
  StartUsersTray();
  const std::string failure = FailureReplyText(kTrayFixturePageOrigin);
  struct Case {
    const char* action;
    const char* param;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"openFileDialog", R"({"action":"openFileDialog"})", failure},
      {"openFileDialog", R"({"action":"openFileDialog","uuid":""})", failure},
      {"openFileDialog", R"({"action":"directoryDialog","uuid":"x"})", failure},
      {"openFileDialog", "not json", failure},
      {"addLocalFiles", R"({"action":"addLocalFiles","uuid":"x","filePath":""})", failure},
      {"downloadPathDialog", R"({"action":"downloadPathDialog"})", failure},
      {"showDropZone", R"({"action":"showDropZone","uuid":"Z1"})", Answer("dropped")},
      {"getDownloadPath", R"({"action":"getDownloadPath"})", Answer("{\"value\":false}")},
      {"existDropZone", R"({"action":"existDropZone","uuid":"Z1"})", Answer("{\"value\":true}")},
      {"existDropZone", R"({"action":"existDropZone"})", Answer("{\"value\":false}")},
      {"hideDropZone", R"({"action":"hideDropZone","uuid":"Z1"})", Answer("{\"value\":true}")},
      {"hideDropZone", R"({"action":"hideDropZone"})", failure},
  };
  for (const Case& c : cases) EXPECT_EQ(Page(c.action, c.param), c.reply) << c.action << " " << c.param;
  // The drop zone's defaults: 0 for the position and size, the smallest
  // 32-bit integer for the fourteen other geometry values.
  const std::string none = "-2147483648";
  EXPECT_TRUE(WaitRequest(
      R"({"action":"showDropZone","uuid":"Z1","dropId":"","x":0,"y":0,"width":0,"height":0,"newLeft":)" + none +
      ",\"newTop\":" + none + ",\"newWidth\":" + none + ",\"newHeight\":" + none + ",\"availLeft\":" + none +
      ",\"availTop\":" + none + ",\"screenX\":" + none + ",\"screenY\":" + none + ",\"screenWidth\":" + none +
      ",\"screenHeight\":" + none + ",\"mouseClientX\":" + none + ",\"mouseClientY\":" + none +
      ",\"mouseScreenX\":" + none + ",\"mouseScreenY\":" + none +
      R"(,"zoom":0.0000000000000000000000,"chrome":false,"addEmptyDirectory":true,"addEmptyFile":true,"debug":false,"useSignature":false,"largeModeCount":-1,"isGetFolderSize":false,"maxFileSize":0,"isWebsocket":false})"))
      << RequestTexts().back();

  // A hide notice that cannot be written fails the row.
  CWebsocketTrayClient::GetInstance()->Stop();
  TrayClientStopping = true;
  EXPECT_EQ(Page("hideDropZone", R"({"action":"hideDropZone","uuid":"Z1"})"), failure);
}

TEST_F(WebpageTrayRows, FileQuestionsTheServiceCanAnswerAskNoTray) {
  const fs::path png = data_ / "image.png";
  velo::test::WriteFile(png, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  const fs::path text = data_ / "notes.txt";
  velo::test::WriteFile(text, "notes");
  struct Case {
    const char* action;
    std::string param;
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"openFolder", R"({"action":"openFolder","folderPath":")" + text.string() + "\"}", "false"},
      {"openFolder", R"({"action":"openFolder","folderPath":")" + (data_ / "none").string() + "\"}", "false"},
      {"existPath", R"({"action":"existPath","path":")" + text.string() + "\"}", "true"},
      {"checkImageFile", R"({"action":"checkImageFile","path":")" + png.string() + "\"}", "true"},
      {"openFolder", R"({"action":"existPath","folderPath":")" + data_.string() + "\"}", "false"},
  };
  for (const Case& c : cases) EXPECT_EQ(Page(c.action, c.param), Answer(c.reply)) << c.action << " " << c.param;
  EXPECT_TRUE(Events("start").empty()) << "no tray was started";
  EXPECT_TRUE(RequestTexts().empty());

  // What the service cannot see itself, the user's tray answers.
  WriteScript(R"("actions":{"existFile":{"payload":"{\"value\":true}"},"openFolder":{"payload":"true"}})");
  EXPECT_EQ(Page("existPath", R"({"action":"existPath","path":"/mnt/users-share/a"})"), Answer("true"));
  EXPECT_EQ(Page("openFolder", R"({"action":"openFolder","folderPath":")" + data_.string() + "\"}"), Answer("true"));
}

// The file questions reach a path as opening does: through the kernel's
// links of /proc (here this process's own descriptors and folders, as the
// service's are in the service) lies nothing of the page's, so each is
// answered as a path that does not exist (asked of the tray, which knows
// no such path), even though the tray would open any folder it is asked to.
TEST_F(WebpageTrayRows, FileQuestionsThroughTheKernelsLinksAnswerAsForMissingPaths) {
  WriteScript(R"("actions":{"existFile":{"payload":"{\"value\":false}"},"openFolder":{"payload":"true"}})");
  const fs::path text = data_ / "notes.txt";
  velo::test::WriteFile(text, "notes");
  const int heldFile = ::open(text.c_str(), O_RDONLY | O_CLOEXEC);
  const int heldFolder = ::open(data_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(heldFile, 0);
  ASSERT_GE(heldFolder, 0);
  fs::create_symlink("/proc/self/fd/" + std::to_string(heldFolder), data_ / "to-held-folder");
  const auto param = [](const char* action, const char* key, const std::string& path) {
    return std::string(R"({"action":")") + action + R"(",")" + key + R"(":")" + path + "\"}";
  };
  const std::vector<std::string> kernelLinks = {
      "/proc/self/fd/" + std::to_string(heldFile), "/proc/self/fd/" + std::to_string(heldFolder),
      (data_ / "to-held-folder").string(), "/proc/self/cwd", "/proc/self/root" + data_.string(), "/proc/self"};
  const std::string missing = (data_ / "none").string();
  EXPECT_EQ(Page("existPath", param("existPath", "path", missing)), Answer("false"));
  EXPECT_EQ(Page("openFolder", param("openFolder", "folderPath", missing)), Answer("false"));
  for (const std::string& path : kernelLinks) {
    EXPECT_EQ(Page("existPath", param("existPath", "path", path)), Answer("false")) << path;
    EXPECT_EQ(Page("openFolder", param("openFolder", "folderPath", path)), Answer("false")) << path;
  }
  // The same questions of the real paths: the tray opens the folder.
  EXPECT_EQ(Page("existPath", param("existPath", "path", text.string())), Answer("true"));
  EXPECT_EQ(Page("openFolder", param("openFolder", "folderPath", data_.string())), Answer("true"));
  ::close(heldFile);
  ::close(heldFolder);
}

TEST_F(WebpageTrayRows, TheTraysNoticesReachTheirReceivers) {
  // The resume question is answered by a post, not on the link.
  WriteScript(R"("actions":{"openAskResumeDialog":{"silent":true}})");
  StartUsersTray();
  const auto receiver = boost::make_shared<velo::test::RecordingResumeReceiver>();
  SetTrayResumeReceiver(receiver);
  const std::string empty = PlainReplyText("");
  // Only the answer to a question asked of this account's tray is taken.
  EXPECT_EQ(Tray({{"_action", "resultResumeDialog"}, {"_transferId", "t-0"}, {"_param", "{}"}}), empty);
  ASSERT_TRUE(CVelotrayManager::GetInstance()->OpenAskResumeDialog(wuser_, "t-1", L"/d/f.bin", L"f.bin", 10, true,
                                                                   L"en", L"r"));
  EXPECT_EQ(Tray({{"_action", "resultResumeDialog"}, {"_transferId", "t-1"}, {"_param", "{\"resume\":true}"}}), empty);
  ASSERT_TRUE(receiver->WaitCount(1));
  EXPECT_EQ(receiver->Texts(), std::vector<std::string>{"t-1|{\"resume\":true}"});

  CVelosvcConfig::GetInstance()->UpdateSettings([](VelosvcSettings& s) { s.uniqueId.clear(); });
  EXPECT_EQ(Tray({{"_action", "disconnectDevice"}}), PlainReplyText("true")) << "nothing to disconnect";
  EXPECT_EQ(Tray({{"_action", "cancelRegister"}}), PlainReplyText("false")) << "no dispatch session to tell";
  EXPECT_EQ(Tray({{"_action", "newfile"}, {"_scheduleId", "s1"}}), PlainReplyText("false"))
      << "no dispatch session";
  CVelosvcConfig::GetInstance()->UpdateSettings([](VelosvcSettings& s) { s.uniqueId = "device-1"; });
  EXPECT_EQ(Tray({{"_action", "disconnectDevice"}}), PlainReplyText("false"));
  EXPECT_EQ(Tray({{"_action", "unknown"}}), empty);
}

}  // namespace
