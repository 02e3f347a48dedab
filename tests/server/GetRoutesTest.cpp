// The GET routes of the local HTTP server with the velotray stand-in as the
// user's tray: "/preview" and "/image" served from disk or by the tray,
// "/info" with and without a tray, "/deviceId", and a LAN peer's reach when
// server.conf names a "lan_address".
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "common/CryptoHelper.h"
#include "common/MimeType.h"
#include "platform/ProcessControl.h"
#include "platform/UserSession.h"
#include "server/MongooseServer.h"
#include "server/ReplyTexts.h"
#include "service/VelosvcConfig.h"
#include "tests/server/RawHttpClient.h"
#include "tests/support/AccountProcess.h"
#include "tests/support/TrayProgram.h"
#include "tests/tray/TrayFixture.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

namespace fs = std::filesystem;
using velo::test::FileRouteId;
using velo::test::kTrayFixturePageOrigin;
using velo::test::RawHttpClient;

namespace {

// Every line ends in CRLF but the blank line that closes a request head is missing, since Get adds
// it. The origin is the one the expected replies are built with, so the two must stay the same.
const std::string kPageHeaders = std::string("Host: 127.0.0.1\r\nOrigin: ") + kTrayFixturePageOrigin + "\r\n";

// The headers argument replaces the default set rather than adding to it, and each of its lines
// must end in CRLF, or the blank line appended here no longer ends the head.
std::string Get(int port, const std::string& target, const std::string& headers = kPageHeaders) {
  RawHttpClient client(port);
  return client.Exchange("GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
}

// The low byte of i * 131 repeats every 256 bytes, and i >> 9 changes the value every 512, so
// neighbouring blocks differ: byte 0 is 0, while byte 512 is 0 ^ 1 = 1. The whole repeats after
// 131072 bytes. Zero bytes occur in it, so a body cut at a NUL shows up in the comparison.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return bytes;
}

class GetRoutes : public velo::test::TrayFixture {
 protected:
  // The tray client is reached through one shared instance, so each test begins by clearing the
  // stopping flag and stopping the client, after the base fixture is set up.
  void SetUp() override {
    TrayFixture::SetUp();
    TrayClientStopping = false;
    CWebsocketTrayClient::GetInstance()->Stop();
  }
  // The client is stopped while the base fixture still stands, the reverse of the order in SetUp.
  void TearDown() override {
    CWebsocketTrayClient::GetInstance()->Stop();
    TrayFixture::TearDown();
  }
  // Builds the whole expected reply, header and body. The type comes from the path's name and the
  // length from the bytes, so the path need not exist: a test can pair the path a page asked for
  // with bytes that came from elsewhere.
  static std::string FileReply(const std::string& path, const std::string& bytes) {
    return FileReplyHeader(kTrayFixturePageOrigin, GetMimeType(path), bytes.size()) + bytes;
  }
};

TEST_F(GetRoutes, PreviewStreamsFilesAndImageServesImagesOnly) {
  const fs::path big = data_ / "clip.bin";
  // 3145745 bytes: 17 past three whole MiB, so a body sent in power-of-two pieces ends with a
  // short one.
  const std::string bytes = Pattern(3 * 1048576 + 17);
  velo::test::WriteFile(big, bytes);
  // An empty file is a valid answer: a file header with length 0 and no body, not the failure
  // reply.
  const fs::path empty = data_ / "empty.txt";
  velo::test::WriteFile(empty, "");
  const fs::path png = data_ / "pic.png";
  // The count of 16 is needed because the literal holds NULs; without it the string would end
  // after the first 8 bytes. What follows the chunk name is pattern, not a real picture, and is
  // expected back unchanged.
  const std::string pngBytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + Pattern(5000);
  velo::test::WriteFile(png, pngBytes);
  // This file exists and can be read, so the failure reply expected from "/image" below is about
  // its kind, not about access.
  const fs::path text = data_ / "notes.txt";
  velo::test::WriteFile(text, "notes");

  EXPECT_EQ(Get(httpPort_, "/preview?id=" + FileRouteId(big.string())), FileReply(big.string(), bytes));
  EXPECT_EQ(Get(httpPort_, "/preview?id=" + FileRouteId(empty.string())), FileReply(empty.string(), ""));
  EXPECT_EQ(Get(httpPort_, "/image?id=" + FileRouteId(png.string())), FileReply(png.string(), pngBytes));
  EXPECT_EQ(Get(httpPort_, "/image?id=" + FileRouteId(text.string())), FileFailureReplyText(kTrayFixturePageOrigin));
  EXPECT_TRUE(Events("start").empty()) << "files the service serves ask no tray";
}

TEST_F(GetRoutes, AFileTheServiceCannotOpenComesFromTheUsersTray) {
  const fs::path kept = data_ / "tray-copy.bin";
  const std::string bytes = Pattern(70000);
  velo::test::WriteFile(kept, bytes);
  // The script gives the two routes different trays' behaviour: a preview request is answered with
  // the kept file's bytes, an image request is never answered.
  WriteScript(R"("actions":{"sendPreview":{"file":")" + kept.string() + R"(","binary":true},
                 "sendImage":{"silent":true}})");
  // Bounds the wait for the silent image answer to 2 s; it has to be set before the requests go
  // out.
  CVelosvcConfig::GetInstance()->trayExchangeTimeoutMs = 2000;
  const std::string missing = "/mnt/users-share/clip.bin";
  // The header follows the path the page asked for, while the 70000 bytes are those of the tray's
  // copy.
  EXPECT_EQ(Get(httpPort_, "/preview?id=" + FileRouteId(missing)), FileReply(missing, bytes));
  EXPECT_TRUE(WaitRequest(R"({"action":"sendPreview","id":")" + Base64Encode(missing) + "\"}"));
  // A tray that never sends: the file failure reply, once.
  EXPECT_EQ(Get(httpPort_, "/image?id=" + FileRouteId(missing)), FileFailureReplyText(kTrayFixturePageOrigin));
}

