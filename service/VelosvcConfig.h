#pragma once
// CVelosvcConfig: the one configuration object of velosvc.
//
// Sources, read again by every Parse:
// - the registry: HKLM "SOFTWARE\VELOTRA\VELOSVC", value "configPath", names
//   the configuration folder;
// - "velosvc.conf" there (its ".bak" copy when it is missing; the service
//   never writes either): the data folder ("velosvc_path"), the log root
//   ("logPath") and the service settings;
// - "host.conf" in the data folder: the dispatch server, the registration
//   identifier and the callback addresses. It is read in one of three forms:
//   enciphered (normal), plain JSON (only while developerMode is set) or the
//   old "url|true" form (read only; rewritten enciphered at once), and written
//   by SaveHostConf, enciphered unless developerMode is set.
//
// The host.conf cipher is AES-256-CBC with zero padding. Its key and IV come
// from SHA-512 (Base64 text) of the adapter's MAC text interleaved with the
// word of the "hostKeyWord" setting, so the file can be read only on the
// machine and adapter that wrote it, with the same word.
//
// Lifetime: one instance per process, made by GetInstance and dropped by
// ReleaseInstance (which waits for a host.conf write to end); users hold a
// copy of the shared pointer while they use it.
//
// Concurrency: Parse runs under parseMutex; host.conf is read and written
// under hostConfMutex (taken inside parseMutex when a parse rewrites it).
// Members with a mutex below are read under its shared lock and written under
// its exclusive lock. The other members are written only by Parse and read
// without a lock; uniqueId is also written by SetUniqueId and ClearHostInfo,
// under hostConfMutex so that a save or parse never reads it half-changed.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <rapidjson/document.h>

#include "common/CryptoHelper.h"
#include "service/VelosvcConstants.h"

class CVelosvcConfig {
 public:
  // Seconds for which a stored tempId stays valid.
  static constexpr std::time_t kTempIdLifetimeSeconds = 300;

  // The process-wide instance, made with the initial values (no file read)
  // on first use.
  static boost::shared_ptr<CVelosvcConfig> GetInstance();
  // Drops the process-wide pointer once no host.conf write is running (it
  // waits for one in progress). Holders of copies keep their object.
  static void ReleaseInstance();

  // Registry, then velosvc.conf, then host.conf (rewritten when it was in the
  // old form). False when the registry key cannot be opened (nothing is read)
  // or velosvc.conf and its copy are missing or not JSON; host.conf never
  // makes it fail.
  bool Parse();
  bool ParseVelosvcConf();
  // Reads host.conf; sets rewrite when the file was in the old form. False
  // when it is missing or empty, or plain JSON outside developer mode.
  bool ParseHostConf(bool& rewrite);
  // Writes host.conf through "host.conf.bak", renamed over it once flushed;
  // a write that fails leaves host.conf as it was. Failures are silent.
  void SaveHostConf();

  // Stores the identifier and saves host.conf when it differs from uniqueId.
  void SetUniqueId(std::string id);
  // Empties uniqueId and both callback addresses, then saves host.conf.
  void ClearHostInfo();

  void SetOrigCallbackUrl(std::wstring url);
  void SetDestCallbackUrl(std::wstring url);
  std::wstring GetOrigCallbackUrl();
  std::wstring GetDestCallbackUrl();
  // The data folder (velosvc_path).
  std::string GetLogPath() const;
  std::wstring GetUserName() const;
  // "property.conf" in the data folder.
  std::string GetPropertyConfPath() const;
  void SetDeviceId(std::string id);
  std::string GetDeviceId();
  void SetCommandUrl(std::wstring url);
  std::wstring GetCommandUrl();
  // tempId, emptied first when it was stored more than
  // kTempIdLifetimeSeconds ago.
  std::string GetRecentValue();
  // verifyKey.
  std::string GetRuntimeString();

  // The host.conf key and IV for the MAC text of this machine and the
  // configured key word.
  AesKeyIv HostConfKeyIv() const;
  std::string HostConfPath() const;

  // --- Read directly by the other components. ---
  std::wstring configPath;        // configuration folder (registry)
  std::string velosvc_path;       // data folder
  std::string key;                // key text for the dispatch client
  std::string host;               // dispatch server URL (host.conf)
  std::string uniqueId;          // registration identifier (host.conf)
  std::wstring dest_path;
  std::wstring orig_path;
  bool fix_path = false;
  bool developerMode = false;     // host.conf stays plain JSON while set
  bool useSsl = false;            // (host.conf)
  bool showTrayIcon = true;
  bool sliceTransfer = false;
  bool use_commandUrl = false;
  std::wstring userName;          // user whose tray program the service serves
  // How long a tray launch waits for the tray's port report: a tray that
  // never reports must not hold every other user's launch for ever.
  // Atomic: the launcher thread parses while page threads launch.
  std::atomic<int> trayStartWaitMs{kDefaultTrayStartWaitMs};
  // Word mixed into the host.conf key ("hostKeyWord" in velosvc.conf).
  std::string hostKeyWord = kDefaultHostKeyWord;

  // Last measured line speed per server URL. Written by the speed checks and
  // read by the page transfer threads at the same time, so both sides take
  // speedByUrlMutex (exclusive to write, shared to read).
  boost::shared_mutex speedByUrlMutex;
  std::map<std::wstring, uint64_t> speedByUrl;

  boost::shared_mutex deviceIdMutex;
  std::string deviceId;
  boost::shared_mutex commandUrlMutex;
  std::wstring commandUrl;
  // Temporary identifier of a remote command and when it was stored (seconds
  // since the epoch); writers set both under the lock.
  boost::shared_mutex tempIdMutex;
  std::string tempId;
  std::time_t tempIdTime = 0;
  boost::shared_mutex verifyKeyMutex;
  std::string verifyKey;          // "veri_key" from the dispatch server
  boost::shared_mutex verifyUrlMutex;
  std::wstring verifyUrl;         // "veri_url" from the dispatch server

 private:
  // Takes host.conf's members from a parsed document.
  void TakeHostMembers(const rapidjson::Value& document);
  // Reads the old "url|true" form; true when it gave a server URL.
  bool TakeLegacyHostConf(const std::string& text);
  std::string HostConfText() const;

  boost::mutex parseMutex;
  boost::mutex hostConfMutex;
  boost::shared_mutex origCallbackUrlMutex;
  std::wstring origCallbackUrl;
  boost::shared_mutex destCallbackUrlMutex;
  std::wstring destCallbackUrl;
};
