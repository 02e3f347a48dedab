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

#include "common/CryptoHelper.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "platform/Registry.h"
#include "tests/common/LogTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace vp = velo::platform;
using velo::test::ReadFile;
using velo::test::RunProcess;
using velo::test::ScopedVeloRoot;
using velo::test::WriteFile;

// Set by the parent test around RunProcess and looked up by the child test. The child checks only
// that the variable exists, so its value does not matter.
constexpr char kChildEnv[] = "VELO_CONFIG_TEST_CHILD";

// A machine with the registry value, a configuration folder and a data
// folder; `velosvc.conf` is written by each test.
class ConfigScene {
 public:
  // The members at the end of the class are initialised before this body runs, so the root and
  // both folder paths are ready here. Passing false leaves the registry value unset, which is how
  // a test gets a machine where the configuration folder cannot be found.
  explicit ConfigScene(bool withRegistry = true) {
    // The service log of this scene lies below its root.
    velo::test::SetLogRoot((root.path() / "Logs").string() + "/");
    fs::create_directories(configFolder);
    fs::create_directories(dataFolder);
    // host.conf is keyed with an adapter's address; on a machine without a
    // network adapter on a gateway's subnet one is kept as an install would.
    if (GetMacAddress().empty()) {
      fs::create_directories(configFolder / "keys");
      WriteFile(configFolder / "keys" / "adapter.mac", "02:00:5E:10:00:01");
    }
    if (withRegistry) SetConfigPath(configFolder.wstring());
    // CVelosvcConfig is a process-wide instance. Dropping what an earlier test left makes the
    // first GetInstance of this test start from default settings.
    CVelosvcConfig::ReleaseInstance();
  }
  // The body runs before the members are destroyed, so the instance is gone before the temporary
  // root it refers to.
  ~ConfigScene() { CVelosvcConfig::ReleaseInstance(); }

  // The ASSERT macros need a function returning void and cannot stand in a constructor, which is
  // why this is a separate function. A failure leaves only this function; the constructor goes on.
  static void SetConfigPath(const std::wstring& folder) {
    vp::HKEY key = nullptr;
    ASSERT_EQ(vp::RegCreateKeyEx(vp::HKEY_LOCAL_MACHINE, kVelosvcRegistryKey, vp::KEY_ALL_ACCESS, &key),
              vp::ERROR_SUCCESS);
    // Owns the key from here on, so it is also closed when the next ASSERT returns early.
    vp::UniqueRegKey closer(key);
    ASSERT_EQ(vp::RegSetString(key, kConfigPathValueName, folder), vp::ERROR_SUCCESS);
  }

  // velosvc.conf naming the data folder, with extra members (JSON text
  // without the braces, e.g. "\"developerMode\": true").
  void WriteConf(const std::string& extra = "", const std::string& name = "velosvc.conf") const {
    // The path is put into the JSON text as it is, so it must not hold a quote or a backslash.
    std::string text = "{\"velosvc_path\": \"" + dataFolder.string() + "\"";
    if (!extra.empty()) text += ", " + extra;
    WriteFile(configFolder / name, text + "}");
  }

  // A fresh object, as after a service restart, already parsed.
  boost::shared_ptr<CVelosvcConfig> Parsed() const {
    // Without the release GetInstance would hand back the old object, and values still in memory
    // would hide a setting that never reached the disk.
    CVelosvcConfig::ReleaseInstance();
    auto config = CVelosvcConfig::GetInstance();
    // Parse must succeed here. Tests that expect it to fail call GetInstance and Parse themselves.
    // EXPECT is used because ASSERT cannot leave a function that returns a value.
    EXPECT_TRUE(config->Parse());
    return config;
  }

  // Today's service error log of this scene.
  std::string ErrorLog() const {
    const fs::path file = root.path() / "Logs" / "VELOTRA" / velo::test::TodayLogName("ERROR");
    // A log that was never written gives an empty text, so a search in it fails as an ordinary
    // expectation.
    return fs::exists(file) ? ReadFile(file) : std::string();
  }

  // Lies in the data folder, not beside velosvc.conf, so it is found only through the velosvc_path
  // setting.
  fs::path HostConf() const { return dataFolder / "host.conf"; }
  // Where a save puts the new content before it becomes host.conf. After a completed save it must
  // not exist.
  fs::path HostConfBak() const { return dataFolder / "host.conf.bak"; }

  // Must stay the first member: members are initialised in the order of declaration, and both
  // folder paths below are derived from root.
  ScopedVeloRoot root;
  fs::path configFolder = root.path() / "config";
  fs::path dataFolder = root.path() / "data";
};

// Gives the form the openssl options -K and -iv take, two lower-case digits a byte: "A" (0x41)
// becomes "41".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char a byte from 0x80 up would be negative, and the
  // shift would index outside the digit table.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Runs a shell command line; fails the test when it does not exit with 0.
std::string Shell(const std::string& script) {
  // The exit code of a pipeline is that of its last command, so a failure in an earlier stage
  // shows only in the result. Callers therefore check the size or content of what they get.
  const auto result = RunProcess("/bin/sh", {"-c", script});
  EXPECT_EQ(result.exitCode, 0) << script << "\n" << result.output;
  return result.output;
}

// A file that cannot be examined gives 0, which no caller expects, so the comparison fails. The
// mask drops the file type: a regular file with st_mode 0100600 gives 0600.
unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The second process of the cross-process test: it only runs when the parent
// asks for it through the environment, and prints what it parsed.
TEST(VelosvcConfigChild, PrintsParsedHostConf) {
  // An ordinary run of the whole suite reaches this test too, without a scene prepared for it, and
  // must pass it by.
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs only as the second process";
  auto config = CVelosvcConfig::GetInstance();
  const bool parsed = config->Parse();
  // SecondProcessReadsTheUniqueIdBack searches for this exact text, so the two must be changed
  // together. The brackets make an empty value visible.
  std::cout << "parsed=" << parsed << " uniqueId=[" << config->Settings()->uniqueId << "] host=["
            << config->Settings()->host << "] origCallbackUrl=[" << WideToUtf8(config->GetOrigCallbackUrl())
            << "]" << std::endl;
  CVelosvcConfig::ReleaseInstance();
}

