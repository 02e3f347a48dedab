#pragma once
// CVelosvcConfig: the one configuration object of velosvc.
//
// Sources, read again by every Parse:
// - the registry: HKLM "SOFTWARE\VELOTRA\VELOSVC", value "configPath", names
//   the configuration folder;
// - "velosvc.conf" there (its ".bak" copy when it is missing; the service
//   never writes either): the data folder ("velosvc_path"), the log root
//   ("logPath"), the service settings and how https peers are checked;
// - "host.conf" in the data folder: the dispatch server, the registration
//   identifier and the callback addresses. It is read in one of three forms:
//   enciphered (normal), plain JSON (only while developerMode is set) or the
//   old "url|true" form (read only; rewritten enciphered at once), and written
//   by SaveHostConf, enciphered unless developerMode is set.
//
// Settings files are read only when a regular file stands at their name
// (links are not followed, FIFOs and devices are refused without waiting),
// within a size bound, and parsed without recursion to a bounded depth. A
// file that cannot be read gives an error line in the service log naming it.
//
// The host.conf cipher is AES-256-CBC with zero padding. Its key and IV come
// from SHA-512 (Base64 text) of an adapter's MAC text interleaved with the
// word of the "hostKeyWord" setting. The MAC text is the one kept beside the
// per-install secret (common/InstallSecret.h), so the file stays readable
// when adapters change or the network is down; a file keyed with the current
// adapter (written before the address was kept) is read too and rewritten
// with the kept one. An empty MAC text is never a key: without one host.conf
// is neither deciphered nor written. A host.conf that exists but cannot be
// read is never overwritten; an error line names it.
//
// Settings are published as immutable snapshots: every Parse (and every
// change of the host.conf values) builds a new VelosvcSettings and swaps it
// in, so a reader on another thread holds a consistent copy and never sees a
// text being replaced. Readers call Settings() or the getters.
//
// Lifetime: one instance per process, made by GetInstance and dropped by
// ReleaseInstance (which waits for a host.conf write to end); users hold a
// copy of the shared pointer while they use it.
//
// Concurrency: Parse runs under parseMutex; host.conf is read and written
// under hostConfMutex (taken inside parseMutex when a parse rewrites it). The
// snapshot pointer has a lock of its own, held only to copy or swap it. The
// run-time members below have their own locks as noted.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <rapidjson/document.h>

#include "common/CryptoHelper.h"
#include "common/PropertyDataBase.h"
#include "service/VelosvcConstants.h"