TEST_F(GetRoutes, AClientOfAnotherAccountGetsTheFileFromItsOwnTray) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client and a tray as another account";
  const std::string other = "nobody";
  // The other account's tray reads the scene's script and writes its record.
  for (fs::path p = data_; p != p.root_path(); p = p.parent_path())
    if (p.string().rfind("/tmp", 0) == 0 && p != "/tmp") fs::permissions(p, fs::perms::all, fs::perm_options::add);
  const fs::path kept = data_ / "tray-copy.bin";
  const std::string bytes = Pattern(9000);
  velo::test::WriteFile(kept, bytes);
  WriteScript(R"("actions":{"sendPreview":{"file":")" + kept.string() + R"(","binary":true}})");
  // Both files were created after the folders were opened up, so they need their own permissions
  // for the other account to use them.
  for (const fs::path& p : {script_, kept}) fs::permissions(p, fs::perms::all, fs::perm_options::add);
  pid_t tray = 0;
  // The program the service would start, in the root's program folder: the
  // other account can reach it wherever the checkout lies.
  ASSERT_EQ(velo::platform::CreateProcessAsUser(other, velo::test::TrayProgramPath().string(), TrayArgs(other), 5000,
                                                &tray, CVelotrayManager::TrayEnvironmentNames()),
            velo::platform::ERROR_SUCCESS);
  ASSERT_TRUE(velo::test::WaitFor([&] { return CVelotrayManager::GetInstance()->GetTrayPort(true, L"nobody") > 0; },
                                  10000))
      << "the other account's tray reported its port";
  // A file only the service's account may read: the other account's page
  // gets what its own tray sends, never the service's copy.
  const fs::path secret = data_ / "secret.bin";
  // The text differs from the pattern the tray sends, so the reply's body tells which of the two
  // copies was served.
  velo::test::WriteFile(secret, "the service's own bytes");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  // curl runs under the other account's ids, so the connection belongs to that account. The -i
  // option puts the reply's head in the output, which lets it be compared with a whole FileReply,
  // and -s keeps progress text out.
  const auto result = velo::test::AccountProcesses().Run(
      velo::test::AccountIdsOf(other), "/usr/bin/curl",
      {"-s", "-i", "-H", std::string("Origin: ") + kTrayFixturePageOrigin,
       "http://127.0.0.1:" + std::to_string(httpPort_) + "/preview?id=" + FileRouteId(secret.string())});
  ::kill(tray, SIGKILL);
  // The test started this tray itself, so it ends it here, ahead of the comparison.
  velo::platform::WaitProcessEnd(tray, 2000);
  EXPECT_EQ(result.output, FileReply(secret.string(), bytes));
}