TEST(VelosvcConfig, SecondProcessReadsTheUniqueIdBack) {
  ConfigScene scene;
  scene.WriteConf();
  auto config = scene.Parsed();
  EXPECT_EQ(config->Settings()->velosvc_path, scene.dataFolder.string());
  // Set before SetUniqueId, whose write of host.conf then carries the callback address along with
  // the identifier.
  config->SetOrigCallbackUrl(L"https://orig.example/cb");
  config->SetUniqueId("0f6a3c1e-5b7d-4e2a-9c1f-2d3b4a5c6d7e");

  ASSERT_TRUE(fs::exists(scene.HostConf()));
  EXPECT_FALSE(fs::exists(scene.HostConfBak()));
  // Only the owner may read or write the file.
  EXPECT_EQ(ModeOf(scene.HostConf()), 0600u);
  const std::string stored = ReadFile(scene.HostConf());
  EXPECT_EQ(stored.find("0f6a3c1e"), std::string::npos) << "identifier stored in the clear";
  EXPECT_EQ(stored.find('\n'), std::string::npos) << "the enciphered form is one line";

  ::setenv(kChildEnv, "1", 1);
  // The link resolves to this test binary, so the child runs the same code, and the filter limits
  // it to the one child test. The variable is set just for this call, because the child takes it
  // from the inherited environment.
  const auto child = RunProcess(fs::read_symlink("/proc/self/exe"),
                                {"--gtest_filter=VelosvcConfigChild.PrintsParsedHostConf"});
  ::unsetenv(kChildEnv);
  EXPECT_EQ(child.exitCode, 0) << child.output;
  // The exit code is not enough: a child that skipped its test, or matched no test, can also end
  // with 0. Only this line proves that it parsed the file.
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
  // The last case shows that an empty hostKeyWord does not give an empty key word but leaves the
  // default in effect.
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
    EXPECT_EQ(config->Settings()->hostKeyWord, c.word);
    // Changes the settings in memory. The SetUniqueId call below writes them, so it has to come
    // last.
    config->UpdateSettings([](VelosvcSettings& s) {
      s.host = "https://dispatch.example/api";
      s.useSsl = true;
    });
    // A character outside ASCII checks the conversion on the way to the file: U+00FC must appear
    // there as the two UTF-8 bytes C3 BC.
    config->SetOrigCallbackUrl(L"http://orig.example/\u00fc");
    config->SetUniqueId("id-1");

    // The MAC text kept beside the install secret (the adapter's when it was
    // first needed) first, then the word, one byte of each in turn.
    std::string mac;
    // Without the MAC text no key can be derived, so the test stops here instead of reporting a
    // wrong plain text later.
    ASSERT_TRUE(GetInstallMacText(mac));
    EXPECT_EQ(ReadFile(GetInstallMacPath()), mac);
    std::string mixed;
    // The loop runs to the longer length, so the rest of the longer text follows alone.
    // "02:00:5E:10:00:01" and "VELOTRANX" begin "0V2E:L"; after nine pairs the last eight MAC
    // characters follow, 26 bytes in all.
    for (size_t i = 0; i < std::max(mac.size(), c.word.size()); ++i) {
      if (i < mac.size()) mixed.push_back(mac[i]);
      if (i < c.word.size()) mixed.push_back(c.word[i]);
    }
    const fs::path mixedFile = scene.root.path() / "mixed.bin";
    WriteFile(mixedFile, mixed);
    // The line breaks are part of the key material: -w 72 splits the text after 72 characters and
    // ends the last line with a line feed too.
    const std::string digest =
        Shell("openssl dgst -sha512 -binary '" + mixedFile.string() + "' | base64 -w 72");
    // SHA-512 gives 64 bytes, which are 88 Base64 characters: a line of 72 and one of 16, each
    // with a line feed, make 90. This also catches a pipeline whose first command failed.
    ASSERT_EQ(digest.size(), 90u) << digest;
    // Key and IV are the Base64 characters themselves, not the bytes they encode. 32 characters
    // fill an AES-256 key.
    const std::string keyHex = Hex(digest.substr(0, 32));
    // 90 - 19 is 71, so the IV is characters 71 to 86: the last one of the first line, its line
    // feed at 72 and 14 characters of the second line. Another line width or a missing final line
    // feed would give another IV.
    const std::string ivHex = Hex(digest.substr(digest.size() - 19, 16));

    const fs::path plainFile = scene.root.path() / "plain.bin";
    // The file is Base64 applied twice, so it is decoded twice before deciphering. -nopad is
    // needed because the plain text is filled up with zero bytes, which openssl would reject as
    // PKCS#7 padding.
    Shell("base64 -d '" + scene.HostConf().string() + "' | base64 -d | openssl enc -d -aes-256-cbc -nopad -K " +
          keyHex + " -iv " + ivHex + " > '" + plainFile.string() + "'");
    std::string plain = ReadFile(plainFile);
    // The fill bytes are still there at this point, so the length must be whole AES blocks. The
    // loop below then strips them.
    EXPECT_EQ(plain.size() % 16, 0u);
    while (!plain.empty() && plain.back() == '\0') plain.pop_back();
    // Compares the whole text, so the order of the members, the indent of four spaces and the
    // empty destCallbackUrl are fixed as well.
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
  EXPECT_EQ(other->Settings()->uniqueId, "");
  EXPECT_EQ(other->Settings()->host, "");
  EXPECT_EQ(ReadFile(scene.HostConf()), written) << "an unreadable file is not rewritten";
  // The parse above failed to read the file, so the settings in memory are empty. Saving them
  // would destroy a registration that the right key word can still open.
  other->SetUniqueId("would-overwrite");
  EXPECT_EQ(ReadFile(scene.HostConf()), written) << "nor overwritten by a registration";
  EXPECT_NE(scene.ErrorLog().find(scene.HostConf().string() + " cannot be read"), std::string::npos)
      << scene.ErrorLog();

  // Returning to the first word must bring the old identifier back, which shows that the failed
  // parse and the refused save cost nothing.
  scene.WriteConf("\"hostKeyWord\": \"QUARTZOWL\"");
  EXPECT_EQ(scene.Parsed()->Settings()->uniqueId, "id-word");
}

