#include "service/VelosvcConfig.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "common/BoundedJson.h"
#include "common/InstallSecret.h"
#include "common/JsonValue.h"
#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "common/VeloSingleton.h"
#include "platform/DurableFile.h"
#include "platform/Registry.h"
#include "platform/NoFollowFile.h"

namespace vp = velo::platform;

namespace {

boost::mutex tlsMutex;
CVelosvcConfig::TlsSettings configuredTls;  // guarded by tlsMutex

constexpr AesPadding kHostConfPadding = CryptoPP::BlockPaddingSchemeDef::ZEROS_PADDING;

// Settings files are small; anything near this is not one of ours.
constexpr size_t kMaxSettingsFileBytes = 1024 * 1024;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

void LogError(const std::string& text) {
  CVeloLog log;
  log.Write(CVeloLog::kError, CVeloLog::kLine, Utf8ToWide(text + "\r\n"));
}

// What stands at a native path, links followed: 'd' folder, 'f' regular
// file, 'o' something else, 0 nothing (or not reachable).
char KindAt(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  if (S_ISDIR(info.st_mode)) return 'd';
  if (S_ISREG(info.st_mode)) return 'f';
  return 'o';
}

// A folder setting must name a folder by an absolute path: a relative one
// would be taken from whatever folder the service happens to run in. When
// something already stands there it must be a folder. The error text, empty
// when the path is usable.
std::string FolderPathProblem(const std::string& path, bool windowsFormAllowed) {
  const bool windowsForm = windowsFormAllowed && path.size() >= 3 &&
                           std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                           (path[2] == '\\' || path[2] == '/');
  if (windowsForm) return {};
  if (path.empty() || path[0] != '/') return "is not an absolute path";
  const char kind = KindAt(path);
  if (kind != 0 && kind != 'd') return "is not a folder";
  return {};
}

// Reads a settings file into text; false (with an error line naming the file
// unless it is simply missing) when it cannot be read. *missing tells the
// caller that nothing stands at the name.
bool ReadSettingsFile(const std::string& path, std::string* text, bool* missing) {
  int error = 0;
  *missing = false;
  if (vp::ReadStateFile(path, *text, &error, kMaxSettingsFileBytes)) return true;
  *missing = error == ENOENT || error == ENOTDIR;
  if (!*missing) LogError(path + " not read (" + vp::DescribeOpenError(error) + ")");
  return false;
}

// Whether something other than a regular file (a link included) stands at
// the path; nothing at all is fine.
bool NonFileStandsAt(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno != ENOENT && errno != ENOTDIR;
  return !S_ISREG(info.st_mode);
}

}  // namespace

std::atomic<std::uint64_t> CVelosvcConfig::settingsGeneration{0};

boost::shared_ptr<CVelosvcConfig> CVelosvcConfig::GetInstance() {
  return CVeloSingleton<CVelosvcConfig>::Get();
}

void CVelosvcConfig::ReleaseInstance() {
  const boost::shared_ptr<CVelosvcConfig> current = CVeloSingleton<CVelosvcConfig>::Current();
  if (!current) return;
  // A host.conf write runs wholly under hostConfMutex, so taking it waits
  // for a write in progress and no longer than that.
  boost::lock_guard<boost::mutex> hostLock(current->hostConfMutex);
  CVeloSingleton<CVelosvcConfig>::ReleaseIf(current);
  settingsGeneration.fetch_add(1, std::memory_order_release);
}

CVelosvcConfig::TlsSettings CVelosvcConfig::ConfiguredTls() {
  boost::lock_guard<boost::mutex> lock(tlsMutex);
  return configuredTls;
}

boost::shared_ptr<const VelosvcSettings> CVelosvcConfig::Settings() const {
  boost::shared_lock<boost::shared_mutex> lock(settingsMutex);
  if (settings) return settings;
  static const boost::shared_ptr<const VelosvcSettings> initial =
      boost::make_shared<const VelosvcSettings>();
  return initial;
}

void CVelosvcConfig::UpdateSettings(const std::function<void(VelosvcSettings&)>& change) {
  boost::unique_lock<boost::shared_mutex> lock(settingsMutex);
  auto next = settings ? boost::make_shared<VelosvcSettings>(*settings)
                       : boost::make_shared<VelosvcSettings>();
  change(*next);
  settings = next;
  settingsGeneration.fetch_add(1, std::memory_order_release);
}

std::uint64_t CVelosvcConfig::SettingsGeneration() {
  return settingsGeneration.load(std::memory_order_acquire);
}

