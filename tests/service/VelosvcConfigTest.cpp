// CVelosvcConfig against real files in a temporary VELOTRA_ROOT: the registry
// store names the configuration folder, velosvc.conf names the data folder,
// and host.conf is written and read back by this process, by a second
// process and by the openssl command line.
#include "service/VelosvcConfig.h"

#include "common/InstallSecret.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "platform/Registry.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace vp = velo::platform;
using velo::test::ReadFile;
using velo::test::RunProcess;
using velo::test::ScopedVeloRoot;
using velo::test::WriteFile;

constexpr char kChildEnv[] = "VELO_CONFIG_TEST_CHILD";

// A machine with the registry value, a configuration folder and a data
// folder; `velosvc.conf` is written by each test.
class ConfigScene {
 public:
  explicit ConfigScene(bool withRegistry = true) {
    fs::create_directories(configFolder);
    fs::create_directories(dataFolder);
    if (withRegistry) SetConfigPath(configFolder.wstring());
    CVelosvcConfig::ReleaseInstance();
  }
  ~ConfigScene() { CVelosvcConfig::ReleaseInstance(); }

  static void SetConfigPath(const std::wstring& folder) {
    vp::HKEY key = nullptr;
    ASSERT_EQ(vp::RegCreateKeyEx(vp::HKEY_LOCAL_MACHINE, kVelosvcRegistryKey, vp::KEY_ALL_ACCESS, &key),
              vp::ERROR_SUCCESS);
    vp::UniqueRegKey closer(key);
    ASSERT_EQ(vp::RegSetString(key, kConfigPathValueName, folder), vp::ERROR_SUCCESS);
  }

  // velosvc.conf naming the data folder, with extra members (JSON text
  // without the braces, e.g. "\"developerMode\": true").
  void WriteConf(const std::string& extra = "", const std::string& name = "velosvc.conf") const {
    std::string text = "{\"velosvc_path\": \"" + dataFolder.string() + "\"";
    if (!extra.empty()) text += ", " + extra;
    WriteFile(configFolder / name, text + "}");
  }

  // A fresh object, as after a service restart, already parsed.
  boost::shared_ptr<CVelosvcConfig> Parsed() const {
    CVelosvcConfig::ReleaseInstance();
    auto config = CVelosvcConfig::GetInstance();
    EXPECT_TRUE(config->Parse());
    return config;
  }

  fs::path HostConf() const { return dataFolder / "host.conf"; }
  fs::path HostConfBak() const { return dataFolder / "host.conf.bak"; }

  ScopedVeloRoot root;
  fs::path configFolder = root.path() / "config";
  fs::path dataFolder = root.path() / "data";
};

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Runs a shell command line; fails the test when it does not exit with 0.
std::string Shell(const std::string& script) {
  const auto result = RunProcess("/bin/sh", {"-c", script});
  EXPECT_EQ(result.exitCode, 0) << script << "\n" << result.output;
  return result.output;
}

unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The second process of the cross-process test: it only runs when the parent
// asks for it through the environment, and prints what it parsed.
TEST(VelosvcConfigChild, PrintsParsedHostConf) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs only as the second process";
  auto config = CVelosvcConfig::GetInstance();
  const bool parsed = config->Parse();
  std::cout << "parsed=" << parsed << " uniqueId=[" << config->uniqueId << "] host=["
            << config->host << "] origCallbackUrl=[" << WideToUtf8(config->GetOrigCallbackUrl())
            << "]" << std::endl;
  CVelosvcConfig::ReleaseInstance();
}

TEST(VelosvcConfig, SecondProcessReadsTheUniqueIdBack) {
  ConfigScene scene;
  scene.WriteConf();
  auto config = scene.Parsed();
  EXPECT_EQ(config->velosvc_path, scene.dataFolder.string());
  config->SetOrigCallbackUrl(L"https://orig.example/cb");
  config->SetUniqueId("0f6a3c1e-5b7d-4e2a-9c1f-2d3b4a5c6d7e");

  ASSERT_TRUE(fs::exists(scene.HostConf()));
  EXPECT_FALSE(fs::exists(scene.HostConfBak()));
  EXPECT_EQ(ModeOf(scene.HostConf()), 0600u);
  const std::string stored = ReadFile(scene.HostConf());
  EXPECT_EQ(stored.find("0f6a3c1e"), std::string::npos) << "identifier stored in the clear";
  EXPECT_EQ(stored.find('\n'), std::string::npos) << "the enciphered form is one line";

  ::setenv(kChildEnv, "1", 1);
  const auto child = RunProcess(fs::read_symlink("/proc/self/exe"),
                                {"--gtest_filter=VelosvcConfigChild.PrintsParsedHostConf"});
  ::unsetenv(kChildEnv);
  EXPECT_EQ(child.exitCode, 0) << child.output;
  EXPECT_NE(child.output.find("parsed=1 uniqueId=[0f6a3c1e-5b7d-4e2a-9c1f-2d3b4a5c6d7e] host=[] "
                              "origCallbackUrl=[https://orig.example/cb]"),
            std::string::npos)
      << child.output;
}