TEST(VelosvcConfig, MissingVelosvcConfFallsBackToItsCopy) {
  ConfigScene scene;
  // Written under the copy's name only, so velosvc.conf itself does not exist for this parse.
  scene.WriteConf("\"userName\": \"alice\"", "velosvc.conf.bak");
  const std::string copy = ReadFile(scene.configFolder / "velosvc.conf.bak");
  auto config = scene.Parsed();
  EXPECT_EQ(config->Settings()->velosvc_path, scene.dataFolder.string());
  EXPECT_EQ(config->GetUserName(), L"alice");
  // The fallback only reads: it neither restores velosvc.conf from the copy nor renames or changes
  // the copy.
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
    // GetInstance is used instead of Parsed, which would report the expected failure of Parse as
    // an error.
    auto config = CVelosvcConfig::GetInstance();
    EXPECT_FALSE(config->Parse());
    EXPECT_EQ(config->Settings()->configPath, L"");
    EXPECT_EQ(config->Settings()->velosvc_path, "");
  }
  {
    SCOPED_TRACE("neither velosvc.conf nor its copy");
    ConfigScene scene;
    auto config = CVelosvcConfig::GetInstance();
    EXPECT_FALSE(config->Parse());
    // The folder from the registry is recorded even though Parse fails, because it is known before
    // a file is looked for in it.
    EXPECT_EQ(config->Settings()->configPath, scene.configFolder.wstring());
  }
  {
    SCOPED_TRACE("velosvc.conf not JSON");
    ConfigScene scene;
    // The text ends where a value should follow, so the member name is there but the document is
    // incomplete.
    WriteFile(scene.configFolder / "velosvc.conf", "{\"velosvc_path\": ");
    EXPECT_FALSE(CVelosvcConfig::GetInstance()->Parse());
  }
  {
    SCOPED_TRACE("host.conf missing, empty, or plain outside developer mode");
    ConfigScene scene;
    scene.WriteConf();
    // All three share one scene, so the missing file has to come first: the later entries create
    // it. The last one is valid JSON, and is refused only because developerMode is not set.
    const std::vector<const char*> contents = {nullptr, "", "{\"uniqueId\": \"plain\"}"};
    for (const char* content : contents) {
      SCOPED_TRACE(content == nullptr ? "missing" : content);
      if (content != nullptr) WriteFile(scene.HostConf(), content);
      // Parsed expects success: an unusable host.conf does not make Parse fail, it only leaves the
      // registration empty.
      auto config = scene.Parsed();
      EXPECT_EQ(config->Settings()->uniqueId, "");
      bool rewrite = false;
      // Called directly because Parse does not pass on this result. The flag must stay false, as
      // asking for a rewrite would replace a file whose content was not understood.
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
    std::function<void(const VelosvcSettings&)> check;
  };
  // Flags may come as a JSON boolean, a text or a number. The text "false" gives false, while
  // "yes", "TRUE" and the number 1 give true.
  const std::vector<Case> cases = {
      {"",
       [](const VelosvcSettings& c) {
         EXPECT_TRUE(c.showTrayIcon);
         EXPECT_FALSE(c.sliceTransfer);
         EXPECT_FALSE(c.developerMode);
         EXPECT_FALSE(c.fix_path);
         EXPECT_FALSE(c.use_commandUrl);
         EXPECT_EQ(c.key, "");
         EXPECT_EQ(c.userName, L"");
         // Even with nothing configured there is a key word, so host.conf can always be keyed.
         EXPECT_EQ(c.hostKeyWord, "VELOTRANX");
       }},
      {"\"fix_path\": \"false\"", [](const VelosvcSettings& c) { EXPECT_FALSE(c.fix_path); }},
      {"\"fix_path\": \"yes\"", [](const VelosvcSettings& c) { EXPECT_TRUE(c.fix_path); }},
      {"\"showTrayIcon\": false, \"sliceTransfer\": true, \"developerMode\": \"TRUE\", "
       "\"use_commandUrl\": 1, \"key\": \"k-123\", \"userName\": \"j\u00fcrgen\", "
       "\"orig_path\": \"/srv/\u00e9out\", \"dest_path\": \"/srv/in\"",
       [](const VelosvcSettings& c) {
         EXPECT_FALSE(c.showTrayIcon);
         EXPECT_TRUE(c.sliceTransfer);
         EXPECT_TRUE(c.developerMode);
         EXPECT_TRUE(c.use_commandUrl);
         EXPECT_EQ(c.key, "k-123");
         EXPECT_EQ(c.userName, L"j\u00fcrgen");
         EXPECT_EQ(c.orig_path, L"/srv/\u00e9out");
         EXPECT_EQ(c.dest_path, L"/srv/in");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("velosvc.conf extra: " + c.conf);
    ConfigScene scene;
    scene.WriteConf(c.conf);
    auto config = scene.Parsed();
    EXPECT_EQ(config->Settings()->configPath, scene.configFolder.wstring());
    // Despite its name GetLogPath gives the data folder from velosvc_path, not the logPath
    // setting.
    EXPECT_EQ(config->GetLogPath(), scene.dataFolder.string());
    EXPECT_EQ(config->GetPropertyConfPath(), (scene.dataFolder / "property.conf").string());
    c.check(*config->Settings());
  }

  // Empty texts keep what an earlier parse gave; userName is always replaced.
  ConfigScene scene;
  // The values are planted in this object before its first parse. Parsed would release it and lose
  // them.
  auto config = CVelosvcConfig::GetInstance();
  config->UpdateSettings([](VelosvcSettings& s) {
    s.velosvc_path = "/kept";
    s.key = "kept";
    s.orig_path = L"/kept";
    s.userName = L"old";
  });
  // Written directly because WriteConf always puts in a real data folder. userName is left out
  // altogether, and still has to replace "old" with an empty text.
  WriteFile(scene.configFolder / "velosvc.conf",
            "{\"velosvc_path\": \"\", \"key\": \"\", \"orig_path\": \"\"}");
  EXPECT_TRUE(config->Parse());
  EXPECT_EQ(config->Settings()->velosvc_path, "/kept");
  EXPECT_EQ(config->Settings()->key, "kept");
  EXPECT_EQ(config->Settings()->orig_path, L"/kept");
  EXPECT_EQ(config->Settings()->userName, L"");
}

TEST(VelosvcConfig, LogPathMovesTheServiceLog) {
  std::string previousRoot;
  {
    boost::shared_lock<boost::shared_mutex> lock(CVeloLog::LogRootFolderMutex);
    // Taken before the scene exists, since its constructor already moves the log. The block ends
    // the shared lock before the parses below change the folder.
    previousRoot = CVeloLog::LogRootFolder;
  }
  struct Case {
    std::string logPathJson;  // as written in velosvc.conf (JSON escapes)
    std::string relativeFolder;  // expected log folder below VELOTRA_ROOT
  };
  ConfigScene scene;
  const std::string native = (scene.root.path() / "native-logs").string();
  // The literal D:\\\\logs is D:\\logs in the JSON file and D:\logs once parsed. The drive stands
  // for VELOTRA_ROOT, so the log goes to logs/VELOTRA below it, with or without a final backslash.
  // A native absolute path is taken as it is.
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
    // Parse alone must have created the folder, as nothing has been written to the log yet in the
    // first case.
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
    // Exclusive this time, because the shared folder name is changed. The block frees the mutex
    // before Init runs.
    boost::unique_lock<boost::shared_mutex> lock(CVeloLog::LogRootFolderMutex);
    CVeloLog::LogRootFolder = previousRoot;
  }
  // Comes after the folder is put back, so later tests log where they did before this one.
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
      // The flag ends with the file's line.
      {"https://dispatch.example|true\n", "https://dispatch.example", true, true},
      {"https://dispatch.example|true\r\n", "https://dispatch.example", true, true},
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
    EXPECT_EQ(config->Settings()->host, c.host);
    EXPECT_EQ(config->Settings()->useSsl, c.useSsl);
    const std::string after = ReadFile(scene.HostConf());
    // Both directions are checked: an accepted file must have changed, and a refused one must be
    // the same byte for byte.
    EXPECT_EQ(after != c.text, c.rewritten);
    EXPECT_FALSE(fs::exists(scene.HostConfBak()));
    if (c.rewritten) {
      EXPECT_EQ(after.find("dispatch"), std::string::npos) << "rewritten enciphered";
      // Reads the converted file in the same scene, so host and flag must survive the round trip
      // through the enciphered form.
      auto again = scene.Parsed();
      EXPECT_EQ(again->Settings()->host, c.host);
      EXPECT_EQ(again->Settings()->useSsl, c.useSsl);
      EXPECT_EQ(ReadFile(scene.HostConf()), after) << "the enciphered form is not rewritten";
    }
  }
}

