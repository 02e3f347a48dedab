#include "service/VelosvcConfig.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>
#include <rapidjson/filereadstream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "common/InstallSecret.h"
#include "common/JsonValue.h"
#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "common/VeloLogFile.h"
#include "common/VeloSingleton.h"
#include "platform/DurableFile.h"
#include "platform/Registry.h"

namespace {

constexpr AesPadding kHostConfPadding = CryptoPP::BlockPaddingSchemeDef::ZEROS_PADDING;

bool FileExists(const std::string& path) {
  boost::system::error_code ec;
  return boost::filesystem::is_regular_file(path, ec);
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Closes a C stream when it leaves scope.
struct StreamCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};

}  // namespace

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
}

bool CVelosvcConfig::Parse() {
  boost::lock_guard<boost::mutex> lock(parseMutex);
  using namespace velo::platform;
  HKEY rawKey = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kVelosvcRegistryKey, 0, KEY_READ, &rawKey) != ERROR_SUCCESS)
    return false;
  {
    UniqueRegKey regKey(rawKey);
    std::wstring folder;
    if (RegQueryString(regKey.get(), kConfigPathValueName, &folder) != ERROR_SUCCESS) folder.clear();
    configPath = folder;
  }
  // Protected columns of stored transfer records are keyed with a secret kept
  // beside the configuration, with the service's own rights.
  if (!configPath.empty()) SetInstallSecretFolder(WideToUtf8(configPath));
  if (!ParseVelosvcConf()) return false;
  bool rewrite = false;
  if (ParseHostConf(rewrite) && rewrite) SaveHostConf();
  return true;
}

