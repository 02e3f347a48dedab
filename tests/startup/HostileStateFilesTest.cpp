// Hostile state files: every state file the service reads under VELOTRA_ROOT
// and its data folder, replaced in turn by deep nesting, members of the
// wrong type, a cut-off file, a FIFO, a link to a file outside the root and
// a link in place of its folder. Each must give a clear error line naming
// the file, no crash, no hang, and no write outside the root (the stores that
// are written are also asked to write).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FirewallStore.h"
#include "platform/ProblemReport.h"
#include "platform/RegistryHive.h"
#include "platform/ServiceRunState.h"
#include "server/ServerConf.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace vp = velo::platform;
using velo::test::ReadFile;
using velo::test::ScopedVeloRoot;
using velo::test::TempDir;
using velo::test::WriteFile;

// Collects what the platform layer reports for the test's lifetime.
class ReportedLines {
 public:
  ReportedLines() {
    vp::SetProblemReporter([this](const std::string& line) {
      const std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~ReportedLines() { vp::SetProblemReporter(nullptr); }
  // A reported line that names the file.
  bool Named(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_)
      if (line.find(name) != std::string::npos) return true;
    return false;
  }
  std::string All() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }
  void Clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct StateFile {
  const char* name;
  std::string relative;  // below the root
  std::string valid;     // what a sound file holds
  std::string wrongTypes;
  // Reads the file as the service does; true when it was taken as sound.
  std::function<bool()> read;
  // Changes and writes the store back; true when it wrote. Null for files
  // the service only reads.
  std::function<bool()> write;
};

std::vector<StateFile> StateFiles(const fs::path& root) {
  const std::string serverConf = (root / "data" / "server.conf").string();
  return {
      {"registry hive", "registry/HKLM.json",
       R"({"keys":[{"path":"SOFTWARE\\VELOTRA","values":[{"name":"configPath","type":1,"text":"/x"}]}]})",
       R"({"keys":{"path":7}})",
       [] {
         vp::RegistryHive hive;
         return vp::RegistryHive::Load("HKLM", hive) == vp::ERROR_SUCCESS;
       },
       [] {
         return vp::RegistryHive::Update("HKLM", [](vp::RegistryHive& hive, bool& changed) {
                  hive.Create(L"SOFTWARE\\Planted", nullptr);
                  changed = true;
                  return vp::ERROR_SUCCESS;
                }) == vp::ERROR_SUCCESS;
       }},
      {"firewall store", "firewall/policy.json",
       R"({"firewallEnabled":true,"currentProfileTypes":1,"authorizedApplications":[],"rules":[]})",
       R"({"firewallEnabled":3,"rules":"all"})",
       [] {
         vp::FirewallState state;
         return vp::FirewallStore::Load(state);
       },
       [] {
         return vp::FirewallStore::Update([](vp::FirewallState& state, bool& changed) {
           state.firewallEnabled = false;
           changed = true;
           return true;
         });
       }},
      {"server.conf", "data/server.conf", R"({"listening_ports":"8080","websocket_server_port":31124})",
       "[8080, 31124]",
       [serverConf] {
         rapidjson::Document document;
         return ReadServerConf(serverConf, document);
       },
       nullptr},
      {"pid file", "run/velosvc.pid", "4242 1234\n", "four two\n",
       [] {
         vp::ServiceProcessId id;
         return vp::ReadServicePid(L"Velosvc", &id);
       },
       nullptr},
  };
}

enum class Hostile { kDeepNesting, kWrongTypes, kTruncated, kFifo, kLinkToFile, kLinkedFolder };

const char* NameOf(Hostile kind) {
  switch (kind) {
    case Hostile::kDeepNesting: return "deep nesting";
    case Hostile::kWrongTypes: return "wrong types";
    case Hostile::kTruncated: return "truncated";
    case Hostile::kFifo: return "FIFO";
    case Hostile::kLinkToFile: return "link to a file outside";
    case Hostile::kLinkedFolder: return "linked folder";
  }
  return "";
}

// Puts the hostile form of the file in place; outside receives whatever a
// link points at.
void Plant(Hostile kind, const StateFile& file, const fs::path& root, const fs::path& outside) {
  const fs::path path = root / file.relative;
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Hostile::kDeepNesting:
      WriteFile(path, std::string(200000, '[') + std::string(200000, ']'));
      break;
    case Hostile::kWrongTypes:
      WriteFile(path, file.wrongTypes);
      break;
    case Hostile::kTruncated:
      WriteFile(path, file.valid.substr(0, file.valid.size() / 2));
      break;
    case Hostile::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Hostile::kLinkToFile:
      WriteFile(outside / "target", file.valid);
      fs::create_symlink(outside / "target", path);
      break;
    case Hostile::kLinkedFolder:
      WriteFile(outside / path.filename(), file.valid);
      fs::remove_all(path.parent_path());
      fs::create_directory_symlink(outside, path.parent_path());
      break;
  }
}

// Every file below the folder with its bytes, to see that nothing changed.
std::vector<std::pair<std::string, std::string>> Snapshot(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const bool regular = entry.is_regular_file();
    files.emplace_back(entry.path().string(), regular ? ReadFile(entry.path()) : std::string("<other>"));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Runs a step with a bound, so a step that waits on a FIFO is reported as
// hanging. (The stuck thread would keep the test from ending; ctest's own
// time-out then ends it.)
bool Bounded(const std::function<bool()>& step, bool* finished) {
  auto result = std::async(std::launch::async, step);
  *finished = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  return *finished && result.get();
}

TEST(HostileStateFiles, EachGivesAnErrorLineAndNothingIsWrittenOutsideTheRoot) {
  const Hostile kinds[] = {Hostile::kDeepNesting, Hostile::kWrongTypes, Hostile::kTruncated,
                           Hostile::kFifo,        Hostile::kLinkToFile, Hostile::kLinkedFolder};
  ReportedLines reported;
  ScopedVeloRoot root;
  for (const StateFile& file : StateFiles(root.path())) {
    // The sound file reads (and the stores write) without a word.
    fs::remove_all(root.path() / fs::path(file.relative).parent_path());
    fs::create_directories(root.path() / fs::path(file.relative).parent_path());
    WriteFile(root.path() / file.relative, file.valid);
    reported.Clear();
    EXPECT_TRUE(file.read()) << file.name;
    if (file.write) {
      EXPECT_TRUE(file.write()) << file.name;
    }
    EXPECT_EQ(reported.All(), "") << file.name;

    for (Hostile kind : kinds) {
      SCOPED_TRACE(std::string(file.name) + ": " + NameOf(kind));
      TempDir outside;
      fs::remove_all(root.path() / fs::path(file.relative).parent_path());
      Plant(kind, file, root.path(), outside.path());
      const auto before = Snapshot(outside.path());
      reported.Clear();

      bool finished = false;
      EXPECT_FALSE(Bounded(file.read, &finished));
      ASSERT_TRUE(finished) << "reading hung";
      EXPECT_TRUE(reported.Named(fs::path(file.relative).filename().string())) << reported.All();
      if (file.write) {
        EXPECT_FALSE(Bounded(file.write, &finished));
        ASSERT_TRUE(finished) << "writing hung";
      }
      EXPECT_EQ(Snapshot(outside.path()), before) << "written outside the root";
      fs::remove_all(root.path() / fs::path(file.relative).parent_path());
    }
  }
}

}  // namespace