TEST(VelosvcConfig, DeveloperModeKeepsHostConfPlain) {
  ConfigScene scene;
  scene.WriteConf("\"developerMode\": true");
  auto config = scene.Parsed();
  // Only SetUniqueId below is relied on to write the file, so the host and the callback address
  // are set before it.
  config->UpdateSettings([](VelosvcSettings& s) { s.host = "http://127.0.0.1:8080"; });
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
  // In developer mode the file holds the JSON text itself, without Base64, zero fill or a final
  // line break.
  EXPECT_EQ(ReadFile(scene.HostConf()), plain);

  auto reread = scene.Parsed();
  EXPECT_EQ(reread->Settings()->uniqueId, "dev-1");
  EXPECT_EQ(reread->Settings()->host, "http://127.0.0.1:8080");
  EXPECT_EQ(reread->GetDestCallbackUrl(), L"http://dest.example/cb");

  // A file edited on Windows, with CR LF line breaks, reads the same.
  std::string crlf;
  // Puts a carriage return before each of the six line feeds, leaving everything else as the
  // service wrote it.
  for (char ch : plain) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  WriteFile(scene.HostConf(), crlf);
  EXPECT_EQ(scene.Parsed()->Settings()->uniqueId, "dev-1");

  // Outside developer mode the plain file is ignored and left alone.
  scene.WriteConf();
  EXPECT_EQ(scene.Parsed()->Settings()->uniqueId, "");
  // Compared with the CR LF text, the last content written, so even the line breaks must be
  // unchanged.
  EXPECT_EQ(ReadFile(scene.HostConf()), crlf);
}

