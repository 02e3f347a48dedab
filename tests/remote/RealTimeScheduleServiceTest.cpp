// A real-time schedule as velosvc itself runs it: a page uploads a folder
// with a scheduleId in real-time mode through the service's "/webpage" route
// to the fake transfer server; once complete the schedule is stored and its
// watcher tells the Sails app of testkit/dispatch of a file copied into the
// folder with one "newfile". velosvc stopped and started again starts the
// stored schedule, which reports what came while it was down and what comes
// after.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <rapidjson/document.h>

#include "tests/remote/DispatchPeer.h"
#include "tests/support/RunningVelosvc.h"
#include "tests/support/TestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/tray/TrayFixture.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr char kOrigin[] = "http://page.test:8000";
constexpr char kSchedule[] = "svc-rt";

// A page's action posted to "/webpage" as the page of the listed origin; the
// reply's status (0 when nothing answered) and body.
int PagePost(int port, const std::string& action, const std::string& param, std::string* answer) {
  std::string body;
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"_action", action}, {"_param", param}})
    body += "--B0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  body += "--B0undary--\r\n";
  try {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                                  static_cast<unsigned short>(port)));
    http::request<http::string_body> request(http::verb::post, "/webpage", 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::origin, kOrigin);
    request.set(http::field::content_type, "multipart/form-data; boundary=B0undary");
    request.keep_alive(false);
    request.body() = body;
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    *answer = response.body();
    return response.result_int();
  } catch (const std::exception&) {
    return 0;
  }
}

class RealTimeScheduleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = WriteAgentSettings(root.path());
    // developerMode: host.conf, which names the app, is readable JSON.
    WriteFile(root.path() / "config" / "velosvc.conf",
              R"({"velosvc_path":)" + JsonQuote(data.string()) + R"(,"logPath":)" +
                  JsonQuote((root.path() / "Logs").string()) + R"(,"userName":)" + JsonQuote(CurrentUser()) +
                  R"(,"developerMode":true})");
    WriteFile(data / "reset", "");  // the one-time reset of the stores is behind it
    // The debug log holds the schedule manager's lines.
    WriteFile(data / "property.conf", R"({"logLevel":2})");
    port = static_cast<int>(FreePort());
    WriteFile(data / "server.conf", R"({"listening_ports":")" + std::to_string(port) +
                                        R"(","ssl_port":"0","websocket_server_port":0,"fallback_ports":false,)"
                                        R"("allowed_origins":[")" + kOrigin + "\"]}");
    peer = std::make_unique<DispatchPeer>(root.path() / "dispatch", DispatchPeerOptions{});
    const std::string why = peer->Start();
    ASSERT_TRUE(why.empty()) << why;
    WriteFile(data / "host.conf", R"({"host":)" + JsonQuote(peer->Url()) + "}");
    folder = root.path() / "live";
    fs::create_directories(folder);
    WriteFile(folder / "one.txt", "1");
    WriteFile(folder / "two.txt", "22");
  }
  void TearDown() override {
    if (peer) peer->Stop();
  }

  std::string Page(const std::string& action, const std::string& param) const {
    std::string answer;
    return PagePost(port, action, param, &answer) == 0 ? "<no answer>" : answer;
  }
  // What velosvc wrote: its console output and its logs.
  std::string Output() const {
    std::string text = ReadFilesEndingWith(root.path() / "Logs", "");
    for (const char* name : {"velosvc-1.out", "velosvc-2.out"})
      if (fs::exists(root.path() / name)) text += ReadFile(root.path() / name);
    return text;
  }
  bool Serving() const {
    std::string answer;
    return WaitUntil([&] { return PagePost(port, "uploadState", R"({"action":"uploadState","transferID":"none"})",
                                           &answer) != 0; },
                     60s);
  }

  // The page's upload of the folder for the schedule, followed as the page
  // does until it is Complete (at most a minute); the last state answer.
  std::string UploadFolder(const std::string& transferId) const {
    const std::string upload =
        R"({"action":"upload","transferID":)" + JsonQuote(transferId) + R"(,"transferServer":)" +
        JsonQuote(server.server->url()) + R"(,"files":[{"filePath":)" + JsonQuote(folder.string()) +
        R"(}],"boxId":"box-1","sliceSize":262144,"sessionCount":1,"attachFileSize":-1,"domain":)" +
        JsonQuote(std::string(kOrigin) + "/app/upload.html") + R"(,"scheduleId":")" + kSchedule +
        R"(","send-filetype":"realTime","isRealTimeSchedule":true})";
    const std::string accepted = Page("upload", upload);
    if (accepted != R"({"value":true})") return "upload answered " + accepted;
    std::string state;
    WaitUntil(
        [&] {
          state = Page("uploadState", R"({"action":"uploadState","transferID":)" + JsonQuote(transferId) + "}");
          return state.find("\"Complete\"") != std::string::npos;
        },
        60s);
    return state;
  }

  size_t NewFileEvents() const {
    size_t count = 0;
    for (const auto& line : peer->Events("newfile"))
      if (MemberText((*line)["body"], "scheduleId") == kSchedule) ++count;
    return count;
  }
  bool WaitNewFile(size_t count) const {
    return WaitUntil([&] { return NewFileEvents() >= count; }, 8s);
  }
  // Long enough for an event of an earlier change to have come.
  static void Quiet() { std::this_thread::sleep_for(2600ms); }

  ScopedVeloRoot root;
  fs::path data, folder;
  int port = 0;
  ServerUnderTest server;
  std::unique_ptr<DispatchPeer> peer;
};