TEST_F(GetRoutes, InfoWithAndWithoutATray) {
  // The payload is JSON held as a string inside the script's JSON, hence the escaped quotes. Its
  // "value" is what "/info" gives as velotray_version.
  WriteScript(R"("actions":{"version":{"payload":"{\"value\":\"9.8.7\"}"}})");
  const std::string withTray = Get(httpPort_, "/info");
  // Asked after the "/info" request, so that the port compared below is that of the tray which the
  // request used.
  const int port = CVelotrayManager::GetInstance()->GetTrayPort(true, std::wstring(user_.begin(), user_.end()));
  ASSERT_NE(port, 0);
  EXPECT_EQ(withTray, SuccessReplyText(kTrayFixturePageOrigin,
                                       R"({"velosvc_version":"2.4.5.550","velotray_path":")" +
                                           velo::test::TrayProgramPath().string() + R"(","velotray_port":")" +
                                           std::to_string(port) +
                                           R"(","velotray_version":"9.8.7","velotray_connection":"Succeeded"})"));
  // A tray that neither reports its port nor writes its port file is
  // reached at the port it listens on.
  CVelotrayManager::ReleaseInstance();
  // The first tray has to be gone before the next request, or it could still answer with its old
  // version.
  for (const auto& start : Events("start")) ::kill(start.pid, SIGKILL);
  WriteScript(R"("report":false,"portFile":false,"actions":{"version":{"payload":"{\"value\":\"9.8.6\"}"}})");
  // No report will come from this tray, so the wait for one is cut to half a second.
  CVelosvcConfig::GetInstance()->trayStartWaitMs = 500;
  const std::string unreported = Get(httpPort_, "/info");
  // The start records add up over the test: one from the first request and one from this. The
  // check also guards back() below, which must be the second tray.
  ASSERT_EQ(Events("start").size(), 2u);
  EXPECT_EQ(unreported, SuccessReplyText(kTrayFixturePageOrigin,
                                         R"({"velosvc_version":"2.4.5.550","velotray_path":")" +
                                             velo::test::TrayProgramPath().string() + R"(","velotray_port":")" +
                                             std::to_string(Events("start").back().port) +
                                             R"(","velotray_version":"9.8.6","velotray_connection":"Succeeded"})"));
  // No tray program to start.
  CVelotrayManager::ReleaseInstance();
  for (const auto& start : Events("start")) ::kill(start.pid, SIGKILL);
  velo::test::RemoveTrayProgram();
  // The path is still given although the program is gone. The port reads "0", the version is
  // empty, and an empty velotray_error member appears that the successful replies do not have.
  EXPECT_EQ(Get(httpPort_, "/info"),
            SuccessReplyText(kTrayFixturePageOrigin,
                             R"({"velosvc_version":"2.4.5.550","velotray_path":")" +
                                 velo::test::TrayProgramPath().string() +
                                 R"(","velotray_port":"0","velotray_version":"","velotray_error":"","velotray_connection":"Failed"})"));
}