TEST(VelosvcConfig, SetUniqueIdWritesOnlyChanges) {
  ConfigScene scene;
  scene.WriteConf();
  auto config = scene.Parsed();
  config->SetUniqueId("same");
  ASSERT_TRUE(fs::exists(scene.HostConf()));
  // Removing the file makes a write visible: if the next call saved anything, host.conf would be
  // back.
  fs::remove(scene.HostConf());
  // The value is compared with the one in memory, so the same identifier causes no write even
  // though the file is gone.
  config->SetUniqueId("same");
  EXPECT_FALSE(fs::exists(scene.HostConf()));
  config->SetUniqueId("other");
  EXPECT_TRUE(fs::exists(scene.HostConf()));
  EXPECT_EQ(scene.Parsed()->Settings()->uniqueId, "other");
}

TEST(VelosvcConfig, SaveReplacesHostConfThroughItsCopy) {
  ConfigScene scene;
  scene.WriteConf();
  auto config = scene.Parsed();
  config->SetUniqueId("first");
  // The first save creates host.conf and the second has to replace an existing one. Both must end
  // without a copy left over.
  config->SetUniqueId("second");
  EXPECT_FALSE(fs::exists(scene.HostConfBak()));
  EXPECT_EQ(scene.Parsed()->Settings()->uniqueId, "second");

  // A copy left behind by an interrupted save is overwritten and consumed.
  WriteFile(scene.HostConfBak(), "left over");
  // Opens the left-over copy to everyone. Since the copy becomes host.conf, the 0600 check below
  // fails if a save keeps the mode of a file it finds there.
  fs::permissions(scene.HostConfBak(), fs::perms::all);
  config = scene.Parsed();
  config->SetUniqueId("third");
  EXPECT_FALSE(fs::exists(scene.HostConfBak()));
  EXPECT_EQ(ModeOf(scene.HostConf()), 0600u);
  EXPECT_EQ(scene.Parsed()->Settings()->uniqueId, "third");

  // When the copy cannot be written, host.conf stays as it was.
  const std::string before = ReadFile(scene.HostConf());
  // A folder of that name cannot be opened for writing, not even by root, whom file permissions
  // would not stop.
  fs::create_directory(scene.HostConfBak());
  config = scene.Parsed();
  config->SetUniqueId("fourth");
  EXPECT_EQ(ReadFile(scene.HostConf()), before);
  // A fresh parse is needed here: the object that tried to save may hold "fourth" in memory, while
  // the file still says "third".
  EXPECT_EQ(scene.Parsed()->Settings()->uniqueId, "third");
  // Removes only an empty folder and throws otherwise, so this also shows that nothing was put
  // into it.
  fs::remove(scene.HostConfBak());

  // The same when the data folder is gone: nothing appears, nothing throws.
  scene.WriteConf();
  config = scene.Parsed();
  // The folder is changed in memory after a successful parse, as if it had vanished while the
  // service was running.
  config->UpdateSettings(
      [&](VelosvcSettings& s) { s.velosvc_path = (scene.root.path() / "missing").string(); });
  config->SetUniqueId("fifth");
  EXPECT_FALSE(fs::exists(scene.root.path() / "missing"));
}

TEST(VelosvcConfig, ClearHostInfoEmptiesTheRegistration) {
  ConfigScene scene;
  scene.WriteConf();
  auto config = scene.Parsed();
  // The host is set as well, because ClearHostInfo must leave it: only the identifier and the two
  // callback addresses belong to the registration.
  config->UpdateSettings([](VelosvcSettings& s) { s.host = "https://dispatch.example"; });
  config->SetOrigCallbackUrl(L"https://o.example");
  config->SetDestCallbackUrl(L"https://d.example");
  config->SetUniqueId("registered");
  config->ClearHostInfo();
  EXPECT_EQ(config->Settings()->uniqueId, "");
  EXPECT_EQ(config->GetOrigCallbackUrl(), L"");

  // A new object reads the file, which shows that ClearHostInfo also saved the emptied values.
  auto reread = scene.Parsed();
  EXPECT_EQ(reread->Settings()->uniqueId, "");
  EXPECT_EQ(reread->Settings()->host, "https://dispatch.example");
  EXPECT_EQ(reread->GetOrigCallbackUrl(), L"");
  EXPECT_EQ(reread->GetDestCallbackUrl(), L"");
}

