// Trays of two accounts side by side: the test's own (root, the configured
// user) and one of an account the test makes. Each tray acts for its own
// account alone: a result it posts answers no request of the other, the
// link of no user never goes to the other account's tray, and one
// account's silent tray or waiting launch holds up no request of the other.
//
// Skipped, with the reason, where the test does not run as root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <future>
#include <memory>

#include "platform/UserSession.h"
#include "service/VelosvcConfig.h"
#include "tests/support/ScopedAccount.h"
#include "tests/support/TrayHeldConnection.h"
#include "tests/support/TrayProgram.h"
#include "tests/tray/ParkedPageServer.h"
#include "tests/tray/TrayFixture.h"
#include "tests/tray/TrayRecorders.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;
using namespace std::chrono_literals;

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class TrayAccounts : public velo::test::TrayFixture {
 protected:
  void SetUp() override {
    TrayFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "trays of another account need root";
    fs::create_directories(root_.path() / "homes");
    fs::permissions(root_.path() / "homes", fs::perms(0755));
    other_ = std::make_unique<velo::test::ScopedAccount>(root_.path() / "homes");
    if (!other_->Made()) GTEST_SKIP() << "no account for the test: " << other_->failure();
    wother_ = Wide(other_->name());
    wuser_ = Wide(user_);
    // The other account's tray reads the script and writes the shared
    // record and its state below the root.
    fs::permissions(data_, fs::perms(0755));
    velo::test::WriteFile(log_, "");
    fs::permissions(log_, fs::perms(0666));
    fs::create_directories(TrayStateFolder().parent_path());
    fs::permissions(TrayStateFolder().parent_path(), fs::perms(01777));
  }
  void TearDown() override {
    TrayFixture::TearDown();
    other_.reset();
  }

  boost::shared_ptr<CVelotrayManager> Manager() { return CVelotrayManager::GetInstance(); }
  std::string ServiceLogs() const { return velo::test::ReadFilesEndingWith(root_.path() / "Logs", ""); }

  // A tray of the other account started directly, for `inputUser`; its
  // process once its port report has reached the service.
  pid_t StartOtherTray(const std::string& inputUser) {
    pid_t pid = 0;
    if (vp::CreateProcessAsUser(other_->name(), velo::test::TrayProgramPath().string(), TrayArgs(inputUser), 5000,
                                &pid, CVelotrayManager::TrayEnvironmentNames()) != vp::ERROR_SUCCESS)
      return 0;
    if (!velo::test::WaitFor([&] { return Manager()->GetTrayPorts().count(wother_) == 1; }, 30000)) return 0;
    return pid;
  }

  // The trays that received a request naming `action`.
  std::vector<pid_t> AskedTrays(const std::string& action) const {
    std::vector<pid_t> pids;
    for (const velo::test::TrayLogLine& line : Events("request"))
      if (line.text.find("\"action\":\"" + action + "\"") != std::string::npos) pids.push_back(line.pid);
    return pids;
  }

  std::unique_ptr<velo::test::ScopedAccount> other_;
  std::wstring wother_, wuser_;
};