bool CVelosvcConfig::ParseVelosvcConf() {
  try {
    std::string path = JoinPathWAToA(configPath, kVelosvcConfFileNameA);
    if (!configPath.empty()) GrantServiceAccess(path, true);
    if (!FileExists(path)) {
      path += kBackupSuffix;
      if (!FileExists(path)) return false;
    }
    std::unique_ptr<std::FILE, StreamCloser> stream(std::fopen(path.c_str(), "rb"));
    if (!stream) return false;
    char buffer[1024];
    rapidjson::FileReadStream input(stream.get(), buffer, sizeof(buffer));
    JsonDocument document;
    document.ParseStream(input);
    if (document.HasParseError()) return false;

    const std::string dataFolder = JsonValueToString(JsonMember(document, kConfKeyVelosvcPath), "");
    if (!dataFolder.empty()) velosvc_path = dataFolder;
    const std::string keyText = JsonValueToString(JsonMember(document, kConfKeyKey), "");
    if (!keyText.empty()) key = keyText;
    const std::string logPath = JsonValueToString(JsonMember(document, kConfKeyLogPath), "");
    if (!logPath.empty()) {
      {
        // Kept as given: the log maps a Windows form ("D:\logs") under
        // VELOTRA_ROOT and uses a native path as it is.
        boost::unique_lock<boost::shared_mutex> rootLock(CVeloLog::LogRootFolderMutex);
        CVeloLog::LogRootFolder = logPath;
      }
      CVeloLog::Init();
    }
    showTrayIcon = JsonValueToBool(JsonMember(document, kConfKeyShowTrayIcon), true);
    sliceTransfer = JsonValueToBool(JsonMember(document, kConfKeySliceTransfer), false);
    userName = Utf8ToWide(JsonValueToString(JsonMember(document, kConfKeyUserName), ""));
    developerMode = JsonValueToBool(JsonMember(document, kConfKeyDeveloperMode), false);
    const std::string origPath = JsonValueToString(JsonMember(document, kConfKeyOrigPath), "");
    if (!origPath.empty()) orig_path = Utf8ToWide(origPath);
    const std::string destPath = JsonValueToString(JsonMember(document, kConfKeyDestPath), "");
    if (!destPath.empty()) dest_path = Utf8ToWide(destPath);
    fix_path = JsonValueToBool(JsonMember(document, kConfKeyFixPath), false);
    use_commandUrl = JsonValueToBool(JsonMember(document, kConfKeyUseCommandUrl), false);
    const int trayWait = JsonValueToInt(JsonMember(document, kConfKeyTrayStartWaitMs), kDefaultTrayStartWaitMs);
    trayStartWaitMs = trayWait > 0 ? trayWait : kDefaultTrayStartWaitMs;
    // Read before host.conf, whose key depends on it.
    const std::string word = JsonValueToString(JsonMember(document, kConfKeyHostKeyWord), "");
    hostKeyWord = word.empty() ? std::string(kDefaultHostKeyWord) : word;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string CVelosvcConfig::HostConfPath() const {
  return JoinPathA(velosvc_path, kHostConfFileName);
}

AesKeyIv CVelosvcConfig::HostConfKeyIv() const {
  const std::string digest =
      Sha512Base64(InterleaveStrings(WideToUtf8(GetMacAddress()), hostKeyWord));
  AesKeyIv keyIv{};
  // The digest text is always 90 characters; the IV begins 19 before its end.
  if (digest.size() >= sizeof(keyIv.key) + 19) {
    std::memcpy(keyIv.key, digest.data(), sizeof(keyIv.key));
    std::memcpy(keyIv.iv, digest.data() + digest.size() - 19, sizeof(keyIv.iv));
  }
  return keyIv;
}

void CVelosvcConfig::TakeHostMembers(const rapidjson::Value& document) {
  host = JsonValueToString(JsonMember(document, kHostKeyHost), "");
  const std::string id = JsonValueToString(JsonMember(document, kHostKeyUniqueId), "");
  if (id != uniqueId) uniqueId = id;
  useSsl = JsonValueToBool(JsonMember(document, kHostKeyUseSsl), false);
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
  host = url;
  // Only a file that named a server counts as this form, so text of another
  // kind (a file enciphered elsewhere) changes nothing.
  if (pieces.size() > 1) useSsl = pieces[1] == "true";
  return true;
}

bool CVelosvcConfig::ParseHostConf(bool& rewrite) {
  boost::lock_guard<boost::mutex> lock(hostConfMutex);
  const std::string path = HostConfPath();
  GrantServiceAccess(path, true);
  CVeloLogFile file(_O_RDONLY | _O_BINARY, path);
  if (!file.IsOpen()) return false;
  std::string text = file.ReadAll();
  file.Close();
  if (text.empty()) return false;

  {
    JsonDocument plain;
    plain.Parse(text.c_str(), text.size());
    if (!plain.HasParseError() && plain.IsObject()) {
      if (!developerMode) return false;
      TakeHostMembers(plain);
      return true;
    }
  }

  const AesKeyIv keyIv = HostConfKeyIv();
  bool failed = false;
  const std::string deciphered =
      AesDecryptFromBase64(keyIv, kHostConfPadding, Base64Decode(text), failed);
  if (!failed && !deciphered.empty()) text = deciphered;
  JsonDocument document;
  document.Parse(text.c_str(), text.size());
  if (!document.HasParseError() && document.IsObject()) {
    TakeHostMembers(document);
    return true;
  }

  if (TakeLegacyHostConf(text)) rewrite = true;
  return true;
}

std::string CVelosvcConfig::HostConfText() const {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 4);
  writer.StartObject();
  writer.Key(kHostKeyHost);
  writer.String(host.c_str(), static_cast<rapidjson::SizeType>(host.size()));
  writer.Key(kHostKeyUniqueId);
  writer.String(uniqueId.c_str(), static_cast<rapidjson::SizeType>(uniqueId.size()));
  writer.Key(kHostKeyUseSsl);
  writer.Bool(useSsl);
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
    std::string text;
    {
      boost::shared_lock<boost::shared_mutex> origLock(origCallbackUrlMutex);
      boost::shared_lock<boost::shared_mutex> destLock(destCallbackUrlMutex);
      text = HostConfText();
    }
    if (!developerMode) {
      const std::string cipher = AesEncryptToBase64(HostConfKeyIv(), kHostConfPadding, text);
      // An empty cipher text means the cipher failed; writing it would
      // replace a good file with nothing.
      text = cipher.empty() ? std::string() : Base64Encode(cipher);
    }
    if (!text.empty()) {
      const std::string path = HostConfPath();
      velo::platform::ReplaceFileDurably(path + kBackupSuffix, path, text);
    }
  } catch (const std::exception&) {
  }
}

void CVelosvcConfig::SetUniqueId(std::string id) {
  {
    // host.conf's parse and save read uniqueId under this lock.
    boost::lock_guard<boost::mutex> lock(hostConfMutex);
    if (id == uniqueId) return;
    uniqueId = std::move(id);
  }
  SaveHostConf();
}

void CVelosvcConfig::ClearHostInfo() {
  {
    boost::lock_guard<boost::mutex> lock(hostConfMutex);
    uniqueId.clear();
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

std::string CVelosvcConfig::GetLogPath() const { return velosvc_path; }

std::wstring CVelosvcConfig::GetUserName() const { return userName; }

std::string CVelosvcConfig::GetPropertyConfPath() const {
  return JoinPathA(velosvc_path, kPropertyConfFileName);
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
