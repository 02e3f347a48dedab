// What an ordinary desktop account's tray goes through besides its roads
// (DesktopAccountTrayFixture.h): a tray killed mid-download whose store then
// loses the download's record, an update that lays a new tray program down
// while a download runs, the upgrade from a store keyed with the service's
// secret, and the logs of a page download.
//
// Skipped, with the reason, where the test does not run as root.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/server/DesktopAccountTrayFixture.h"

namespace {

using namespace velo::test::desktop;
using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every file below the folder whose name ends with the text.
std::vector<fs::path> FilesEndingWith(const fs::path& folder, const std::string& end) {
  std::vector<fs::path> found;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.size() >= end.size() &&
        name.compare(name.size() - end.size(), end.size(), end) == 0)
      found.push_back(entry.path());
  }
  return found;
}

class DesktopAccountTrayLife : public DesktopAccountTray {
 protected:
  // velosvc started and a download of `size` bytes under way: after 8
  // ranges every session waits 20 s (each other range answers 300 ms
  // late), so what comes next falls inside the download.
  void StartDownloadUnderWay(const std::string& id, const std::string& name, uint64_t seed, uint64_t size) {
    SlowRanges(300, 8, 4, 20000);
    StartAgent(1);
    ASSERT_NE(Page("download", DownloadParam(id, name, seed, size)).find(R"({"value":true})"), std::string::npos)
        << Diagnosis();
    ASSERT_TRUE(WaitUntil([&] { return DownloadState(id).bytes >= 6 * kSliceSize; }, 60s)) << Diagnosis();
  }
  // How many ranges of the generated file were asked for, and how many of
  // those times were asked again.
  size_t AskedRanges(uint64_t seed, uint64_t size) const {
    return AskedRangesBelow(server_.LogLines(), GeneratedPath(seed, size)).size();
  }
  int AskedAgain(uint64_t seed, uint64_t size) const {
    std::map<uint64_t, int> times;
    for (const AskedRange& range : AskedRangesBelow(server_.LogLines(), GeneratedPath(seed, size)))
      ++times[range.second];
    int again = 0;
    for (const auto& [first, count] : times) again += count - 1;
    return again;
  }
  // The states the page reads until `state` (or an end), in the order of
  // their first reading; "<none>" when it read none.
  std::vector<std::string> FollowUntil(const std::string& id, const std::string& state,
                                       std::chrono::milliseconds limit = 180s) const {
    std::vector<std::string> seen;
    WaitUntil(
        [&] {
          const PageState read = DownloadState(id);
          if (!read.state.empty() && (seen.empty() || seen.back() != read.state)) seen.push_back(read.state);
          return read.state == state || read.state == "Error" || read.state == "Cancel";
        },
        limit);
    if (seen.empty()) seen.push_back("<none>");
    return seen;
  }
};

// A tray killed mid-download, then the download's record lost in its store:
// the page's next "download" ends "Complete" with the requested file whole
// under its name and nothing beside it (no empty file passing for it, no
// second copy under a numbered name, no partial file left). The new run
// knows the empty final-name file and the partial file of the killed run
// as its own, whatever record was lost.
TEST_F(DesktopAccountTrayLife, ARecordLostAfterATrayKillEndsCompleteWithOnlyTheRequestedFile) {
  constexpr uint64_t kSize = 16ull << 20;
  struct Loss {
    const char* name;
    std::function<void(const std::string& id)> lose;
  };
  const std::vector<Loss> losses = {
      {"the state folder removed", [&](const std::string&) { fs::remove_all(stateFolder_); }},
      {"the store's key removed", [&](const std::string&) { fs::remove(stateFolder_ / "keys" / "record.key"); }},
      {"the transfer's store folder removed",
       [&](const std::string& id) { fs::remove_all(stateFolder_ / "transferInfo" / id); }},
  };
  StartAgent(1);
  int n = 0;
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.name);
    const std::string id = "lost-" + std::to_string(n);
    const std::string name = "lost-" + std::to_string(n) + ".bin";
    const uint64_t seed = 90 + n++;
    // After 4 ranges every session waits 10 s: the kill comes then.
    SlowRanges(100, 4, 4, 10000);
    const std::string param = DownloadParam(id, name, seed, kSize);
    ASSERT_NE(Page("download", param).find(R"({"value":true})"), std::string::npos) << Diagnosis();
    ASSERT_TRUE(WaitUntil([&] { return DownloadState(id).bytes >= 3 * kSliceSize; }, 60s)) << Diagnosis();
    ASSERT_TRUE(fs::exists(downloads_ / name));
    KillTray(id);
    loss.lose(id);

    ASSERT_NE(Page("download", param).find(R"({"value":true})"), std::string::npos) << Diagnosis();
    const std::vector<std::string> seen = FollowUntil(id, "Complete");
    ASSERT_EQ(seen.back(), "Complete") << Diagnosis();
    ExpectArrivedAlone(name, seed, kSize);
    // The next case's folder holds its own file alone.
    fs::remove(downloads_ / name);
  }
}