bool CVelosvcConfig::Parse() {
  boost::lock_guard<boost::mutex> lock(parseMutex);
  vp::HKEY rawKey = nullptr;
  if (vp::RegOpenKeyEx(vp::HKEY_LOCAL_MACHINE, kVelosvcRegistryKey, 0, vp::KEY_READ, &rawKey) !=
      vp::ERROR_SUCCESS)
    return false;
  std::wstring folder;
  {
    vp::UniqueRegKey regKey(rawKey);
    if (vp::RegQueryString(regKey.get(), kConfigPathValueName, &folder) != vp::ERROR_SUCCESS)
      folder.clear();
  }
  UpdateSettings([&](VelosvcSettings& s) { s.configPath = folder; });
  // Protected columns of stored transfer records are keyed with a secret kept
  // beside the configuration, with the service's own rights.
  if (!folder.empty()) SetInstallSecretFolder(WideToUtf8(folder));
  if (!ParseVelosvcConf()) return false;
  bool rewrite = false;
  if (ParseHostConf(rewrite) && rewrite) SaveHostConf();
  return true;
}

bool CVelosvcConfig::ParseVelosvcConf() {
  try {
    const std::wstring configFolder = Settings()->configPath;
    std::string path = JoinPathWAToA(configFolder, kVelosvcConfFileNameA);
    if (!configFolder.empty()) GrantServiceAccess(path, true);
    std::string text;
    bool missing = false;
    if (!ReadSettingsFile(path, &text, &missing)) {
      if (!missing) return false;
      path += kBackupSuffix;
      if (!ReadSettingsFile(path, &text, &missing)) return false;
    }
    JsonDocument document;
    std::string error;
    if (!ParseBoundedJson(text, document, &error)) {
      LogError(path + " not read: " + error);
      return false;
    }
    if (!document.IsObject()) {
      LogError(path + " not read: not a JSON object");
      return false;
    }

    std::string dataFolder = JsonValueToString(JsonMember(document, kConfKeyVelosvcPath), "");
    if (!dataFolder.empty()) {
      const std::string problem = FolderPathProblem(dataFolder, false);
      if (!problem.empty()) {
        LogError(path + ": \"" + kConfKeyVelosvcPath + "\" " + problem + ", not used: " + dataFolder);
        dataFolder.clear();
      }
    }
    const std::string keyText = JsonValueToString(JsonMember(document, kConfKeyKey), "");
    const std::string logPath = JsonValueToString(JsonMember(document, kConfKeyLogPath), "");
    if (!logPath.empty()) {
      const std::string problem = FolderPathProblem(logPath, true);
      if (!problem.empty()) {
        LogError(path + ": \"" + kConfKeyLogPath + "\" " + problem + ", not used: " + logPath);
      } else {
        {
          // Kept as given: the log maps a Windows form ("D:\logs") under
          // VELOTRA_ROOT and uses a native path as it is.
          boost::unique_lock<boost::shared_mutex> rootLock(CVeloLog::LogRootFolderMutex);
          CVeloLog::LogRootFolder = logPath;
        }
        CVeloLog::Init();
      }
    }
    std::string caBundle = JsonValueToString(JsonMember(document, kConfKeyTlsCaBundle), "");
    if (!caBundle.empty() && (caBundle[0] != '/' || KindAt(caBundle) != 'f')) {
      LogError(path + ": \"" + kConfKeyTlsCaBundle +
               "\" is not an absolute path of a readable file, not used: " + caBundle);
      caBundle.clear();
    }
    const bool verifyPeer = JsonValueToBool(JsonMember(document, kConfKeyTlsVerifyPeer), true);
    const std::string origPath = JsonValueToString(JsonMember(document, kConfKeyOrigPath), "");
    const std::string destPath = JsonValueToString(JsonMember(document, kConfKeyDestPath), "");
    const int trayWait = JsonValueToInt(JsonMember(document, kConfKeyTrayStartWaitMs), kDefaultTrayStartWaitMs);
    trayStartWaitMs = trayWait > 0 ? trayWait : kDefaultTrayStartWaitMs;
    const int exchangeWait =
        JsonValueToInt(JsonMember(document, kConfKeyTrayExchangeTimeoutMs), kDefaultTrayExchangeTimeoutMs);
    trayExchangeTimeoutMs = exchangeWait > 0 ? exchangeWait : kDefaultTrayExchangeTimeoutMs;
    const int pageWait =
        JsonValueToInt(JsonMember(document, kConfKeyPageRequestWaitMs), kDefaultPageRequestWaitMs);
    pageRequestWaitMs = pageWait > 0 ? pageWait : kDefaultPageRequestWaitMs;
    const std::string word = JsonValueToString(JsonMember(document, kConfKeyHostKeyWord), "");

    UpdateSettings([&](VelosvcSettings& s) {
      if (!dataFolder.empty()) s.velosvc_path = dataFolder;
      if (!keyText.empty()) s.key = keyText;
      s.showTrayIcon = JsonValueToBool(JsonMember(document, kConfKeyShowTrayIcon), true);
      s.sliceTransfer = JsonValueToBool(JsonMember(document, kConfKeySliceTransfer), false);
      s.userName = Utf8ToWide(JsonValueToString(JsonMember(document, kConfKeyUserName), ""));
      s.developerMode = JsonValueToBool(JsonMember(document, kConfKeyDeveloperMode), false);
      if (!origPath.empty()) s.orig_path = Utf8ToWide(origPath);
      if (!destPath.empty()) s.dest_path = Utf8ToWide(destPath);
      s.fix_path = JsonValueToBool(JsonMember(document, kConfKeyFixPath), false);
      s.use_commandUrl = JsonValueToBool(JsonMember(document, kConfKeyUseCommandUrl), false);
      // Read before host.conf, whose key depends on it.
      s.hostKeyWord = word.empty() ? std::string(kDefaultHostKeyWord) : word;
      s.tlsVerifyPeer = verifyPeer;
      s.tlsCaBundle = caBundle;
    });
    {
      boost::lock_guard<boost::mutex> lock(tlsMutex);
      configuredTls.verifyPeer = verifyPeer;
      configuredTls.caBundle = caBundle;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string CVelosvcConfig::HostConfPath() const {
  const std::string folder = Settings()->velosvc_path;
  // Without a data folder there is no host.conf: the working folder is not
  // one of ours.
  return folder.empty() ? std::string() : JoinPathA(folder, kHostConfFileName);
}

AesKeyIv CVelosvcConfig::HostConfKeyIv(const std::string& macText) const {
  const std::string digest = Sha512Base64(InterleaveStrings(macText, Settings()->hostKeyWord));
  AesKeyIv keyIv{};
  // The digest text is always 90 characters; the IV begins 19 before its end.
  if (digest.size() >= sizeof(keyIv.key) + 19) {
    std::memcpy(keyIv.key, digest.data(), sizeof(keyIv.key));
    std::memcpy(keyIv.iv, digest.data() + digest.size() - 19, sizeof(keyIv.iv));
  }
  return keyIv;
}

void CVelosvcConfig::TakeHostMembers(const rapidjson::Value& document) {
  const std::string hostText = JsonValueToString(JsonMember(document, kHostKeyHost), "");
  const std::string id = JsonValueToString(JsonMember(document, kHostKeyUniqueId), "");
  const bool ssl = JsonValueToBool(JsonMember(document, kHostKeyUseSsl), false);
  UpdateSettings([&](VelosvcSettings& s) {
    s.host = hostText;
    if (id != s.uniqueId) s.uniqueId = id;
    s.useSsl = ssl;
  });
  SetOrigCallbackUrl(Utf8ToWide(JsonValueToString(JsonMember(document, kHostKeyOrigCallbackUrl), "")));
  SetDestCallbackUrl(Utf8ToWide(JsonValueToString(JsonMember(document, kHostKeyDestCallbackUrl), "")));
}

bool CVelosvcConfig::TakeLegacyHostConf(const std::string& text) {
  // "<server url>|true": pieces between bars, empty ones kept.
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1)
    pieces.push_back(text.substr(start, bar - start));
  pieces.push_back(text.substr(start));

  std::string url = pieces[0];
  if (!StartsWith(url, "http://") && !StartsWith(url, "https://")) return false;
  if (!url.empty() && url.back() == '\n') url.pop_back();
  if (!url.empty() && url.back() == '\r') url.pop_back();
  // Only a file that named a server counts as this form, so text of another
  // kind (a file enciphered elsewhere) changes nothing. The flag ends where
  // the file's line ends: "true" followed by a line break is still true.
  bool ssl = false;
  bool sslGiven = pieces.size() > 1;
  if (sslGiven) {
    std::string flag = pieces[1];
    while (!flag.empty() && (flag.back() == '\n' || flag.back() == '\r')) flag.pop_back();
    ssl = flag == "true";
  }
  UpdateSettings([&](VelosvcSettings& s) {
    s.host = url;
    if (sslGiven) s.useSsl = ssl;
  });
  return true;
}

std::string CVelosvcConfig::DecipherHostConf(const std::string& text, bool* keptKey) const {
  *keptKey = false;
  std::vector<std::pair<std::string, bool>> candidates;
  std::string kept;
  if (GetInstallMacText(kept)) candidates.emplace_back(kept, true);
  // A file written before the address was kept was keyed with the adapter of
  // that time, which is most likely today's.
  const std::string current = WideToUtf8(GetMacAddress());
  if (IsUsableMacText(current) && current != kept) candidates.emplace_back(current, false);
  const std::string decoded = Base64Decode(text);
  for (const auto& [mac, isKept] : candidates) {
    bool failed = false;
    std::string plain = AesDecryptFromBase64(HostConfKeyIv(mac), kHostConfPadding, decoded, failed);
    if (failed || plain.empty()) continue;
    JsonDocument document;
    if (!ParseBoundedJson(plain, document) || !document.IsObject()) continue;
    *keptKey = isKept;
    return plain;
  }
  return {};
}

bool CVelosvcConfig::ParseHostConf(bool& rewrite) {
  boost::lock_guard<boost::mutex> lock(hostConfMutex);
  hostConfUnreadable = false;
  const std::string path = HostConfPath();
  if (path.empty()) return false;
  GrantServiceAccess(path, true);
  std::string text;
  bool missing = false;
  if (!ReadSettingsFile(path, &text, &missing)) {
    hostConfUnreadable = !missing;
    return false;
  }
  if (text.empty()) return false;

  {
    JsonDocument plain;
    if (ParseBoundedJson(text, plain) && plain.IsObject()) {
      if (!Settings()->developerMode) return false;
      TakeHostMembers(plain);
      return true;
    }
  }

  bool keptKey = false;
  const std::string deciphered = DecipherHostConf(text, &keptKey);
  if (!deciphered.empty()) {
    JsonDocument document;
    ParseBoundedJson(deciphered, document);
    TakeHostMembers(document);
    // Keyed with today's adapter rather than the kept address: written again
    // with the kept one, so it stays readable when the adapter changes.
    if (!keptKey) rewrite = true;
    return true;
  }

  if (TakeLegacyHostConf(text)) {
    rewrite = true;
    return true;
  }
  // Enciphered elsewhere, with another key word, or damaged: kept as it is,
  // since writing over it would lose the registration for good.
  hostConfUnreadable = true;
  LogError(path + " cannot be read (another machine, key word or adapter address, or damaged); "
                  "it is kept and not overwritten");
  return true;
}

std::string CVelosvcConfig::HostConfText(const VelosvcSettings& current) const {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 4);
  writer.StartObject();
  writer.Key(kHostKeyHost);
  writer.String(current.host.c_str(), static_cast<rapidjson::SizeType>(current.host.size()));
  writer.Key(kHostKeyUniqueId);
  writer.String(current.uniqueId.c_str(), static_cast<rapidjson::SizeType>(current.uniqueId.size()));
  writer.Key(kHostKeyUseSsl);
  writer.Bool(current.useSsl);
  const std::string orig = WideToUtf8(origCallbackUrl);
  writer.Key(kHostKeyOrigCallbackUrl);
  writer.String(orig.c_str(), static_cast<rapidjson::SizeType>(orig.size()));
  const std::string dest = WideToUtf8(destCallbackUrl);
  writer.Key(kHostKeyDestCallbackUrl);
  writer.String(dest.c_str(), static_cast<rapidjson::SizeType>(dest.size()));
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void CVelosvcConfig::SaveHostConf() {
  boost::lock_guard<boost::mutex> lock(hostConfMutex);
  try {
    const std::string path = HostConfPath();
    if (path.empty()) {
      LogError("host.conf not written: no data folder is configured");
    } else if (hostConfUnreadable) {
      LogError(path + " not written: the file there could not be read and is kept");
    } else if (NonFileStandsAt(path)) {
      LogError(path + " not written: something other than a regular file stands there");
    } else {
      const boost::shared_ptr<const VelosvcSettings> current = Settings();
      std::string text;
      {
        boost::shared_lock<boost::shared_mutex> origLock(origCallbackUrlMutex);
        boost::shared_lock<boost::shared_mutex> destLock(destCallbackUrlMutex);
        text = HostConfText(*current);
      }
      std::string mac;
      if (!current->developerMode) {
        if (!GetInstallMacText(mac)) {
          LogError(path + " not written: no adapter address to key it with");
          text.clear();
        } else {
          const std::string cipher = AesEncryptToBase64(HostConfKeyIv(mac), kHostConfPadding, text);
          // An empty cipher text means the cipher failed; writing it would
          // replace a good file with nothing.
          text = cipher.empty() ? std::string() : Base64Encode(cipher);
        }
      }
      if (!text.empty() && !vp::ReplaceFileDurably(path + kBackupSuffix, path, text))
        LogError(path + " not written: " + std::strerror(errno));
    }
  } catch (const std::exception&) {
  }
}

void CVelosvcConfig::SetUniqueId(std::string id) {
  {
    // host.conf's parse and save read uniqueId under this lock.
    boost::lock_guard<boost::mutex> lock(hostConfMutex);
    if (id == Settings()->uniqueId) return;
    UpdateSettings([&](VelosvcSettings& s) { s.uniqueId = std::move(id); });
  }
  SaveHostConf();
}

void CVelosvcConfig::ClearHostInfo() {
  {
    boost::lock_guard<boost::mutex> lock(hostConfMutex);
    UpdateSettings([](VelosvcSettings& s) { s.uniqueId.clear(); });
  }
  SetOrigCallbackUrl(L"");
  SetDestCallbackUrl(L"");
  SaveHostConf();
}

void CVelosvcConfig::SetOrigCallbackUrl(std::wstring url) {
  boost::unique_lock<boost::shared_mutex> lock(origCallbackUrlMutex);
  origCallbackUrl = std::move(url);
}

void CVelosvcConfig::SetDestCallbackUrl(std::wstring url) {
  boost::unique_lock<boost::shared_mutex> lock(destCallbackUrlMutex);
  destCallbackUrl = std::move(url);
}

std::wstring CVelosvcConfig::GetOrigCallbackUrl() {
  boost::shared_lock<boost::shared_mutex> lock(origCallbackUrlMutex);
  return origCallbackUrl;
}

std::wstring CVelosvcConfig::GetDestCallbackUrl() {
  boost::shared_lock<boost::shared_mutex> lock(destCallbackUrlMutex);
  return destCallbackUrl;
}

std::string CVelosvcConfig::GetLogPath() const { return Settings()->velosvc_path; }

std::wstring CVelosvcConfig::GetUserName() const { return Settings()->userName; }

std::wstring CVelosvcConfig::GetConfigPath() const { return Settings()->configPath; }

std::string CVelosvcConfig::GetHost() const { return Settings()->host; }

std::string CVelosvcConfig::GetUniqueId() const { return Settings()->uniqueId; }

bool CVelosvcConfig::IsDeveloperMode() const { return Settings()->developerMode; }

std::string CVelosvcConfig::GetPropertyConfPath() const {
  const std::string folder = Settings()->velosvc_path;
  return folder.empty() ? std::string() : JoinPathA(folder, kPropertyConfFileName);
}

boost::shared_ptr<CPropertyDataBase> CVelosvcConfig::LoadJobOptions() const {
  auto options = boost::make_shared<CPropertyDataBase>();
  options->Load(GetPropertyConfPath());
  return options;
}

void CVelosvcConfig::SetDeviceId(std::string id) {
  boost::unique_lock<boost::shared_mutex> lock(deviceIdMutex);
  deviceId = std::move(id);
}

std::string CVelosvcConfig::GetDeviceId() {
  boost::shared_lock<boost::shared_mutex> lock(deviceIdMutex);
  return deviceId;
}

void CVelosvcConfig::SetCommandUrl(std::wstring url) {
  boost::unique_lock<boost::shared_mutex> lock(commandUrlMutex);
  commandUrl = std::move(url);
}

std::wstring CVelosvcConfig::GetCommandUrl() {
  boost::shared_lock<boost::shared_mutex> lock(commandUrlMutex);
  return commandUrl;
}

std::string CVelosvcConfig::GetRecentValue() {
  boost::unique_lock<boost::shared_mutex> lock(tempIdMutex);
  if (std::time(nullptr) - tempIdTime > kTempIdLifetimeSeconds) tempId.clear();
  return tempId;
}

std::string CVelosvcConfig::GetRuntimeString() {
  boost::shared_lock<boost::shared_mutex> lock(verifyKeyMutex);
  return verifyKey;
}