TEST(VelosvcConfig, RecentValueExpiresAfterFiveMinutes) {
  struct Case {
    std::time_t age;
    std::string expected;
  };
  // The limit itself still counts as recent: at 300 seconds the value is given, at 301 it is not.
  const std::vector<Case> cases = {{0, "temp-1"}, {299, "temp-1"}, {300, "temp-1"}, {301, ""},
                                   {3600, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE("age " + std::to_string(c.age));
    CVelosvcConfig::ReleaseInstance();
    auto config = CVelosvcConfig::GetInstance();
    {
      // The members are set directly under their own mutex. The block ends the exclusive lock
      // before GetRecentValue, which uses and may clear the same members.
      boost::unique_lock<boost::shared_mutex> lock(config->tempIdMutex);
      config->tempId = "temp-1";
      // Moves the time stamp back instead of waiting, so an hour passes at once.
      config->tempIdTime = std::time(nullptr) - c.age;
    }
    EXPECT_EQ(config->GetRecentValue(), c.expected);
    boost::shared_lock<boost::shared_mutex> lock(config->tempIdMutex);
    // An expired value is not merely withheld but also cleared from the object.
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
    // verifyKey is written as a member under its mutex, and GetRuntimeString is the method that
    // gives it back.
    boost::unique_lock<boost::shared_mutex> lock(first->verifyKeyMutex);
    first->verifyKey = "veri";
  }
  EXPECT_EQ(first->GetDeviceId(), "device-7");
  EXPECT_EQ(first->GetCommandUrl(), L"https://cmd.example");
  EXPECT_EQ(first->GetRuntimeString(), "veri");

  CVelosvcConfig::ReleaseInstance();
  auto second = CVelosvcConfig::GetInstance();
  // The comparison is reliable because first still holds the old object, so the new one cannot get
  // the same address.
  EXPECT_NE(second, first);
  // Values set at run time belong to the object and are not carried over to its successor.
  EXPECT_EQ(second->GetDeviceId(), "");
  EXPECT_TRUE(second->Settings()->showTrayIcon);
  EXPECT_EQ(first->GetDeviceId(), "device-7") << "a holder keeps its object";
  CVelosvcConfig::ReleaseInstance();
}

TEST(VelosvcConfig, ReleaseWhileHostConfIsWrittenEndsPromptly) {
  using namespace std::chrono_literals;
  ConfigScene scene;
  scene.WriteConf();
  // This pointer keeps the object alive for the writer thread while the releases below drop the
  // shared instance.
  const auto config = scene.Parsed();
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    // Each round needs a new identifier, as SetUniqueId writes only when the value changes.
    for (int i = 0; !stop; ++i) {
      config->SetUniqueId("id-" + std::to_string(i));
      ++written;
    }
  });
  // Each release waits for the write in progress, never for a poll period.
  EXPECT_TRUE(velo::test::FinishesWithin(
      [] {
        // The first round meets the very object the writer is using, since Parsed left it as the
        // current instance. The later rounds create and release new ones.
        for (int i = 0; i < 20; ++i) {
          CVelosvcConfig::GetInstance();
          CVelosvcConfig::ReleaseInstance();
        }
      },
      10s))
      << "releases did not end while host.conf was being written";
  // On a loaded machine the releases may all end before the writer ran once.
  EXPECT_TRUE(velo::test::WaitUntil([&] { return written > 0; }, 10s));
  // Has to come before join, because the writer loops until it sees the flag.
  stop = true;
  writer.join();
  // rfind with position 0 looks only at the start, so 0 means the identifier begins with "id-". A
  // file cut short by a release would not decipher and would give an empty one.
  EXPECT_EQ(scene.Parsed()->GetUniqueId().rfind("id-", 0), 0u) << "host.conf stayed whole";
}

TEST(VelosvcConfig, SharedConstants) {
  EXPECT_STREQ(kVelosvcVersion, L"2.4.5.550");
  EXPECT_STREQ(kSystemNameW, L"Windows");
  EXPECT_STREQ(kSystemNameA, "Windows");
  EXPECT_STREQ(kVelosvcConfFileNameA, "velosvc.conf");
  EXPECT_STREQ(kHostConfFileName, "host.conf");
  EXPECT_STREQ(kServerConfFileName, "server.conf");
  // Existing host.conf files are keyed with this word when no other is configured, so changing it
  // would make them unreadable.
  EXPECT_STREQ(kDefaultHostKeyWord, "VELOTRANX");
}

}  // namespace

TEST(VelosvcConfig, ParseKeepsTheRecordSecretBesideTheConfiguration) {
  ConfigScene scene;
  scene.WriteConf();
  // Parse sets the folder of the install secret as a side effect; the test never sets it itself.
  scene.Parsed();
  EXPECT_EQ(GetInstallSecretFolder(), scene.configFolder.string());
  // Two steps up, because the secret lies in a subfolder of the configuration folder and not
  // directly in it.
  EXPECT_EQ(fs::path(GetInstallSecretPath()).parent_path().parent_path(), scene.configFolder);
}

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Hostile or broken settings files: each gives an error line naming the
// file, and none crashes, hangs or is written over.
TEST(VelosvcConfigHostile, VelosvcConfThatCannotBeUsed) {
  struct Case {
    const char* name;
    // Creates the broken file at conf. The second path is used only by the link case, as the
    // link's target.
    std::function<void(const fs::path& conf, const fs::path& elsewhere)> plant;
    std::string expected;  // in the error line after the path
  };
  // The nesting of 100000 would exhaust the stack of a parser that recurses without a limit.
  // Opening a FIFO for reading normally blocks until a writer comes, so that case would hang if
  // the file type were not checked first.
  const std::vector<Case> cases = {
      {"deep nesting", [](const fs::path& conf, const fs::path&) {
         WriteFile(conf, std::string(100000, '[') + std::string(100000, ']'));
       }, ": JSON nested deeper than 128 levels"},
      {"truncated", [](const fs::path& conf, const fs::path&) { WriteFile(conf, "{\"velosvc_path\": \"/x"); },
       ": not valid JSON"},
      {"not an object", [](const fs::path& conf, const fs::path&) { WriteFile(conf, "[1, 2]"); },
       ": not a JSON object"},
      {"FIFO", [](const fs::path& conf, const fs::path&) { ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0); },
       " (is not a regular file)"},
      {"link", [](const fs::path& conf, const fs::path& elsewhere) {
         // The target is valid JSON, so following the link would show up as the user name
         // "linked".
         WriteFile(elsewhere, "{\"userName\": \"linked\"}");
         fs::create_symlink(elsewhere, conf);
       }, " (is a symbolic link"},
      {"folder", [](const fs::path& conf, const fs::path&) { fs::create_directory(conf); },
       " (is not a regular file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigScene scene;
    const fs::path conf = scene.configFolder / "velosvc.conf";
    const fs::path elsewhere = scene.root.path() / "elsewhere.conf";
    c.plant(conf, elsewhere);
    auto config = CVelosvcConfig::GetInstance();
    EXPECT_FALSE(config->Parse());
    EXPECT_EQ(config->GetLogPath(), "");
    EXPECT_EQ(config->GetUserName(), L"");
    // The path, " not read" and the reason must stand together, so the line tells which file was
    // refused and why.
    EXPECT_TRUE(Has(scene.ErrorLog(), conf.string() + " not read" + c.expected)) << scene.ErrorLog();
    // Only the link case creates this file. It must be as it was, neither changed nor replaced
    // through the link.
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(ReadFile(elsewhere), "{\"userName\": \"linked\"}");
    }
  }
}