TEST_F(TrayAccounts, AResultIsTakenOnlyFromTheTrayOfTheAccountThatAsked) {
  ASSERT_NE(StartTray(TrayArgs(user_)), 0);
  ASSERT_TRUE(velo::test::WaitFor([&] { return Manager()->GetTrayPorts().count(wuser_) == 1; }, 30000));
  ASSERT_NE(StartOtherTray(other_->name()), 0);
  // This account's page waits under "same"; the other account's tray posts
  // a result under that id, then this account's tray does.
  const auto page = boost::make_shared<velo::test::RecordingPageSession>();
  Manager()->AddWaitingSessionRequest(wuser_, L"same", "directoryDialog", page);
  const std::string theirs = velo::test::ResponseFormPost({{"_action", "dirPath"}, {"_id", "same"}, {"_dirPath", "/theirs"}});
  EXPECT_EQ(velo::test::TrayHeldExchange(httpPort_, theirs, other_->name()).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_TRUE(page->Texts().empty()) << page->Texts().front();
  // Nor does a process of this account that is no tray answer it.
  EXPECT_EQ(velo::test::HttpExchange(httpPort_, theirs).rfind("HTTP/1.1 500 ", 0), 0u);
  EXPECT_TRUE(page->Texts().empty());
  velo::test::TrayHeldExchange(httpPort_, velo::test::ResponseFormPost({{"_action", "dirPath"}, {"_id", "same"}, {"_dirPath", "/mine"}}));
  ASSERT_TRUE(page->WaitCount(1));
  EXPECT_EQ(page->Texts()[0], R"({"uuid":"same","action":"directoryDialog","result":{"success":true,"value":"/mine"}})");
  // A port report of the other account's tray for this account's name is
  // refused.
  const int mine = Manager()->GetTrayPorts().at(wuser_);
  const int their = Manager()->GetTrayPorts().at(wother_);
  EXPECT_EQ(velo::test::TrayHeldExchange(httpPort_,
                                         velo::test::ResponseFormPost({{"_action", "port"},
                                                   {"_inputUserName", user_},
                                                   {"_userName", other_->name()},
                                                   {"_port", std::to_string(their)}}),
                                         other_->name())
                .rfind("HTTP/1.1 200 ", 0),
            0u);
  EXPECT_EQ(Manager()->GetTrayPorts().at(wuser_), mine);
}

TEST_F(TrayAccounts, TheLinkOfNoUserNeverGoesToAnotherAccountsTray) {
  if (!vp::ActiveSessionUserName().empty()) GTEST_SKIP() << "a graphical session's user stands for no user here";
  // No user configured, no graphical session: a tray of the other account,
  // started for no name, is no tray of no user.
  CVelosvcConfig::GetInstance()->UpdateSettings([](VelosvcSettings& s) { s.userName.clear(); });
  const pid_t theirs = StartOtherTray("");
  ASSERT_NE(theirs, 0);
  const auto manager = Manager();
  EXPECT_FALSE(manager->IsExistProcess(L""));
  EXPECT_EQ(manager->GetTrayPort(true, L""), 0);
  EXPECT_FALSE(manager->SendVerifyKey(L"", "verify-key-1"));
  EXPECT_FALSE(manager->ShowNumberFrame(L"", L"http://dispatch.test", L"123456", true));
  EXPECT_TRUE(AskedTrays("getVerifyKey").empty());
  EXPECT_TRUE(AskedTrays("showNumberFrame").empty());

  // With this account configured, no user stands for it: its own tray is
  // started and asked, the other account's still is not.
  CVelosvcConfig::GetInstance()->UpdateSettings([&](VelosvcSettings& s) { s.userName = wuser_; });
  EXPECT_TRUE(manager->SendVerifyKey(L"", "verify-key-2"));
  // A session opened to the other account's tray (a page of that account
  // asks it something) hands it no verify key either.
  CWebsocketTrayClient::GetInstance()->Connect(wother_);
  EXPECT_TRUE(CWebsocketTrayClient::GetInstance()->IsOpen(wother_));
  const std::vector<pid_t> asked = AskedTrays("getVerifyKey");
  ASSERT_FALSE(asked.empty());
  for (const pid_t pid : asked) EXPECT_NE(pid, theirs);
}

TEST_F(TrayAccounts, OneAccountsSilentTrayOrWaitingLaunchHoldsUpNoOtherAccount) {
  CVelosvcConfig::GetInstance()->trayExchangeTimeoutMs = 60000;
  // This account's tray, up first, answers its download path.
  WriteScript(R"("actions":{"getDownloadPath":{"payload":"/home/mine"}})");
  ASSERT_NE(Manager()->GetTrayPort(false, wuser_), 0);
  // The other account's tray never answers an image check.
  WriteScript(R"("actions":{"checkImageFile":{"silent":true}})");
  ASSERT_NE(Manager()->GetTrayPort(false, wother_), 0);
  const auto manager = Manager();
  auto first = std::async(std::launch::async, [&] { return manager->CheckImageFile(wother_, L"/a.png"); });
  auto second = std::async(std::launch::async, [&] { return manager->CheckImageFile(wother_, L"/b.png"); });
  ASSERT_TRUE(WaitRequest(R"({"action":"checkImageFile","filePath":"/a.png"})") ||
              WaitRequest(R"({"action":"checkImageFile","filePath":"/b.png"})"));
  auto mine = std::async(std::launch::async, [&] { return manager->GetDownloadPath(wuser_); });
  ASSERT_EQ(mine.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(mine.get(), L"/home/mine");
  // The other account's exchanges were still held when it came.
  EXPECT_NE(first.wait_for(0s), std::future_status::ready);
  EXPECT_NE(second.wait_for(0s), std::future_status::ready) << velo::test::ReadFile(log_) << ServiceLogs();

  // The other account's tray ends, and is started again for the exchange
  // still waiting; that tray never reports, so its launch waits for the
  // report. This account's requests meanwhile answer.
  CVelosvcConfig::GetInstance()->trayStartWaitMs = 30000;
  WriteScript(R"("report":false,"portFile":false)");
  const size_t starts = Events("start").size();
  ASSERT_TRUE(manager->TerminateTrayProcess(wother_));
  ASSERT_TRUE(WaitEvents("start", starts + 1)) << velo::test::ReadFile(log_) << ServiceLogs();
  auto again = std::async(std::launch::async, [&] { return manager->GetDownloadPath(wuser_); });
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(again.get(), L"/home/mine");
  EXPECT_FALSE(first.wait_for(0s) == std::future_status::ready && second.wait_for(0s) == std::future_status::ready)
      << "the launch still waits for its report";
  // Released, the waiting launch gives up at once.
  CVelotrayManager::ReleaseInstance();
  first.wait();
  second.wait();
}

}  // namespace