// An update lays a new tray program down while a page download runs: the
// tray of the replaced program ends once its download is handed to the new
// tray, which goes on from the slices its store kept. The page follows the
// download to "Complete" without reading "Error", the account's next
// download runs at once, and one tray of the account (of the new program)
// runs ten seconds after the update.
TEST_F(DesktopAccountTrayLife, AnUpdateHandsTheDownloadUnderWayToTheNewTray) {
  constexpr uint64_t kSize = 32ull << 20;
  StartDownloadUnderWay("upd-1", "updated.bin", 86, kSize);
  const std::vector<pid_t> before = RunningTrays();
  ASSERT_EQ(before.size(), 1u) << Diagnosis();
  const size_t askedBefore = AskedRanges(86, kSize);

  Update();
  const auto updated = std::chrono::steady_clock::now();
  ASSERT_FALSE(RunsInstalledProgram(before.front())) << "the update laid a new program down";
  const std::vector<std::string> seen = FollowUntil("upd-1", "Complete");
  EXPECT_EQ(seen.back(), "Complete") << Diagnosis();
  for (const std::string& state : seen) EXPECT_NE(state, "Error") << Diagnosis();
  ExpectArrivedAlone("updated.bin", 86, kSize);
  EXPECT_FALSE(velo::platform::IsProcessRunning(before.front())) << "the replaced tray ended";
  // Resumed, not fetched again: only the slices in flight at the update.
  EXPECT_LT(AskedAgain(86, kSize), static_cast<int>(askedBefore)) << "asked before the update: " << askedBefore;
  fs::remove(downloads_ / "updated.bin");

  // The next download of the account runs in the new tray.
  std::string why;
  ASSERT_TRUE(server_.server->SetFaults(R"({"rules":[]})", why)) << why;
  ASSERT_NE(Page("download", DownloadParam("upd-2", "next.bin", 87, 4 * kSliceSize)).find(R"({"value":true})"),
            std::string::npos)
      << Diagnosis();
  EXPECT_EQ(FollowUntil("upd-2", "Complete", 60s).back(), "Complete") << Diagnosis();
  ExpectArrivedAlone("next.bin", 87, 4 * kSliceSize);

  // Ten seconds after the update: one tray of the account, of the program
  // installed now, and no other tray started meanwhile.
  const auto tenSeconds = updated + 10s;
  EXPECT_FALSE(WaitUntil([&] { return RunningTrays().size() != 1; },
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::max(tenSeconds - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0)))))
      << Diagnosis();
  const std::vector<pid_t> after = RunningTrays();
  ASSERT_EQ(after.size(), 1u) << Diagnosis();
  EXPECT_TRUE(RunsInstalledProgram(after.front()));
  EXPECT_TRUE(RunsAsTheAccount(after.front()));
  EXPECT_EQ(TrayEvents("start").size(), 2u) << Diagnosis();
}