TEST(VelosvcConfigHostile, WrongTypesGiveTheDefaults) {
  ConfigScene scene;
  // Arrays and objects stand where texts or flags belong. Each such member falls back by itself:
  // Parse still succeeds and velosvc_path is still taken.
  scene.WriteConf("\"userName\": [1], \"showTrayIcon\": {\"a\": 1}, \"key\": [7], \"logPath\": {}, "
                  "\"tlsVerifyPeer\": []");
  auto settings = scene.Parsed()->Settings();
  EXPECT_EQ(settings->userName, L"");
  EXPECT_TRUE(settings->showTrayIcon);
  EXPECT_EQ(settings->key, "");
  // A value of the wrong type must not switch the verification of the peer off.
  EXPECT_TRUE(settings->tlsVerifyPeer);
  EXPECT_EQ(settings->velosvc_path, scene.dataFolder.string());
}

TEST(VelosvcConfigHostile, HostConfThatCannotBeReadIsKept) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& hostConf, const fs::path& elsewhere)> plant;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const fs::path& h, const fs::path&) { ASSERT_EQ(::mkfifo(h.c_str(), 0600), 0); },
       " not read (is not a regular file)"},
      {"link", [](const fs::path& h, const fs::path& elsewhere) {
         // The target is a valid file in the old form, so following the link would set the host
         // and rewrite the file.
         WriteFile(elsewhere, "https://planted.example|true");
         fs::create_symlink(elsewhere, h);
       }, " not read (is a symbolic link"},
      {"deep nesting", [](const fs::path& h, const fs::path&) { WriteFile(h, std::string(50000, '{')); },
       " cannot be read"},
      {"damaged cipher text", [](const fs::path& h, const fs::path&) { WriteFile(h, "QUJDREVGR0g="); },
       " cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigScene scene;
    scene.WriteConf();
    const fs::path elsewhere = scene.root.path() / "elsewhere";
    c.plant(scene.HostConf(), elsewhere);
    auto config = scene.Parsed();
    EXPECT_EQ(config->GetHost(), "");
    EXPECT_TRUE(Has(scene.ErrorLog(), scene.HostConf().string() + c.expected)) << scene.ErrorLog();
    // After a file that could not be read, the save is refused with its own error line, so what is
    // there stays for someone to look at.
    config->SetUniqueId("new-registration");
    EXPECT_TRUE(Has(scene.ErrorLog(), scene.HostConf().string() + " not written")) << scene.ErrorLog();
    EXPECT_FALSE(fs::exists(scene.HostConfBak()));
    // symlink_status looks at the link itself. A save that renamed its copy over host.conf would
    // have left a regular file here.
    const auto status = fs::symlink_status(scene.HostConf());
    // Made a std::string because comparing two const char pointers would compare addresses, not
    // the text.
    if (std::string(c.name) == "link") {
      EXPECT_TRUE(fs::is_symlink(status));
      EXPECT_EQ(ReadFile(elsewhere), "https://planted.example|true");
    }
    if (std::string(c.name) == "FIFO") {
      EXPECT_EQ(status.type(), fs::file_type::fifo);
    }
  }
}

