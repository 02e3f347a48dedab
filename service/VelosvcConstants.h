#pragma once
// Constants the whole service shares: its version, the system name it reports,
// the names of its configuration files and the keys of "velosvc.conf".
// Servers, pages and stored files see these texts, so they must not change.

// Version reported to pages, put into transfer options and sent at the
// dispatch registration.
inline constexpr wchar_t kVelosvcVersion[] = L"2.4.5.550";

// System name sent by the dispatch client.
inline constexpr wchar_t kSystemNameW[] = L"Windows";
inline constexpr char kSystemNameA[] = "Windows";

// Files of the configuration folder ("configPath") and of the data folder
// ("velosvc_path").
inline constexpr char kVelosvcConfFileNameA[] = "velosvc.conf";
inline constexpr wchar_t kVelosvcConfFileNameW[] = L"velosvc.conf";
inline constexpr char kHostConfFileName[] = "host.conf";
inline constexpr char kPropertyConfFileName[] = "property.conf";
inline constexpr char kServerConfFileName[] = "server.conf";
// Suffix of the copy read when velosvc.conf is missing, and of the side file
// through which host.conf is replaced.
inline constexpr char kBackupSuffix[] = ".bak";

// Registry key and value that name the configuration folder (HKLM).
inline constexpr wchar_t kVelosvcRegistryKey[] = L"SOFTWARE\\VELOTRA\\VELOSVC";
inline constexpr wchar_t kConfigPathValueName[] = L"configPath";

// Keys of velosvc.conf, in the order they are read.
inline constexpr char kConfKeyVelosvcPath[] = "velosvc_path";
inline constexpr char kConfKeyKey[] = "key";
inline constexpr char kConfKeyLogPath[] = "logPath";
inline constexpr char kConfKeyShowTrayIcon[] = "showTrayIcon";
inline constexpr char kConfKeySliceTransfer[] = "sliceTransfer";
inline constexpr char kConfKeyUserName[] = "userName";
inline constexpr char kConfKeyDeveloperMode[] = "developerMode";
inline constexpr char kConfKeyOrigPath[] = "orig_path";
inline constexpr char kConfKeyDestPath[] = "dest_path";
inline constexpr char kConfKeyFixPath[] = "fix_path";
inline constexpr char kConfKeyUseCommandUrl[] = "use_commandUrl";
// Milliseconds a launch waits for the started tray program's port report.
inline constexpr char kConfKeyTrayStartWaitMs[] = "trayStartWaitMs";
inline constexpr int kDefaultTrayStartWaitMs = 10000;
// Milliseconds a one-shot exchange with a tray program may take in all
// (connect, handshakes, request and answer): a tray that never answers must
// not hold its caller, or the service stop, for ever.
inline constexpr char kConfKeyTrayExchangeTimeoutMs[] = "trayExchangeTimeoutMs";
inline constexpr int kDefaultTrayExchangeTimeoutMs = 30000;
// How long a page request parked for a later answer (a dialog, a drop zone)
// waits before it is answered as failed: long enough for a user to pick files.
inline constexpr char kConfKeyPageRequestWaitMs[] = "pageRequestWaitMs";
inline constexpr int kDefaultPageRequestWaitMs = 600000;
// The word mixed with the MAC address text into the key of host.conf. Every
// program that reads or writes host.conf on a machine must use the same word;
// changing it makes an existing host.conf unreadable (it is then ignored and
// written anew at the next registration).
inline constexpr char kConfKeyHostKeyWord[] = "hostKeyWord";
inline constexpr char kDefaultHostKeyWord[] = "VELOTRANX";
// How the service checks https peers: "tlsVerifyPeer" (bool, true when
// absent) switches certificate and host name checks, "tlsCaBundle" names a
// PEM file of further authorities (absolute path) trusted beside the
// system's, for a transfer server with a private authority.
inline constexpr char kConfKeyTlsVerifyPeer[] = "tlsVerifyPeer";
inline constexpr char kConfKeyTlsCaBundle[] = "tlsCaBundle";

// Keys of host.conf, in the order they are written.
inline constexpr char kHostKeyHost[] = "host";
inline constexpr char kHostKeyUniqueId[] = "uniqueId";
inline constexpr char kHostKeyUseSsl[] = "useSsl";
inline constexpr char kHostKeyOrigCallbackUrl[] = "origCallbackUrl";
inline constexpr char kHostKeyDestCallbackUrl[] = "destCallbackUrl";