// Decodes host.conf with the openssl command line, deriving key and IV from
// the MAC text and the key word the way the file format defines them: SHA-512
// as 72-column Base64 lines, the key its first 32 characters, the IV the 16
// characters that begin 19 before its end.
TEST(VelosvcConfig, OpensslDecodesHostConfWithTheDerivedKey) {
  struct Case {
    std::string confExtra;  // velosvc.conf members besides velosvc_path
    std::string word;       // the key word that must be in effect
  };
  const std::vector<Case> cases = {
      {"", "VELOTRANX"},
      {"\"hostKeyWord\": \"QUARTZOWL\"", "QUARTZOWL"},
      {"\"hostKeyWord\": \"\"", "VELOTRANX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("velosvc.conf extra: " + c.confExtra);
    ConfigScene scene;
    scene.WriteConf(c.confExtra);
    auto config = scene.Parsed();
    EXPECT_EQ(config->hostKeyWord, c.word);
    config->host = "https://dispatch.example/api";
    config->useSsl = true;
    config->SetOrigCallbackUrl(L"http://orig.example/\u00fc");
    config->SetUniqueId("id-1");

    // MAC text first, then the word, one byte of each in turn.
    const std::string mac = WideToUtf8(GetMacAddress());
    std::string mixed;
    for (size_t i = 0; i < std::max(mac.size(), c.word.size()); ++i) {
      if (i < mac.size()) mixed.push_back(mac[i]);
      if (i < c.word.size()) mixed.push_back(c.word[i]);
    }
    const fs::path mixedFile = scene.root.path() / "mixed.bin";
    WriteFile(mixedFile, mixed);
    const std::string digest =
        Shell("openssl dgst -sha512 -binary '" + mixedFile.string() + "' | base64 -w 72");
    ASSERT_EQ(digest.size(), 90u) << digest;
    const std::string keyHex = Hex(digest.substr(0, 32));
    const std::string ivHex = Hex(digest.substr(digest.size() - 19, 16));

    const fs::path plainFile = scene.root.path() / "plain.bin";
    Shell("base64 -d '" + scene.HostConf().string() + "' | base64 -d | openssl enc -d -aes-256-cbc -nopad -K " +
          keyHex + " -iv " + ivHex + " > '" + plainFile.string() + "'");
    std::string plain = ReadFile(plainFile);
    EXPECT_EQ(plain.size() % 16, 0u);
    while (!plain.empty() && plain.back() == '\0') plain.pop_back();
    EXPECT_EQ(plain,
              "{\n"
              "    \"host\": \"https://dispatch.example/api\",\n"
              "    \"uniqueId\": \"id-1\",\n"
              "    \"useSsl\": true,\n"
              "    \"origCallbackUrl\": \"http://orig.example/\xc3\xbc\",\n"
              "    \"destCallbackUrl\": \"\"\n"
              "}");
  }
}

TEST(VelosvcConfig, AnotherKeyWordCannotReadHostConf) {
  ConfigScene scene;
  scene.WriteConf("\"hostKeyWord\": \"QUARTZOWL\"");
  scene.Parsed()->SetUniqueId("id-word");
  const std::string written = ReadFile(scene.HostConf());

  scene.WriteConf();  // the default word
  auto other = scene.Parsed();
  EXPECT_EQ(other->uniqueId, "");
  EXPECT_EQ(other->host, "");
  EXPECT_EQ(ReadFile(scene.HostConf()), written) << "an unreadable file is not rewritten";

  scene.WriteConf("\"hostKeyWord\": \"QUARTZOWL\"");
  EXPECT_EQ(scene.Parsed()->uniqueId, "id-word");
}

TEST(VelosvcConfig, MissingVelosvcConfFallsBackToItsCopy) {
  ConfigScene scene;
  scene.WriteConf("\"userName\": \"alice\"", "velosvc.conf.bak");
  const std::string copy = ReadFile(scene.configFolder / "velosvc.conf.bak");
  auto config = scene.Parsed();
  EXPECT_EQ(config->velosvc_path, scene.dataFolder.string());
  EXPECT_EQ(config->GetUserName(), L"alice");
  EXPECT_FALSE(fs::exists(scene.configFolder / "velosvc.conf"));
  EXPECT_EQ(ReadFile(scene.configFolder / "velosvc.conf.bak"), copy);

  // velosvc.conf wins over its copy when both are there.
  scene.WriteConf("\"userName\": \"bob\"");
  EXPECT_EQ(scene.Parsed()->GetUserName(), L"bob");
}

TEST(VelosvcConfig, ParseFailures) {
  {
    SCOPED_TRACE("no registry key");
    ConfigScene scene(false);
    scene.WriteConf();
    auto config = CVelosvcConfig::GetInstance();
    EXPECT_FALSE(config->Parse());
    EXPECT_EQ(config->configPath, L"");
    EXPECT_EQ(config->velosvc_path, "");
  }
  {
    SCOPED_TRACE("neither velosvc.conf nor its copy");
    ConfigScene scene;
    auto config = CVelosvcConfig::GetInstance();
    EXPECT_FALSE(config->Parse());
    EXPECT_EQ(config->configPath, scene.configFolder.wstring());
  }
  {
    SCOPED_TRACE("velosvc.conf not JSON");
    ConfigScene scene;
    WriteFile(scene.configFolder / "velosvc.conf", "{\"velosvc_path\": ");
    EXPECT_FALSE(CVelosvcConfig::GetInstance()->Parse());
  }
  {
    SCOPED_TRACE("host.conf missing, empty, or plain outside developer mode");
    ConfigScene scene;
    scene.WriteConf();
    const std::vector<const char*> contents = {nullptr, "", "{\"uniqueId\": \"plain\"}"};
    for (const char* content : contents) {
      SCOPED_TRACE(content == nullptr ? "missing" : content);
      if (content != nullptr) WriteFile(scene.HostConf(), content);
      auto config = scene.Parsed();
      EXPECT_EQ(config->uniqueId, "");
      bool rewrite = false;
      EXPECT_FALSE(config->ParseHostConf(rewrite));
      EXPECT_FALSE(rewrite);
      if (content != nullptr) {
        EXPECT_EQ(ReadFile(scene.HostConf()), content);
      }
    }
  }
}

TEST(VelosvcConfig, VelosvcConfSettings) {
  struct Case {
    std::string conf;  // members besides velosvc_path
    std::function<void(CVelosvcConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"",
       [](CVelosvcConfig& c) {
         EXPECT_TRUE(c.showTrayIcon);
         EXPECT_FALSE(c.sliceTransfer);
         EXPECT_FALSE(c.developerMode);
         EXPECT_FALSE(c.fix_path);
         EXPECT_FALSE(c.use_commandUrl);
         EXPECT_EQ(c.key, "");
         EXPECT_EQ(c.userName, L"");
         EXPECT_EQ(c.hostKeyWord, "VELOTRANX");
       }},
      {"\"fix_path\": \"false\"", [](CVelosvcConfig& c) { EXPECT_FALSE(c.fix_path); }},
      {"\"fix_path\": \"yes\"", [](CVelosvcConfig& c) { EXPECT_TRUE(c.fix_path); }},
      {"\"showTrayIcon\": false, \"sliceTransfer\": true, \"developerMode\": \"TRUE\", "
       "\"use_commandUrl\": 1, \"key\": \"k-123\", \"userName\": \"j\u00fcrgen\", "
       "\"orig_path\": \"/srv/\u00e9out\", \"dest_path\": \"/srv/in\"",
       [](CVelosvcConfig& c) {
         EXPECT_FALSE(c.showTrayIcon);
         EXPECT_TRUE(c.sliceTransfer);
         EXPECT_TRUE(c.developerMode);
         EXPECT_TRUE(c.use_commandUrl);
         EXPECT_EQ(c.key, "k-123");
         EXPECT_EQ(c.GetUserName(), L"j\u00fcrgen");
         EXPECT_EQ(c.orig_path, L"/srv/\u00e9out");
         EXPECT_EQ(c.dest_path, L"/srv/in");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("velosvc.conf extra: " + c.conf);
    ConfigScene scene;
    scene.WriteConf(c.conf);
    auto config = scene.Parsed();
    EXPECT_EQ(config->configPath, scene.configFolder.wstring());
    EXPECT_EQ(config->GetLogPath(), scene.dataFolder.string());
    EXPECT_EQ(config->GetPropertyConfPath(), (scene.dataFolder / "property.conf").string());
    c.check(*config);
  }

  // Empty texts keep what an earlier parse gave; userName is always replaced.
  ConfigScene scene;
  auto config = CVelosvcConfig::GetInstance();
  config->velosvc_path = "/kept";
  config->key = "kept";
  config->orig_path = L"/kept";
  config->userName = L"old";
  WriteFile(scene.configFolder / "velosvc.conf",
            "{\"velosvc_path\": \"\", \"key\": \"\", \"orig_path\": \"\"}");
  EXPECT_TRUE(config->Parse());
  EXPECT_EQ(config->velosvc_path, "/kept");
  EXPECT_EQ(config->key, "kept");
  EXPECT_EQ(config->orig_path, L"/kept");
  EXPECT_EQ(config->userName, L"");
}

TEST(VelosvcConfig, LogPathMovesTheServiceLog) {
  std::string previousRoot;
  {
    boost::shared_lock<boost::shared_mutex> lock(CVeloLog::LogRootFolderMutex);
    previousRoot = CVeloLog::LogRootFolder;
  }
  struct Case {
    std::string logPathJson;  // as written in velosvc.conf (JSON escapes)
    std::string relativeFolder;  // expected log folder below VELOTRA_ROOT
  };
  ConfigScene scene;
  const std::string native = (scene.root.path() / "native-logs").string();
  const std::vector<Case> cases = {
      {"D:\\\\logs", "logs/VELOTRA"},
      {"D:\\\\logs\\\\", "logs/VELOTRA"},
      {native, "native-logs/VELOTRA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("logPath " + c.logPathJson);
    scene.WriteConf("\"logPath\": \"" + c.logPathJson + "\"");
    scene.Parsed();
    const fs::path folder = scene.root.path() / c.relativeFolder;
    EXPECT_TRUE(fs::is_directory(folder));
    const std::wstring marker = L"moved to " + Utf8ToWide(c.relativeFolder);
    CVeloLog().Write(16, 1, marker + L"\r\n");
    bool found = false;
    if (fs::is_directory(folder))
      for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find("_VELOTRA_ERROR.LOG") != std::string::npos)
          found = ReadFile(entry.path()).find(WideToUtf8(marker)) != std::string::npos;
    EXPECT_TRUE(found);
  }
  {
    boost::unique_lock<boost::shared_mutex> lock(CVeloLog::LogRootFolderMutex);
    CVeloLog::LogRootFolder = previousRoot;
  }
  CVeloLog::Init();
}

TEST(VelosvcConfig, LegacyHostConf) {
  struct Case {
    std::string text;
    std::string host;
    bool useSsl;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"https://dispatch.example/api|true", "https://dispatch.example/api", true, true},
      {"http://dispatch.example|false", "http://dispatch.example", false, true},
      {"https://dispatch.example|TRUE", "https://dispatch.example", false, true},
      {"https://dispatch.example|true|more", "https://dispatch.example", true, true},
      {"https://dispatch.example\r\n", "https://dispatch.example", false, true},
      {"https://dispatch.example\n", "https://dispatch.example", false, true},
      {"ftp://dispatch.example|true", "", false, false},
      {"dispatch.example|true", "", false, false},
      {"||", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("host.conf: " + c.text);
    ConfigScene scene;
    scene.WriteConf();
    WriteFile(scene.HostConf(), c.text);
    auto config = scene.Parsed();
    EXPECT_EQ(config->host, c.host);
    EXPECT_EQ(config->useSsl, c.useSsl);
    const std::string after = ReadFile(scene.HostConf());
    EXPECT_EQ(after != c.text, c.rewritten);
    EXPECT_FALSE(fs::exists(scene.HostConfBak()));
    if (c.rewritten) {
      EXPECT_EQ(after.find("dispatch"), std::string::npos) << "rewritten enciphered";
      auto again = scene.Parsed();
      EXPECT_EQ(again->host, c.host);
      EXPECT_EQ(again->useSsl, c.useSsl);
      EXPECT_EQ(ReadFile(scene.HostConf()), after) << "the enciphered form is not rewritten";
    }
  }
}

TEST(VelosvcConfig, DeveloperModeKeepsHostConfPlain) {
  ConfigScene scene;
  scene.WriteConf("\"developerMode\": true");
  auto config = scene.Parsed();
  config->host = "http://127.0.0.1:8080";
  config->SetDestCallbackUrl(L"http://dest.example/cb");
  config->SetUniqueId("dev-1");
  const std::string plain =
      "{\n"
      "    \"host\": \"http://127.0.0.1:8080\",\n"
      "    \"uniqueId\": \"dev-1\",\n"
      "    \"useSsl\": false,\n"
      "    \"origCallbackUrl\": \"\",\n"
      "    \"destCallbackUrl\": \"http://dest.example/cb\"\n"
      "}";
  EXPECT_EQ(ReadFile(scene.HostConf()), plain);

  auto reread = scene.Parsed();
  EXPECT_EQ(reread->uniqueId, "dev-1");
  EXPECT_EQ(reread->host, "http://127.0.0.1:8080");
  EXPECT_EQ(reread->GetDestCallbackUrl(), L"http://dest.example/cb");

  // A file edited on Windows, with CR LF line breaks, reads the same.
  std::string crlf;
  for (char ch : plain) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  WriteFile(scene.HostConf(), crlf);
  EXPECT_EQ(scene.Parsed()->uniqueId, "dev-1");

  // Outside developer mode the plain file is ignored and left alone.
  scene.WriteConf();
  EXPECT_EQ(scene.Parsed()->uniqueId, "");
  EXPECT_EQ(ReadFile(scene.HostConf()), crlf);
}

TEST(VelosvcConfig, SetUniqueIdWritesOnlyChanges) {
  ConfigScene scene;
  scene.WriteConf();
  auto config = scene.Parsed();
  config->SetUniqueId("same");
  ASSERT_TRUE(fs::exists(scene.HostConf()));
  fs::remove(scene.HostConf());
  config->SetUniqueId("same");
  EXPECT_FALSE(fs::exists(scene.HostConf()));
  config->SetUniqueId("other");
  EXPECT_TRUE(fs::exists(scene.HostConf()));
  EXPECT_EQ(scene.Parsed()->uniqueId, "other");
}

TEST(VelosvcConfig, SaveReplacesHostConfThroughItsCopy) {
  ConfigScene scene;
  scene.WriteConf();
  auto config = scene.Parsed();
  config->SetUniqueId("first");
  config->SetUniqueId("second");
  EXPECT_FALSE(fs::exists(scene.HostConfBak()));
  EXPECT_EQ(scene.Parsed()->uniqueId, "second");

  // A copy left behind by an interrupted save is overwritten and consumed.
  WriteFile(scene.HostConfBak(), "left over");
  fs::permissions(scene.HostConfBak(), fs::perms::all);
  config = scene.Parsed();
  config->SetUniqueId("third");
  EXPECT_FALSE(fs::exists(scene.HostConfBak()));
  EXPECT_EQ(ModeOf(scene.HostConf()), 0600u);
  EXPECT_EQ(scene.Parsed()->uniqueId, "third");

  // When the copy cannot be written, host.conf stays as it was.
  const std::string before = ReadFile(scene.HostConf());
  fs::create_directory(scene.HostConfBak());
  config = scene.Parsed();
  config->SetUniqueId("fourth");
  EXPECT_EQ(ReadFile(scene.HostConf()), before);
  EXPECT_EQ(scene.Parsed()->uniqueId, "third");
  fs::remove(scene.HostConfBak());

  // The same when the data folder is gone: nothing appears, nothing throws.
  scene.WriteConf();
  config = scene.Parsed();
  config->velosvc_path = (scene.root.path() / "missing").string();
  config->SetUniqueId("fifth");
  EXPECT_FALSE(fs::exists(scene.root.path() / "missing"));
}

TEST(VelosvcConfig, ClearHostInfoEmptiesTheRegistration) {
  ConfigScene scene;
  scene.WriteConf();
  auto config = scene.Parsed();
  config->host = "https://dispatch.example";
  config->SetOrigCallbackUrl(L"https://o.example");
  config->SetDestCallbackUrl(L"https://d.example");
  config->SetUniqueId("registered");
  config->ClearHostInfo();
  EXPECT_EQ(config->uniqueId, "");
  EXPECT_EQ(config->GetOrigCallbackUrl(), L"");

  auto reread = scene.Parsed();
  EXPECT_EQ(reread->uniqueId, "");
  EXPECT_EQ(reread->host, "https://dispatch.example");
  EXPECT_EQ(reread->GetOrigCallbackUrl(), L"");
  EXPECT_EQ(reread->GetDestCallbackUrl(), L"");
}

TEST(VelosvcConfig, RecentValueExpiresAfterFiveMinutes) {
  struct Case {
    std::time_t age;
    std::string expected;
  };
  const std::vector<Case> cases = {{0, "temp-1"}, {299, "temp-1"}, {300, "temp-1"}, {301, ""},
                                   {3600, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE("age " + std::to_string(c.age));
    CVelosvcConfig::ReleaseInstance();
    auto config = CVelosvcConfig::GetInstance();
    {
      boost::unique_lock<boost::shared_mutex> lock(config->tempIdMutex);
      config->tempId = "temp-1";
      config->tempIdTime = std::time(nullptr) - c.age;
    }
    EXPECT_EQ(config->GetRecentValue(), c.expected);
    EXPECT_EQ(config->tempId, c.expected);
  }
  CVelosvcConfig::ReleaseInstance();
}

TEST(VelosvcConfig, InstanceLifecycleAndRunTimeValues) {
  CVelosvcConfig::ReleaseInstance();
  auto first = CVelosvcConfig::GetInstance();
  EXPECT_EQ(CVelosvcConfig::GetInstance(), first);
  first->SetDeviceId("device-7");
  first->SetCommandUrl(L"https://cmd.example");
  {
    boost::unique_lock<boost::shared_mutex> lock(first->verifyKeyMutex);
    first->verifyKey = "veri";
  }
  EXPECT_EQ(first->GetDeviceId(), "device-7");
  EXPECT_EQ(first->GetCommandUrl(), L"https://cmd.example");
  EXPECT_EQ(first->GetRuntimeString(), "veri");

  CVelosvcConfig::ReleaseInstance();
  auto second = CVelosvcConfig::GetInstance();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->GetDeviceId(), "");
  EXPECT_TRUE(second->showTrayIcon);
  EXPECT_EQ(first->GetDeviceId(), "device-7") << "a holder keeps its object";
  CVelosvcConfig::ReleaseInstance();
}

TEST(VelosvcConfig, ReleaseWhileHostConfIsWrittenEndsPromptly) {
  using namespace std::chrono_literals;
  ConfigScene scene;
  scene.WriteConf();
  const auto config = scene.Parsed();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) config->SetUniqueId("id-" + std::to_string(i));
  });
  // Each release waits for the write in progress, never for a poll period.
  EXPECT_TRUE(velo::test::FinishesWithin(
      [] {
        for (int i = 0; i < 20; ++i) {
          CVelosvcConfig::GetInstance();
          CVelosvcConfig::ReleaseInstance();
        }
      },
      10s))
      << "releases did not end while host.conf was being written";
  stop = true;
  writer.join();
  EXPECT_EQ(scene.Parsed()->uniqueId.rfind("id-", 0), 0u) << "host.conf stayed whole";
}

TEST(VelosvcConfig, SharedConstants) {
  EXPECT_STREQ(kVelosvcVersion, L"2.4.5.550");
  EXPECT_STREQ(kSystemNameW, L"Windows");
  EXPECT_STREQ(kSystemNameA, "Windows");
  EXPECT_STREQ(kVelosvcConfFileNameA, "velosvc.conf");
  EXPECT_STREQ(kHostConfFileName, "host.conf");
  EXPECT_STREQ(kServerConfFileName, "server.conf");
  EXPECT_STREQ(kDefaultHostKeyWord, "VELOTRANX");
}

}  // namespace

TEST(VelosvcConfig, ParseKeepsTheRecordSecretBesideTheConfiguration) {
  ConfigScene scene;
  scene.WriteConf();
  scene.Parsed();
  EXPECT_EQ(GetInstallSecretFolder(), scene.configFolder.string());
  EXPECT_EQ(fs::path(GetInstallSecretPath()).parent_path().parent_path(), scene.configFolder);
}
