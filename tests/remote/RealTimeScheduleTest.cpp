// The real-time schedules at work: watchers on real folders whose file
// registry holds what an upload of the schedule wrote, the "newfile" events
// they send to the Sails app of testkit/dispatch, the manager starting them
// again after a restart, and "removeSchedule" through the command thread's
// table, with the velotray stand-in for a schedule the tray handles.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "common/BoundedJson.h"
#include "common/StringConvert.h"
#include "platform/DirectoryNotices.h"
#include "remote/ExecuteCommandThread.h"
#include "remote/FileDBManager.h"
#include "remote/RealTimeScheduleManager.h"
#include "remote/RealTimeScheduleThread.h"
#include "remote/WebsocketSailsClient.h"
#include "service/VelosvcConfig.h"
#include "tests/remote/DispatchPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/tray/TrayFixture.h"

namespace fs = std::filesystem;
using velo::test::DispatchPeer;
using velo::test::MemberText;
using velo::test::WaitFor;
using Clock = std::chrono::steady_clock;

namespace {

using velo::platform::FileAccount;

constexpr char kSchedule[] = "rt-1";

class RealTimeScheduleTest : public velo::test::TrayLinkFixture {
 protected:
  RealTimeScheduleTest() : TrayLinkFixture(2000) {}

  void SetUp() override {
    TrayLinkFixture::SetUp();
    velo::test::ResetDispatchClientScene();
    CVelosvcConfig::GetInstance()->UpdateSettings([](VelosvcSettings& s) { s.uniqueId = "D1"; });
    CFileDBManager::GetInstance()->rootFolder = data_.string();
    Schedules();
    watched_ = root_.path() / "watched";
    fs::create_directories(watched_);
    velo::test::WriteFile(watched_ / "known.txt", "known");
  }

  void TearDown() override {
    // The watchers end before the client they send through.
    CRealTimeScheduleManager::ReleaseInstance();
    CFileDBManager::ReleaseInstance();
    velo::test::ClearDispatchClientScene();
    if (peer_) peer_->Stop();
    TrayLinkFixture::TearDown();
  }

  // The manager as the service start makes it: root, store, stored schedules.
  static boost::shared_ptr<CRealTimeScheduleManager> Schedules() {
    const auto schedules = CRealTimeScheduleManager::GetInstance();
    if (schedules->rootFolder.empty()) {
      schedules->rootFolder = CFileDBManager::GetInstance()->rootFolder;
      EXPECT_TRUE(schedules->OpenRealTimeDB());
    }
    return schedules;
  }

  void StartPeer() {
    peer_ = std::make_unique<DispatchPeer>(root_.path() / "dispatch", velo::test::DispatchPeerOptions{});
    const std::string why = peer_->Start();
    ASSERT_TRUE(why.empty()) << why;
    CVelosvcConfig::GetInstance()->UpdateSettings([&](VelosvcSettings& s) { s.host = peer_->Url(); });
    ASSERT_TRUE(velo::test::LinkDispatchClient());
  }

  // What a finished page upload of the folder leaves: the registry rows of
  // the folder and its files, then the schedule stored and started.
  void UploadedSchedule(const std::string& scheduleId = kSchedule) {
    const auto registry = CFileDBManager::GetInstance();
    ASSERT_TRUE(registry->OpenFileDataDB(scheduleId));
    const std::wstring folder = Utf8ToWide(watched_.string());
    ASSERT_TRUE(registry->UpsertFileInfo(scheduleId, folder, L"watched", 0, L""));
    ASSERT_TRUE(registry->UpsertFileInfo(scheduleId, folder + L"/known.txt", L"known.txt", 5, L""));
    registry->CloseFileDataDB(scheduleId);
    ASSERT_TRUE(Schedules()->UpsertRealTimeSchedule(scheduleId, folder, false, FileAccount::Service()));
    ASSERT_TRUE(Schedules()->AddRealTimeSchedule(scheduleId));
  }