TEST_F(RealTimeScheduleServiceTest, APageUploadStartsAWatcherThatVelosvcStartsAgainAfterARestart) {
  {
    RunningVelosvc velosvc(root.path() / "velosvc-1.out");
    ASSERT_TRUE(velosvc.Started());
    ASSERT_TRUE(Serving()) << Output();
    ASSERT_TRUE(WaitUntil([&] { return peer->Events("websocket_connect").size() >= 1; }, 30s)) << Output();
    const std::string state = UploadFolder("rt-page");
    ASSERT_NE(state.find("\"Complete\""), std::string::npos) << state << Output();
    EXPECT_NE(state.find("\"transferCompletedFileCount\":2"), std::string::npos) << state;
    ASSERT_TRUE(fs::exists(data / "fileInfo" / kSchedule)) << "the upload's registry of the schedule";

    Quiet();
    EXPECT_EQ(NewFileEvents(), 0u) << "every file there was sent";
    WriteFile(folder / "copied.txt", "a new file");
    ASSERT_TRUE(WaitNewFile(1)) << Output();
    Quiet();
    EXPECT_EQ(NewFileEvents(), 1u);

    const std::optional<int> status = velosvc.Stop(60s);
    ASSERT_TRUE(status) << "velosvc did not end after its stop\n" << Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << Output();
  }

  WriteFile(folder / "meanwhile1.txt", "x");
  WriteFile(folder / "meanwhile2.txt", "x");
  RunningVelosvc velosvc(root.path() / "velosvc-2.out");
  ASSERT_TRUE(velosvc.Started());
  ASSERT_TRUE(WaitUntil([&] { return Output().find("StartRealTimeSchedules 1") != std::string::npos; }, 30s))
      << Output();
  ASSERT_TRUE(WaitNewFile(2)) << Output();
  Quiet();
  EXPECT_EQ(NewFileEvents(), 2u) << "what came meanwhile is one event";
  WriteFile(folder / "later.txt", "x");
  ASSERT_TRUE(WaitNewFile(3)) << Output();
  Quiet();
  EXPECT_EQ(NewFileEvents(), 3u);
}

// A folder with sub-folders: the first upload sends every file of the
// tree, and a file that comes later into any sub-folder (also one that
// holds only folders) is one "newfile".
TEST_F(RealTimeScheduleServiceTest, TheFirstUploadSendsTheWholeTreeAndTheWatcherSeesEverySubFolder) {
  const std::map<std::string, std::string> tree = {{"one.txt", "1"},
                                                   {"two.txt", "22"},
                                                   {"sub/three.txt", "333"},
                                                   {"deep/a/b/four.txt", "4444"}};
  for (const auto& [name, bytes] : tree) {
    fs::create_directories((folder / name).parent_path());
    WriteFile(folder / name, bytes);
  }
  RunningVelosvc velosvc(root.path() / "velosvc-1.out");
  ASSERT_TRUE(velosvc.Started());
  ASSERT_TRUE(Serving()) << Output();
  ASSERT_TRUE(WaitUntil([&] { return peer->Events("websocket_connect").size() >= 1; }, 30s)) << Output();
  const std::string state = UploadFolder("rt-tree");
  ASSERT_NE(state.find("\"Complete\""), std::string::npos) << state << Output();
  EXPECT_NE(state.find("\"transferCompletedFileCount\":4"), std::string::npos) << state;
  // What the server holds: every file of the tree, by name and bytes.
  std::map<std::string, std::string> received;
  const fs::path files = server.server->FilePath("rt-tree", "", "x").parent_path();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(files, ec); !ec && it != fs::end(it); it.increment(ec))
    if (it->is_regular_file()) received[it->path().filename().string()] = ReadFile(it->path());
  std::map<std::string, std::string> sent;
  for (const auto& [name, bytes] : tree) sent[fs::path(name).filename().string()] = bytes;
  EXPECT_EQ(received, sent);

  Quiet();
  EXPECT_EQ(NewFileEvents(), 0u) << "every file there was sent";
  size_t events = 0;
  for (const char* added : {"sub/five.txt", "deep/a/six.txt", "deep/a/b/seven.txt"}) {
    SCOPED_TRACE(added);
    WriteFile(folder / added, "new");
    ASSERT_TRUE(WaitNewFile(++events)) << Output();
    Quiet();
    EXPECT_EQ(NewFileEvents(), events);
  }
}

}  // namespace
