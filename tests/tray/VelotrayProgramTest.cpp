// The velotray stand-in on its own: started by hand with the eight
// arguments and a script, talked to over TLS WebSocket by a test client.
#include <gtest/gtest.h>

#include <thread>

#include "platform/ProcessControl.h"
#include "server/MongooseServer.h"
#include "tests/support/TrayProgram.h"
#include "tests/tray/TrayFixture.h"
#include "tests/tray/TrayTestClient.h"
#include "tray/VelotrayManager.h"

namespace vp = velo::platform;
using velo::test::TrayFixture;
using velo::test::TrayTestClient;

namespace {

class VelotrayProgram : public TrayFixture {
 protected:
  // Starts a tray for the current user and waits for its port file.
  int StartAndWaitPort() {
    pid_ = StartTray(TrayArgs(user_));
    if (pid_ == 0) return 0;
    int port = 0;
    velo::test::WaitFor(
        [&] {
          std::error_code ec;
          if (!std::filesystem::exists(PortFile(), ec)) return false;
          port = std::atoi(velo::test::ReadFile(PortFile()).c_str());
          return port != 0;
        },
        10000);
    return port;
  }
  // The port file in the port folder its first argument names.
  std::filesystem::path PortFile() const { return velo::test::TrayPortFolder() / user_;
  }
  pid_t pid_ = 0;
};

TEST_F(VelotrayProgram, RecordsItsArgumentsWritesThePortFileAndReportsThePort) {
  const int port = StartAndWaitPort();
  ASSERT_NE(port, 0);
  // The port file holds the bare decimal port.
  EXPECT_EQ(velo::test::ReadFile(PortFile()), std::to_string(port));
  ASSERT_TRUE(WaitEvents("start", 1));
  const auto start = Events("start").front();
  EXPECT_EQ(start.args, TrayArgs(user_));
  EXPECT_EQ(start.port, port);
  EXPECT_EQ(start.user, user_);
  // The report reached the service's "/response" route, which took the port
  // (the listener is this user's tray).
  const std::wstring user(user_.begin(), user_.end());
  EXPECT_TRUE(velo::test::WaitFor(
      [&] { return CVelotrayManager::GetInstance()->GetTrayPort(true, user) == port; }, 10000));
  ASSERT_TRUE(WaitEvents("post", 1));
  EXPECT_EQ(Events("post").front().path, "/response");
  EXPECT_EQ(Events("post").front().status, 200);
}

TEST_F(VelotrayProgram, AnswersInSessionAndOneShotForms) {
  const std::filesystem::path bytes = data_ / "image.bin";
  std::string image(70000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  velo::test::WriteFile(bytes, image);
  WriteScript(
      "\"actions\":{"
      "\"getDownloadPath\":{\"payload\":\"/home/x/Downloads\"},"
      "\"fileSearchV1\":{\"payloads\":[\"progress#a\",\"finish#data\"]},"
      "\"getImage\":{\"file\":\"" + bytes.string() + "\",\"binary\":true},"
      "\"slow\":{\"payload\":\"late\",\"delayMs\":300},"
      "\"quiet\":{\"silent\":true},"
      "\"bye\":{\"payload\":\"done\",\"close\":true},"
      "\"notify\":{\"payload\":\"true\",\"post\":{\"path\":\"/response\","
      "\"form\":{\"_action\":\"fileinfo\",\"_id\":\"${uuid}\",\"_fileinfo\":\"x\"}}}},"
      "\"default\":{\"payload\":\"false\"}");
  const int port = StartAndWaitPort();
  ASSERT_NE(port, 0);

  TrayTestClient session;
  ASSERT_TRUE(session.Connect(port));
  struct Case {
    std::string request;
    std::vector<std::string> answers;
  } cases[] = {
      {"{\"action\":\"getDownloadPath\",\"uuid\":\"u1\"}", {"u1#/home/x/Downloads"}},
      {"{\"action\":\"fileSearchV1\",\"uuid\":\"s1\"}", {"s1#progress#a", "s1#finish#data"}},
      {"{\"action\":\"showDropZone\",\"uuid\":\"u2\"}", {"u2#false"}},
      {"{\"action\":\"slow\",\"uuid\":\"u3\"}", {"u3#late"}},
      {"{\"action\":\"notify\",\"uuid\":\"u4\"}", {"u4#true"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(session.Send(c.request)) << c.request;
    for (const std::string& expected : c.answers) {
      const auto answer = session.Read();
      ASSERT_TRUE(answer) << c.request;
      EXPECT_EQ(answer->data, expected) << c.request;
      EXPECT_FALSE(answer->binary) << c.request;
    }
  }
  // A silent action leaves the session open and quiet.
  ASSERT_TRUE(session.Send("{\"action\":\"quiet\",\"uuid\":\"u5\"}"));
  EXPECT_FALSE(session.Read(300));

  // One-shot connections, several at once beside the session: the answer is
  // the payload alone, or the file's bytes as one binary message.
  TrayTestClient oneShot, image_;
  ASSERT_TRUE(oneShot.Connect(port));
  ASSERT_TRUE(image_.Connect(port));
  ASSERT_TRUE(oneShot.Send("{\"action\":\"getDownloadPath\"}"));
  ASSERT_TRUE(image_.Send("{\"action\":\"getImage\",\"id\":\"x\"}"));
  const auto path = oneShot.Read();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->data, "/home/x/Downloads");
  const auto got = image_.Read();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->binary);
  EXPECT_EQ(got->data, image);

  // Closing after the answer.
  TrayTestClient closing;
  ASSERT_TRUE(closing.Connect(port));
  ASSERT_TRUE(closing.Send("{\"action\":\"bye\"}"));
  const auto done = closing.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data, "done");
  EXPECT_TRUE(closing.WaitClosed());

  // Every request is in the record, byte for byte, and the post was taken.
  ASSERT_TRUE(WaitEvents("request", 9));
  std::vector<std::string> texts;
  for (const auto& line : Events("request")) texts.push_back(line.text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "{\"action\":\"getImage\",\"id\":\"x\"}"), texts.end());
  EXPECT_TRUE(velo::test::WaitFor(
      [&] {
        for (const auto& post : Events("post"))
          if (post.status == 200 && post.path == "/response") return Events("post").size() >= 2;
        return false;
      },
      10000));
}

TEST_F(VelotrayProgram, TerminateIsAnsweredTrueAndEndsTheTray) {
  const int port = StartAndWaitPort();
  ASSERT_NE(port, 0);
  TrayTestClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send("{\"action\":\"terminate\"}"));
  const auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, "true");
  EXPECT_TRUE(vp::WaitProcessEnd(pid_, 5000));
  EXPECT_EQ(Events("terminate").size(), 1u);
}

TEST_F(VelotrayProgram, RefusesWrongArgumentsAndBadScripts) {
  // Seven arguments.
  std::vector<std::string> seven = TrayArgs(user_);
  seven.pop_back();
  const auto run = [&](const std::vector<std::string>& args) {
    return velo::test::RunProcess(velo::test::TrayProgramPath(), args);
  };
  auto result = run(seven);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.output.find("usage: velotray"), std::string::npos) << result.output;
  velo::test::WriteFile(script_, "{\"actions\":[1]}");
  result = run(TrayArgs(user_));
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.output.find("\"actions\" must be an object"), std::string::npos) << result.output;
}

}  // namespace