  size_t NewFileEvents() const {
    size_t count = 0;
    for (const auto& line : peer_->Events("newfile"))
      if (MemberText((*line)["body"], "scheduleId") == kSchedule) ++count;
    return count;
  }
  // Waits for the count-th event; how long after `since` it was seen.
  // Then waits for the watcher to clear its mark: it does so after the
  // send, and a change marked before that counts as reported by it, so the
  // test's next change must come after.
  std::chrono::milliseconds WaitNewFile(size_t count, Clock::time_point since) {
    EXPECT_TRUE(WaitFor([&] { return NewFileEvents() >= count; }, 8000)) << "event " << count;
    const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    if (const auto watcher = Schedules()->FindWatcher(kSchedule)) {
      EXPECT_TRUE(WaitFor([&] { return !watcher->IsChanged(); }, 8000)) << "event " << count << " sent, mark kept";
    }
    return seen;
  }
  // Long enough for an event of an earlier change to have come.
  static void Quiet() { std::this_thread::sleep_for(std::chrono::milliseconds(2600)); }

  std::string Remove(const std::string& scheduleId) {
    WJsonDocument command;
    const std::string text =
        R"({"uuid":"u","deviceId":"D1","action":"removeSchedule","param":{"scheduleId":")" + scheduleId + R"("}})";
    EXPECT_TRUE(ParseBoundedWJson(Utf8ToWide(text), command));
    const auto thread = boost::make_shared<CExecuteCommandThread>(wuser_, command);
    std::string result = "<none>";
    thread->SetReplyObserver([&](const std::wstring& inner) {
      WJsonDocument reply;
      if (ParseBoundedWJson(inner, reply)) result = WJsonValueToString(WJsonMember(reply, L"result"), "");
    });
    thread->ExecuteCommand();
    return result;
  }

  std::unique_ptr<DispatchPeer> peer_;
  fs::path watched_;
};

// One event per burst of new or changed files, one to two seconds after the
// burst; none for changes that bring nothing new to send.
TEST_F(RealTimeScheduleTest, NewFilesBringOneEventPerBurstAndOtherChangesNone) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  ASSERT_NO_FATAL_FAILURE(UploadedSchedule());
  Quiet();
  ASSERT_EQ(NewFileEvents(), 0u) << "the start-up scan found nothing new";

  velo::test::WriteFile(watched_ / "copied.txt", "a new file");
  Clock::time_point end = Clock::now();
  std::chrono::milliseconds after = WaitNewFile(1, end);
  EXPECT_GE(after.count(), 1000);
  EXPECT_LT(after.count(), 3500);

  // Ten files in a burst.
  for (int i = 0; i < 10; ++i) velo::test::WriteFile(watched_ / ("burst" + std::to_string(i)), "x");
  WaitNewFile(2, Clock::now());

