// The notice receiver that stands for an upload's callback, relay and
// response servers: what it records of each POST and how its script answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "testkit/transfer/NoticeReceiver.h"

namespace {

using velo::testkit::NoticeReceiver;
using namespace std::chrono_literals;

// Sends one request on a connection of its own and returns the whole answer.
std::string Exchange(uint16_t port, const std::string& request) {
  // SOCK_CLOEXEC keeps the descriptor out of any program the test process starts.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // A failed connect gives an empty answer, which holds no status line, so a caller that checks
  // the status fails there with the empty text printed.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return std::string();
  }
  // send may take only part of the request, so the loop goes on from the bytes already taken. An
  // error ends the sending but not the exchange: whatever the server answered is still read.
  // MSG_NOSIGNAL turns a peer that has closed into an error return; without it SIGPIPE would end
  // the whole test process.
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  // The answer's end is the server's close (recv gives 0), not its Content-Length. Post therefore
  // asks for "Connection: close"; on a connection kept open this loop would go on waiting.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// Content-Length is counted from the body as given, so a body may hold line breaks or stop short
// of its closing delimiter and still be a complete HTTP request.
std::string Post(const std::string& path, const std::string& contentType, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Probe: one\r\nContent-Type: " +
         contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(NoticeReceiverTest, RecordsEachPartOfAMultipartBodyWhateverItsMediaType) {
  NoticeReceiver receiver;
  const std::string json = R"({"transferResult":"transferStart","transferId":"t-1"})";
  // The first part has an empty name and no file name. The second holds "line" and a line break of
  // its own: of the two line breaks before "--XyZ--" only the last belongs to the delimiter, so
  // the recorded body must be "line\r\n".
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n" + json +
                           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                           "Content-Type: text/plain\r\n\r\nline\r\n\r\n--XyZ--\r\n";
  // The media type is application/json, yet the boundary parameter is there, and that must be
  // enough for the body to be split into parts.
  const std::string answer = Exchange(receiver.port(), Post("/callback?x=1", "application/json; boundary=XyZ", body));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  // The path is given without the query "?x=1" that the request carries, while the recorded target
  // below keeps it.
  ASSERT_TRUE(receiver.WaitForRequests(1, 10s, "/callback"));
  const auto requests = receiver.Requests("/callback");
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/callback?x=1");
  // Sent as "X-Probe" and asked for in lower case: header names match whatever their case.
  EXPECT_EQ(request.Header("x-probe"), "one");
  EXPECT_EQ(request.Header("Content-Type"), "application/json; boundary=XyZ");
  EXPECT_TRUE(request.multipart);
  EXPECT_EQ(request.multipartError, "");
  ASSERT_EQ(request.parts.size(), 2u);
  EXPECT_EQ(request.parts[0].name, "");
  EXPECT_FALSE(request.parts[0].hasFileName);
  EXPECT_EQ(request.parts[0].body, json);
  EXPECT_EQ(request.parts[1].name, "file");
  EXPECT_EQ(request.parts[1].fileName, "a.txt");
  EXPECT_EQ(request.parts[1].contentType, "text/plain");
  EXPECT_EQ(request.parts[1].body, "line\r\n");
}

TEST(NoticeReceiverTest, AnswersByScriptPerPathThenOk) {
  NoticeReceiver receiver;
  // A script is a path, a status and how many times to give it: two 302 answers for /relay, one
  // 500 for /status. When they are used up the path answers 200.
  receiver.Script("/relay", 302, 2);
  receiver.Script("/status", 500, 1, "busy");
  const struct {
    const char* path;
    const char* status;
  } exchanges[] = {{"/relay", "302"}, {"/status", "500"}, {"/relay", "302"},
                   {"/relay", "200"}, {"/status", "200"}, {"/other", "200"}};
  // The paths are interleaved to show that each has its own count: /relay gets its second 302
  // although /status was answered in between.
  for (const auto& e : exchanges) {
    const std::string answer = Exchange(receiver.port(), Post(e.path, "text/plain", "plain body"));
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + e.status, 0), 0u) << e.path << ": " << answer;
    if (std::string(e.status) == "302") {
      EXPECT_NE(answer.find("Location: /moved"), std::string::npos);
    }
  }
  // Scripted answers are recorded like plain ones: three requests to /relay, six in all.
  EXPECT_EQ(receiver.Requests("/relay").size(), 3u);
  EXPECT_EQ(receiver.Requests().size(), 6u);
  const auto plain = receiver.Requests("/other").at(0);
  EXPECT_FALSE(plain.multipart);
  EXPECT_EQ(plain.body, "plain body");
  EXPECT_TRUE(plain.parts.empty());
}

TEST(NoticeReceiverTest, ABodyThatIsNoMultipartIsRecordedWithItsFault) {
  NoticeReceiver receiver;
  // The boundary is quoted in the header and the body opens with its delimiter but never closes
  // it. The answer is not looked at, only the record.
  Exchange(receiver.port(), Post("/cb", "multipart/form-data; boundary=\"Q\"", "--Q\r\nno end"));
  ASSERT_TRUE(receiver.WaitForRequests(1, 10s));
  const auto request = receiver.Requests().at(0);
  // The flag tells what the header announced, not that the parts could be read; the fault is in
  // multipartError and the raw body is kept.
  EXPECT_TRUE(request.multipart);
  EXPECT_FALSE(request.multipartError.empty());
  EXPECT_EQ(request.body, "--Q\r\nno end");
}

}  // namespace