// "velosvc_path" and "logPath" must name folders by absolute paths; anything
// else is refused with an error line and nothing is made for it.
TEST(VelosvcConfigHostile, FolderSettingsMustBeAbsoluteFolders) {
  struct Case {
    // Empty stands for the scene's own valid data folder.
    std::string dataFolder;  // JSON text of "velosvc_path"
    std::string logPath;     // JSON text of "logPath", empty for none
    bool dataAccepted;
    bool logAccepted;
  };
  ConfigScene probe;  // for a file that exists
  const std::string aFile = (probe.root.path() / "a-file").string();
  WriteFile(aFile, "x");
  // Each bad value is tried for one setting while the other is valid, so a refusal can be traced
  // to its setting. No logPath counts as accepted, and so does D:\logs, an absolute path in
  // Windows form.
  const std::vector<Case> cases = {
      {"data", "", false, true},
      {"12", "", false, true},
      {"{}", "", false, true},
      {"./data", "", false, true},
      {aFile, "", false, true},
      {"", "logs", true, false},
      {"", "{}", true, false},
      {"", aFile, true, false},
      {"", "D:\\\\logs", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("velosvc_path [" + c.dataFolder + "] logPath [" + c.logPath + "]");
    ConfigScene scene;
    const std::string data = c.dataFolder.empty() ? scene.dataFolder.string() : c.dataFolder;
    std::string text = "{\"velosvc_path\": \"" + data + "\"";
    if (!c.logPath.empty()) text += ", \"logPath\": \"" + c.logPath + "\"";
    WriteFile(scene.configFolder / "velosvc.conf", text + "}");
    const fs::path cwd = fs::current_path();
    // With the root as working folder, "data" and "./data" name a folder that really exists. They
    // must be refused for being relative, not for being missing.
    fs::current_path(scene.root.path());
    auto config = scene.Parsed();
    fs::current_path(cwd);
    // A refused velosvc_path leaves the data folder empty; there is no fallback to another place.
    EXPECT_EQ(config->GetLogPath(), c.dataAccepted ? data : std::string());
    if (!c.dataAccepted) {
      EXPECT_TRUE(Has(scene.ErrorLog(), "\"velosvc_path\" ")) << scene.ErrorLog();
      EXPECT_FALSE(fs::exists(scene.root.path() / "data" / "host.conf"));
    }
    if (!c.logAccepted) {
      EXPECT_TRUE(Has(scene.ErrorLog(), "\"logPath\" ")) << scene.ErrorLog();
    }
    // Nothing appears in the working folder for a refused setting.
    // ("D:\logs" maps to "logs" below VELOTRA_ROOT, the scene's root.)
    for (const char* name : {"12", "{}"}) EXPECT_FALSE(fs::exists(scene.root.path() / name)) << name;
    if (!c.logAccepted) {
      EXPECT_FALSE(fs::exists(scene.root.path() / "logs"));
    }
    // An accepted logPath has moved the service log, so it is put back below the scene's Logs
    // folder.
    velo::test::SetLogRoot((scene.root.path() / "Logs").string() + "/");
  }
}

// Without a data folder nothing of host.conf is read or written, least of all
// relative to the working folder.
TEST(VelosvcConfig, NoDataFolderWritesNothing) {
  ConfigScene scene;
  // velosvc_path is missing, yet Parse succeeds: the other settings are usable without a data
  // folder.
  WriteFile(scene.configFolder / "velosvc.conf", "{\"userName\": \"someone\"}");
  const fs::path cwd = fs::current_path();
  // A path built from an empty folder would be plain "host.conf" and land here, where the checks
  // below would find it.
  fs::current_path(scene.root.path());
  auto config = scene.Parsed();
  config->SetUniqueId("id");
  fs::current_path(cwd);
  // Empty, not "host.conf" or "/host.conf", so a caller can tell that there is no file to use.
  EXPECT_EQ(config->HostConfPath(), "");
  EXPECT_EQ(config->GetPropertyConfPath(), "");
  EXPECT_FALSE(fs::exists(scene.root.path() / "host.conf"));
  EXPECT_FALSE(fs::exists(scene.root.path() / "host.conf.bak"));
  EXPECT_TRUE(Has(scene.ErrorLog(), "host.conf not written: no data folder")) << scene.ErrorLog();
}

// The key of host.conf comes from the adapter address kept beside the install
// secret, so a file stays readable whatever the adapters are later; a file
// keyed with the adapter of the moment (written before the address was kept)
// is read and written again with the kept one.
TEST(VelosvcConfig, HostConfKeyFollowsTheKeptAdapterAddress) {
  ConfigScene scene;
  scene.WriteConf();
  const std::string current = WideToUtf8(GetMacAddress());
  // The second half needs a key from a present adapter that differs from the kept one, so the test
  // cannot run without an adapter.
  if (current.empty()) GTEST_SKIP() << "no adapter on the gateway's subnet here";
  // Kept from an adapter that is not there any more.
  SetInstallSecretFolder(scene.configFolder.string());
  fs::create_directories(scene.configFolder / "keys");
  // Must be there before the first parse, so that this address is found as the kept one.
  // GetInstallMacPath depends on the folder set just above.
  WriteFile(GetInstallMacPath(), "0A:0B:0C:0D:0E:0F");
  auto config = scene.Parsed();
  config->SetUniqueId("kept-key");
  EXPECT_EQ(scene.Parsed()->GetUniqueId(), "kept-key");

  // The same document keyed with today's adapter, as an older version wrote.
  {
    const std::string plain = "{\"host\": \"\", \"uniqueId\": \"adapter-key\", \"useSsl\": false}";
    // HostConfKeyIv takes the MAC text, so the test can build the key for either address. The
    // result is already Base64, and the next step encodes it once more to match the file format.
    const std::string cipher = AesEncryptToBase64(config->HostConfKeyIv(current),
                                                  CryptoPP::BlockPaddingSchemeDef::ZEROS_PADDING, plain);
    WriteFile(scene.HostConf(), Base64Encode(cipher));
  }
  // The kept address does not open this file, so the parse has to try the adapter of the moment as
  // well.
  EXPECT_EQ(scene.Parsed()->GetUniqueId(), "adapter-key");
  const std::string rewritten = ReadFile(scene.HostConf());
  bool failed = false;
  // Deciphers with the kept address alone, without Parse, which would also accept the adapter's
  // key and so hide a file that was not rewritten.
  const std::string plainAgain = AesDecryptFromBase64(
      config->HostConfKeyIv("0A:0B:0C:0D:0E:0F"), CryptoPP::BlockPaddingSchemeDef::ZEROS_PADDING,
      Base64Decode(rewritten), failed);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(Has(plainAgain, "adapter-key")) << "rewritten with the kept address";
}

// Readers on other threads see whole snapshots while parses replace them.
TEST(VelosvcConfig, ParsesPublishWholeSnapshots) {
  ConfigScene scene;
  const std::string otherData = (scene.root.path() / "other-data").string();
  fs::create_directories(otherData);
  // Not parsed yet, so the readers also meet the initial state with an empty data folder.
  auto config = CVelosvcConfig::GetInstance();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Both members must come from this one snapshot. Two calls of Settings could fall on
        // either side of a parse and look torn when nothing is wrong.
        const auto settings = config->Settings();
        const bool first = settings->velosvc_path == scene.dataFolder.string() && settings->userName == L"first";
        const bool second = settings->velosvc_path == otherData && settings->userName == L"second";
        const bool initial = settings->velosvc_path.empty();
        // The only valid pairs are the scene's folder with "first" and the other folder with
        // "second". A mixture such as the scene's folder with "second" is counted.
        if (!first && !second && !initial) ++torn;
        (void)config->GetLogPath();
        (void)config->GetUserName();
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    // Even rounds write the first pair and odd rounds the second, so each parse changes both
    // members. Writing and parsing happen on this one thread, so no parse meets a half-written
    // file.
    if (round % 2 == 0)
      WriteFile(scene.configFolder / "velosvc.conf",
                "{\"velosvc_path\": \"" + scene.dataFolder.string() + "\", \"userName\": \"first\"}");
    else
      WriteFile(scene.configFolder / "velosvc.conf",
                "{\"velosvc_path\": \"" + otherData + "\", \"userName\": \"second\"}");
    // EXPECT, because leaving the test here would destroy reader threads that are still running.
    EXPECT_TRUE(config->Parse());
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