  // A slow copy of 20 MiB: one event once it has ended.
  {
    std::FILE* file = std::fopen((watched_ / "slow.bin").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string chunk(1 << 20, 's');
    for (int i = 0; i < 20; ++i) {
      std::fwrite(chunk.data(), 1, chunk.size(), file);
      std::fflush(file);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    std::fclose(file);
  }
  end = Clock::now();
  after = WaitNewFile(3, end);
  EXPECT_GE(after.count(), 1000);
  Quiet();
  EXPECT_EQ(NewFileEvents(), 3u);

  // Nothing new: a delete, a rename, a same-size rewrite, a file in a new
  // sub-folder the registry does not know, a new empty folder; and a new
  // file whose notices were lost to an overflow.
  fs::remove(watched_ / "burst0");
  fs::rename(watched_ / "burst1", watched_ / "renamed");
  {
    std::FILE* file = std::fopen((watched_ / "known.txt").c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fputs("KNOWN", file);
    std::fclose(file);
  }
  fs::create_directories(watched_ / "newsub");
  velo::test::WriteFile(watched_ / "newsub" / "inside.txt", "x");
  fs::create_directories(watched_ / "empty");
  Quiet();
  // Moved in whole, so that its one notice is what the overflow loses.
  velo::test::WriteFile(root_.path() / "lost.txt", "x");
  velo::platform::InjectDirectoryNoticeOverflow(1);
  fs::rename(root_.path() / "lost.txt", watched_ / "lost.txt");
  Quiet();
  EXPECT_EQ(NewFileEvents(), 3u);
}

// Files added while the service was stopped bring one event after its
// start (the schedule read back from its store); a later file one more.
TEST_F(RealTimeScheduleTest, ARestartedManagerFindsWhatCameMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  ASSERT_NO_FATAL_FAILURE(UploadedSchedule());
  CRealTimeScheduleManager::ReleaseInstance();
  velo::test::WriteFile(watched_ / "meanwhile1.txt", "x");
  velo::test::WriteFile(watched_ / "meanwhile2.txt", "x");
  Quiet();
  EXPECT_EQ(NewFileEvents(), 0u) << "nobody watched";

  EXPECT_EQ(Schedules()->StartRealTimeSchedules(), 1);
  WaitNewFile(1, Clock::now());
  velo::test::WriteFile(watched_ / "later.txt", "x");
  WaitNewFile(2, Clock::now());
  Quiet();
  EXPECT_EQ(NewFileEvents(), 2u);
}

TEST_F(RealTimeScheduleTest, RemoveScheduleEndsTheWatcherAndDeletesItsRowAndRegistry) {
  ASSERT_NO_FATAL_FAILURE(UploadedSchedule());
  const auto watcher = Schedules()->FindWatcher(kSchedule);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(fs::exists(data_ / "fileInfo" / kSchedule / "fileData"));
  // A folder outside "fileInfo" that "../x" would name.
  fs::create_directories(data_ / "x");
  velo::test::WriteFile(data_ / "x" / "fileData", "keep");

  EXPECT_EQ(Remove("../x"), R"({"value":true})");
  EXPECT_TRUE(fs::exists(data_ / "x" / "fileData"));
  EXPECT_EQ(Remove("never-stored"), R"({"value":true})");
  EXPECT_TRUE(watcher->IsNotifyRunning()) << "other removals leave the schedule alone";

  EXPECT_EQ(Remove(kSchedule), R"({"value":true})");
  EXPECT_FALSE(watcher->IsWatchRunning());
  EXPECT_FALSE(watcher->IsScanRunning());
  EXPECT_FALSE(watcher->IsNotifyRunning());
  EXPECT_FALSE(Schedules()->FindWatcher(kSchedule));
  EXPECT_TRUE(Schedules()->SelectRealTimeSchedule(kSchedule).scheduleId.empty());
  EXPECT_FALSE(fs::exists(data_ / "fileInfo" / kSchedule));
}

// A schedule the tray program handles is removed by the tray; its row stays
// and the reply carries the tray's answer, a refusal included.
TEST_F(RealTimeScheduleTest, RemoveScheduleOfATrayScheduleAsksTheTray) {
  const struct {
    const char* trayAnswer;
    const char* reply;
  } cases[] = {{R"({\"value\":true})", R"({"value":true})"},
               {R"({\"value\":false})", R"({"value":false})"},
               {R"({\"done\":true})", R"({"value":false})"}};
  std::string answers;
  for (const auto& c : cases)
    answers += std::string(answers.empty() ? "" : ",") + R"({"payload":")" + c.trayAnswer + R"("})";
  WriteScript(R"("actions":{"removeRealTimeSchedule":[)" + answers + "]}");
  ASSERT_TRUE(
      Schedules()->UpsertRealTimeSchedule("tray-1", Utf8ToWide(watched_.string()), true, FileAccount::Service()));
  EXPECT_FALSE(Schedules()->AddRealTimeSchedule("tray-1"));
  for (const auto& c : cases) {
    EXPECT_EQ(Remove("tray-1"), c.reply) << c.trayAnswer;
    EXPECT_TRUE(Schedules()->SelectRealTimeSchedule("tray-1").isTray) << "the row stays";
  }
  const std::string asked = R"({"action":"removeRealTimeSchedule","scheduleId":"tray-1"})";
  size_t times = 0;
  for (const std::string& text : RequestTexts()) times += text == asked;
  EXPECT_EQ(times, std::size(cases));
}

// An upload of the schedule still writing rows when the watcher goes keeps
// its registry open: every row is written and read back.
TEST_F(RealTimeScheduleTest, AnUploadStillWritingKeepsItsRowsWhenTheWatcherGoes) {
  const auto registry = CFileDBManager::GetInstance();
  ASSERT_TRUE(registry->OpenFileDataDB(kSchedule));  // the upload's own open
  ASSERT_NO_FATAL_FAILURE(UploadedSchedule());
  ASSERT_TRUE(registry->UpsertFileInfo(kSchedule, L"/w/one", L"one", 1, L""));
  CRealTimeScheduleManager::ReleaseInstance();
  ASSERT_TRUE(registry->UpsertFileInfo(kSchedule, L"/w/two", L"two", 2, L""));
  FileDataInfo row;
  EXPECT_TRUE(registry->SelectFileInfo(kSchedule, L"/w/one", row));
  EXPECT_TRUE(registry->SelectFileInfo(kSchedule, L"/w/two", row));
  EXPECT_EQ(row.fileSize, 2);
  registry->CloseFileDataDB(kSchedule);
  EXPECT_FALSE(registry->UpsertFileInfo(kSchedule, L"/w/three", L"three", 3, L"")) << "the last user closed it";
}

// A watcher whose folder never changed stops at once; one whose folder is
// missing runs only its notify thread, and is still registered.
TEST_F(RealTimeScheduleTest, WatchersStopPromptlyAndAMissingFolderRunsOnlyTheNotifyThread) {
  ASSERT_NO_FATAL_FAILURE(UploadedSchedule());
  const auto schedules = Schedules();
  ASSERT_TRUE(schedules->UpsertRealTimeSchedule("gone", Utf8ToWide((root_.path() / "missing").string()), false,
                                                FileAccount::Service()));
  ASSERT_TRUE(schedules->AddRealTimeSchedule("gone"));
  EXPECT_TRUE(schedules->AddRealTimeSchedule("gone")) << "registered once";
  const auto missing = schedules->FindWatcher("gone");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->IsWatchRunning());
  EXPECT_FALSE(missing->IsScanRunning());
  EXPECT_TRUE(missing->IsNotifyRunning());

  const auto watcher = schedules->FindWatcher(kSchedule);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(WaitFor([&] { return !watcher->IsScanRunning(); }, 5000)) << "the scan ends by itself";
  EXPECT_TRUE(watcher->IsWatchRunning());
  EXPECT_TRUE(velo::test::FinishesWithin([&] { schedules->StopRealTimeSchedule(kSchedule); },
                                         std::chrono::milliseconds(1500)));
  EXPECT_FALSE(watcher->IsWatchRunning());
  EXPECT_FALSE(watcher->IsNotifyRunning());
  EXPECT_TRUE(velo::test::FinishesWithin([] { CRealTimeScheduleManager::ReleaseInstance(); },
                                         std::chrono::milliseconds(1500)));
  EXPECT_FALSE(missing->IsNotifyRunning());
}

TEST(RealTimeScheduleFolderTest, FolderNormalisation) {
  const struct {
    const wchar_t* stored;
    const wchar_t* normal;
  } cases[] = {{L"/data/", L"/data"}, {L"/data", L"/data"}, {L"/", L"/"}, {L"data", L"data/"}, {L"/a/b//", L"/a/b/"}};
  for (const auto& c : cases)
    EXPECT_EQ(CRealTimeScheduleThread::NormaliseFolder(c.stored), c.normal) << WideToUtf8(c.stored);
}

}  // namespace