TEST_F(GetRoutes, DeviceIdIsTheRegistrationIdentifier) {
  CVelosvcConfig::GetInstance()->UpdateSettings([](VelosvcSettings& s) { s.uniqueId = "dev-42"; });
  EXPECT_EQ(Get(httpPort_, "/deviceId"), SuccessReplyText(kTrayFixturePageOrigin, "dev-42"));
  // Without an Origin header the request is still answered, with the reply built for an empty
  // origin.
  EXPECT_EQ(Get(httpPort_, "/deviceId", "Host: 127.0.0.1\r\n"), SuccessReplyText("", "dev-42"));
}

// An IPv4 address of an adapter of this machine other than loopback.
std::string AdapterAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
    // An adapter may have no address at all, so the null check must come before the family is
    // read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  // Empty when the list could not be read or held no such address; the LAN test then skips itself.
  return found;
}

// One request to address:port, the reply read up to the server's close or
// a second of silence.
std::string AskAt(const std::string& address, int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The limit applies to each recv, not to the whole reply, so a slow but steady answer is still
  // read to its end.
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
  std::string reply;
  // A failed connect or a short send leaves the reply empty, which matches no expected text.
  // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a SIGPIPE that
  // would end the test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // Ends on 0, the server's close, and on -1, which includes the timeout; what was read until
    // then is kept.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  }
  ::close(fd);
  return reply;
}

class LanAddress : public ::testing::Test {
 protected:
  // Runs before root_ is destroyed, so the server is released while its folder still exists.
  void TearDown() override { CMongooseServer::ReleaseInstance(); }
  velo::test::ScopedVeloRoot root_;
};

TEST_F(LanAddress, ALanPeerReachesTheDeviceIdAlone) {
  const std::string lan = AdapterAddress();
  if (lan.empty()) GTEST_SKIP() << "this machine has no adapter address besides loopback";
  const fs::path conf = root_.path() / "server.conf";
  // Port "0" lets the system pick a free one, which is why the real port is read back from
  // listeningPort after the start.
  velo::test::WriteFile(conf, R"({"listening_ports":"0","ssl_port":"0","num_threads":"2","fallback_ports":false,"lan_address":")" +
                                  lan + "\"}");
  ASSERT_TRUE(CMongooseServer::GetInstance()->Start(conf.string()));
  const int port = std::stoi(CMongooseServer::GetInstance()->listeningPort);
  CVelosvcConfig::GetInstance()->UpdateSettings([](VelosvcSettings& s) { s.uniqueId = "dev-7"; });
  // Names the LAN address and port as a peer's client would. "Connection: close" has the server
  // end the exchange, so AskAt need not sit out its second of silence.
  const std::string host = "Host: " + lan + ":" + std::to_string(port) + "\r\nConnection: close\r\n";
  struct Case {
    std::string request;
    std::string reply;
  };
  // All six requests arrive over the LAN address and only the first is served. The second differs
  // from it in its Host alone, which names loopback, and is forbidden; the other routes and
  // methods read as not found, even with the right Host.
  const std::vector<Case> cases = {
      {"GET /deviceId HTTP/1.1\r\n" + host + "\r\n", SuccessReplyText("", "dev-7")},
      {"GET /deviceId HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", kForbiddenHostReplyText},
      {"GET /info HTTP/1.1\r\n" + host + "\r\n", kNotFoundReplyText},
      {"GET /preview?id=" + Base64Encode("/etc/hostname") + " HTTP/1.1\r\n" + host + "\r\n", kNotFoundReplyText},
      {"OPTIONS /webpage HTTP/1.1\r\n" + host + "\r\n", kNotFoundReplyText},
      {"POST /response HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", kNotFoundReplyText},
  };
  for (const Case& c : cases) EXPECT_EQ(AskAt(lan, port, c.request), c.reply) << c.request;
  // This machine's own pages are served as before.
  EXPECT_EQ(AskAt("127.0.0.1", port, "GET /deviceId HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
            SuccessReplyText("", "dev-7"));
}

}  // namespace