// Everything a parse reads, as one value. Text members are UTF-8 when
// narrow.
struct VelosvcSettings {
  std::wstring configPath;        // configuration folder (registry)
  std::string velosvc_path;       // data folder; empty when none is configured
  std::string key;                // key text for the dispatch client
  std::wstring dest_path;
  std::wstring orig_path;
  bool fix_path = false;
  bool developerMode = false;     // host.conf stays plain JSON while set
  bool showTrayIcon = true;
  bool sliceTransfer = false;
  bool use_commandUrl = false;
  std::wstring userName;          // user whose tray program the service serves
  // Word mixed into the host.conf key ("hostKeyWord" in velosvc.conf).
  std::string hostKeyWord = kDefaultHostKeyWord;
  // How https peers are checked ("tlsVerifyPeer", "tlsCaBundle"): verified
  // unless switched off, against the system's authorities plus the bundle
  // when one is named (for a transfer server with a private authority).
  bool tlsVerifyPeer = true;
  std::string tlsCaBundle;
  // From host.conf.
  std::string host;               // dispatch server URL
  std::string uniqueId;           // registration identifier
  bool useSsl = false;
};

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

  // How https peers are checked, as the last successful parse of any
  // instance in this process read it (verification on until then). Read by
  // every new request object; pages cannot change it.
  struct TlsSettings {
    bool verifyPeer = true;
    std::string caBundle;
  };
  static TlsSettings ConfiguredTls();

  // Registry, then velosvc.conf, then host.conf (rewritten when it was in the
  // old form or keyed with an adapter's address other than the kept one).
  // False when the registry key cannot be opened (nothing is read) or
  // velosvc.conf and its copy are missing, unreadable or not a JSON object;
  // host.conf never makes it fail.
  bool Parse();
  bool ParseVelosvcConf();
  // Reads host.conf; sets rewrite when the file should be written again in
  // the normal form. False when there is no data folder, or the file is
  // missing, empty, not readable as a regular file, or plain JSON outside
  // developer mode.
  bool ParseHostConf(bool& rewrite);
  // Writes host.conf through "host.conf.bak", renamed over it once flushed;
  // a write that fails leaves host.conf as it was. Nothing is written without
  // a data folder, without a kept adapter address (enciphered form), or over
  // a host.conf that could not be read; each is an error line.
  void SaveHostConf();

  // Stores the identifier and saves host.conf when it differs from uniqueId.
  void SetUniqueId(std::string id);
  // Empties uniqueId and both callback addresses, then saves host.conf.
  void ClearHostInfo();

  void SetOrigCallbackUrl(std::wstring url);
  void SetDestCallbackUrl(std::wstring url);
  std::wstring GetOrigCallbackUrl();
  std::wstring GetDestCallbackUrl();

  // The current settings; never null. The copy stays valid and unchanged
  // while it is held, whatever later parses do.
  boost::shared_ptr<const VelosvcSettings> Settings() const;
  // Changes the settings in one step: change runs on a copy of the current
  // value, which then replaces it. change must not call back into this
  // object.
  void UpdateSettings(const std::function<void(VelosvcSettings&)>& change);
  // Grows with every settings change and every release of the instance, so
  // that a reader caching what it derived from the settings (the component
  // log's switch) sees a change at once with one atomic read.
  static std::uint64_t SettingsGeneration();

  // The data folder (velosvc_path).
  std::string GetLogPath() const;
  std::wstring GetUserName() const;
  std::wstring GetConfigPath() const;
  std::string GetHost() const;
  std::string GetUniqueId() const;
  bool IsDeveloperMode() const;
  // "property.conf" in the data folder; empty without a data folder.
  std::string GetPropertyConfPath() const;
  // Fresh job options holding the defaults of "property.conf" (the built-in
  // ones when it is absent or unreadable): every job, MFT sender and speed
  // check starts from these.
  boost::shared_ptr<CPropertyDataBase> LoadJobOptions() const;
  void SetDeviceId(std::string id);
  std::string GetDeviceId();
  void SetCommandUrl(std::wstring url);
  std::wstring GetCommandUrl();
  // tempId, emptied first when it was stored more than
  // kTempIdLifetimeSeconds ago.
  std::string GetRecentValue();
  // verifyKey.
  std::string GetRuntimeString();

  // The host.conf key and IV for a MAC text and the configured key word.
  AesKeyIv HostConfKeyIv(const std::string& macText) const;
  // host.conf in the data folder; empty without a data folder.
  std::string HostConfPath() const;

  // How long a tray launch waits for the tray's port report ("trayStartWaitMs"
  // in velosvc.conf): a tray that never reports must not hold every other
  // user's launch for ever. Atomic: the launcher thread parses while page
  // threads launch.
  std::atomic<int> trayStartWaitMs{kDefaultTrayStartWaitMs};
  // How long a one-shot exchange with a tray program may take in all
  // ("trayExchangeTimeoutMs" in velosvc.conf).
  std::atomic<int> trayExchangeTimeoutMs{kDefaultTrayExchangeTimeoutMs};
  // How long a page request parked for a tray answer may wait before it is
  // answered as failed ("pageRequestWaitMs" in velosvc.conf).
  std::atomic<int> pageRequestWaitMs{kDefaultPageRequestWaitMs};

  // --- Run-time values handed between components. ---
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
  std::string HostConfText(const VelosvcSettings& settings) const;
  // Deciphers host.conf's text with each candidate key (the kept adapter
  // address first, then the current adapter's); the plain text, and in
  // *keptKey whether the kept address opened it. Empty when none does.
  std::string DecipherHostConf(const std::string& text, bool* keptKey) const;

  boost::mutex parseMutex;
  boost::mutex hostConfMutex;
  // host.conf exists but could not be read: it is never overwritten.
  bool hostConfUnreadable = false;  // guarded by hostConfMutex
  boost::shared_mutex origCallbackUrlMutex;
  std::wstring origCallbackUrl;
  boost::shared_mutex destCallbackUrlMutex;
  std::wstring destCallbackUrl;

  mutable boost::shared_mutex settingsMutex;
  boost::shared_ptr<const VelosvcSettings> settings;  // guarded by settingsMutex
  static std::atomic<std::uint64_t> settingsGeneration;
};