// The older layout's tray keyed the rows of its store with the service's
// secret. At the upgrade the service hands that secret to the account's
// new tray, which reads its store once with it and keys it again with its
// own: the download under way at the upgrade resumes from its slices and
// arrives byte for byte.
TEST_F(DesktopAccountTrayLife, AnUpgradeCarriesAStoreKeyedWithTheServicesSecretOver) {
  // The service's secret and kept adapter address, made before it starts,
  // and the copy the older layout's tray read them from.
  const std::string secret = RandomText(32, 88);
  const std::string mac = "02:00:5e:10:20:30";
  const fs::path older = home_ / "older";
  for (const fs::path& keys : {data_ / "keys", older / "keys"}) {
    fs::create_directories(keys);
    fs::permissions(keys, fs::perms::owner_all);
    WriteFile(keys / "record.key", secret);
    WriteFile(keys / "adapter.mac", mac);
    for (const char* file : {"record.key", "adapter.mac"})
      fs::permissions(keys / file, fs::perms::owner_read | fs::perms::owner_write);
  }
  for (const fs::path& own : {older, older / "keys", older / "keys" / "record.key", older / "keys" / "adapter.mac"})
    ASSERT_TRUE(account_->Own(own));
  WriteScript(std::string(kTrayActions) + ",\"secretFolder\":" + JsonQuote(older.string()));
  constexpr uint64_t kSize = 32ull << 20;
  StartDownloadUnderWay("upg-1", "upgraded.bin", 89, kSize);
  // The older tray has no secret of its own in its state folder.
  ASSERT_TRUE(fs::is_directory(stateFolder_ / "transferInfo" / "upg-1")) << Diagnosis();
  ASSERT_FALSE(fs::exists(stateFolder_ / "keys" / "record.key"));
  const size_t askedBefore = AskedRanges(89, kSize);

  // The upgrade: the new program, which keys its store with its own secret.
  fs::remove_all(older);
  WriteScript(kTrayActions);
  Update();
  const std::vector<std::string> seen = FollowUntil("upg-1", "Complete");
  EXPECT_EQ(seen.back(), "Complete") << Diagnosis();
  ExpectArrivedAlone("upgraded.bin", 89, kSize);
  EXPECT_LT(AskedAgain(89, kSize), static_cast<int>(askedBefore)) << "asked before the upgrade: " << askedBefore;
  // The store is the tray's own now: keyed with a secret of its own, made
  // in its state folder, never the service's.
  const fs::path own = stateFolder_ / "keys" / "record.key";
  ASSERT_TRUE(fs::exists(own)) << Diagnosis();
  EXPECT_NE(ReadFile(own), secret);
  struct stat info {};
  ASSERT_EQ(::stat(own.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, account_->uid());
  bool carried = false;
  for (const TrayEvent& line : TrayEvents("store")) carried = carried || line.line.find("\"carriedOver\":true") != std::string::npos;
  EXPECT_TRUE(carried) << Diagnosis();
}

// With property.conf's "logLevel" 3 (the install's), a page download the
// tray runs leaves its BASIC, HTTP and DEBUG logs in the account's own log
// folder, the account's files, its traffic none in the service's log root;
// the page's request opens the BASIC log, cut as the service cuts a page's
// text.
TEST_F(DesktopAccountTrayLife, APageDownloadLogsAsLogLevelAsks) {
  ASSERT_NE(ReadFile(data_ / "property.conf").find("\"logLevel\""), std::string::npos);
  StartAgent(1);
  std::string param = DownloadParam("log-1", "logged.bin", 91, 2 * kSliceSize);
  const std::string longControl(3000, 'c');
  param.replace(param.find("\"ctl-log-1\""), std::string("\"ctl-log-1\"").size(), JsonQuote(longControl));
  ASSERT_NE(Page("download", param).find(R"({"value":true})"), std::string::npos) << Diagnosis();
  ASSERT_EQ(FollowUntil("log-1", "Complete", 60s).back(), "Complete") << Diagnosis();
  ExpectArrivedAlone("logged.bin", 91, 2 * kSliceSize);

  const fs::path logs = stateFolder_ / "Logs" / "VELOTRA";
  for (const char* kind : {"_BASIC.LOG", "_HTTP.LOG", "_DEBUG.LOG"}) {
    const std::vector<fs::path> files = FilesEndingWith(logs, kind);
    ASSERT_FALSE(files.empty()) << kind << "\n" << Diagnosis();
    for (const fs::path& file : files) {
      struct stat info {};
      ASSERT_EQ(::stat(file.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, account_->uid()) << file;
      EXPECT_GT(info.st_size, 0) << file;
    }
  }
  const std::vector<fs::path> basic = FilesEndingWith(logs / "log-1", "_BASIC.LOG");
  ASSERT_EQ(basic.size(), 1u);
  const std::string text = ReadFile(basic.front());
  EXPECT_NE(text.find("transferStart\t"), std::string::npos) << text;
  EXPECT_NE(text.find(" [... cut, "), std::string::npos) << text;
  EXPECT_EQ(text.find(longControl), std::string::npos) << "the whole request text";
  EXPECT_FALSE(FilesEndingWith(logs / "log-1", "_HTTP.LOG").empty());
  // The service logs only its own side of the job (the hand-over and the
  // page's reads); the download's traffic is the tray's alone.
  EXPECT_TRUE(FilesEndingWith(root_.path() / "Logs" / "VELOTRA" / "log-1", "_HTTP.LOG").empty());
}

}  // namespace
