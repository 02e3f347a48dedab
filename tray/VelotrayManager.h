#pragma once
// CVelotrayManager: the service's one point of contact with the users' tray
// programs (velotray). It keeps the tray port table (which port each user's
// tray program listens on), learns ports from the tray's port report (the
// local HTTP server's "/response" route calls SetTrayPort and
// NotifyTrayStarted) or from the tray's port file, and finds, starts and ends
// tray programs (VelotrayManagerLaunch.cpp).
//
// User names are account names, compared exactly; an empty name stands for
// the active user (the owner of the active graphical session, else the
// configured user), whose tray alone counts for it and as whom a launch
// runs. What a tray is decides tray/TrayIdentity.h.
//
// A port is taken into the table only when the listener on 127.0.0.1 at that
// port belongs to a tray program of that user: anything else could send the
// user's requests (file names, the verify key) to another program.
//
// Ownership: the process-wide pointer holds the manager from GetInstance
// until ReleaseInstance; callers that still hold a copy keep the object, which
// then launches nothing more.
// Concurrency and lock order, each per account (AccountLocks, never across
// accounts): `request` (the dialogs and most tray requests, one at a time,
// across their tray exchange) before `launch` (the look-up-or-launch paths,
// one at a time) before `execution` (a whole ExecuteVelotray); then
// trayStartedMutex, before portMutex. accountLocksMutex is held only to
// find an account's locks. portMutex guards trayPorts and is
// never held while another lock is taken; trayStartedMutex guards the waits
// of trayStarted together with `stopping`.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "tray/TrayInstallLayout.h"
#include "tray/TrayLaunchLog.h"
#include "tray/TrayLinkPeers.h"

namespace velo::platform {
struct UserAccount;
}

// Port file of a tray program started without a user name; a named user's
// port file is named after the user.
inline constexpr wchar_t kTrayPortFileName[] = L"trayport";
// How long an asked tray program may take to end before it is killed.
inline constexpr int kTerminateTrayWaitMs = 5000;
// How long a launch waits for the started program to be running.
inline constexpr int kTrayReadyWaitMs = 5000;
// How long EnsureTrayRunning gives a running tray to write its port file.
inline constexpr int kPortFileRetryWaitMs = 1000;
// The request that asks a tray for the user's temporary folder.
inline constexpr char kTempDirectoryPathRequest[] = "{\"action\":\"getTempDirectoryPath\"}";

// What a page's "showDropZone" asks for. Values the page leaves out keep
// these defaults: 0 for the position and size, the smallest 32-bit integer
// for the other geometry, 0 for the zoom.
struct TrayDropZoneRequest {
  static constexpr int kNoGeometry = -2147483647 - 1;
  std::wstring dropId;
  int x = 0, y = 0, width = 0, height = 0;
  int newLeft = kNoGeometry, newTop = kNoGeometry, newWidth = kNoGeometry, newHeight = kNoGeometry;
  int availLeft = kNoGeometry, availTop = kNoGeometry;
  int screenX = kNoGeometry, screenY = kNoGeometry, screenWidth = kNoGeometry, screenHeight = kNoGeometry;
  int mouseClientX = kNoGeometry, mouseClientY = kNoGeometry;
  int mouseScreenX = kNoGeometry, mouseScreenY = kNoGeometry;
  float zoom = 0;
  bool chrome = false;
  bool addEmptyDirectory = true;
  bool addEmptyFile = true;
  int largeModeCount = -1;
  bool isGetFolderSize = false;
  long long maxFileSize = 0;
  bool useSignature = false;
  bool debug = false;
};

// A page's file dialog: the values of "openFileDialog" with their defaults.
struct TrayFileDialogRequest {
  std::wstring path, resource, allowExtension;
  bool isAddOneFile = false;
  bool addEmptyFile = true;
  bool useSignature = false;
};

// A page's folder dialog ("directoryDialog"; the page's "path" is the
// default path).
struct TrayDirectoryDialogRequest {
  bool addEmptyDirectory = true;
  bool addEmptyFile = true;
  int largeModeCount = -1;
  bool isGetFolderSize = false;
  long long maxFileSize = 0;
  bool useSignature = false;
  std::wstring resource, defaultPath;
};

class CVelotrayManager {
 public:
  // The process-wide manager, made on first use from the configuration's
  // data folder.
  static boost::shared_ptr<CVelotrayManager> GetInstance();
  // Service stop: empties the process-wide pointer, wakes every waiter and
  // asks every tray program with a known port to end (TerminateTray).
  static void ReleaseInstance();

  // The port texts of the local HTTP server, which a launch passes to the
  // tray program so that it can post its port report. The server sets them
  // when it starts; until then the defaults "5033" and "5543" stand.
  static void SetLocalServerPorts(const std::string& httpPort, const std::string& httpsPort);
  // The HTTP and HTTPS port texts last set (the dispatch registration
  // names the one pages reach).
  static std::pair<std::string, std::string> GetLocalServerPorts();

  CVelotrayManager();
  CVelotrayManager(const CVelotrayManager&) = delete;
  CVelotrayManager& operator=(const CVelotrayManager&) = delete;

  // --- Tray port table. ---
  // Stores a reported port: text that is not a decimal number stores 0; a
  // port whose listener is not the user's tray program changes nothing (a
  // line in the error log says so).
  void SetTrayPort(const std::wstring& userName, const std::wstring& portText);
  // The same for a port number (0 is stored as it is).
  void SetTrayPortNumber(const std::wstring& userName, int port);
  void RemoveTrayPort(const std::wstring& userName);
  std::map<std::wstring, int> GetTrayPorts();
  // The user's port. With cachedOnly, or when a port is known, the table's
  // answer; otherwise a running tray's port file is read (a tray whose file
  // names no port is ended), a tray is started when none runs, and the call
  // waits for its report. 0 when no port could be had.
  int GetTrayPort(bool cachedOnly, const std::wstring& userName);
  // Makes sure the user's tray program runs and, when it can be learned,
  // that its port is known. Never ends a running tray.
  void EnsureTrayRunning(const std::wstring& userName);
  // The port in the user's port file in the port folder (PortFolder); 0
  // when it is missing, empty or not exactly a decimal number, when
  // anything but a regular file stands in its place, or for a name
  // IsPortFileUserName refuses.
  int ReadTrayPortFile(const std::wstring& userName);
  // The same for a given port folder: the one reader of port files, which
  // the firewall registration uses too.
  static int ReadTrayPortFileIn(const std::string& portFolder, const std::wstring& userName);
  // The port file of a user in the port folder (UTF-8): the folder joined
  // with the user name, or with kTrayPortFileName for an empty name. Empty
  // without a folder or for a name IsPortFileUserName refuses.
  static std::string PortFilePathIn(const std::string& portFolder, const std::wstring& userName);
  // False for a user name that cannot name a port file: one that is not one
  // plain file name ("..", "a/b"), or that names a file or folder the service
  // keeps in its folders ("velotray", "host.conf", "trayport", ...), which
  // the port file would otherwise take over. Such a user gets no tray.
  static bool IsPortFileUserName(const std::wstring& userName);
  // The program folder of this installation ("Program Files" of the root
  // joined with kProgramFolderName) and the port folder in it; empty when
  // the root is not an absolute path. Read from VELOTRA_ROOT at each call.
  static std::string ProgramFolder();
  static std::string PortFolder();
  // The tray program's path in a program folder; empty without one or for a
  // relative one.
  static std::wstring ProgramPathIn(const std::string& programFolder);
  // The tray's state folder and its log folder for an account's home
  // folder (what a tray started by the service uses); empty for a home
  // that is not an absolute path.
  static std::string TrayStateFolderIn(const std::string& home);
  static std::string TrayLogFolderIn(const std::string& home);
  // The log folder of the tray of that account: in the state folder of its
  // home, root's too (the tray gets none of the service's XDG folders).
  static std::string TrayLogFolderOf(const velo::platform::UserAccount& account);
  // The variables of the service's environment a tray keeps besides those
  // built for its account (platform UserEnvironment): the tray's script
  // (VELOTRAY_SCRIPT, how tests and headless machines drive the stand-in),
  // the time zone and the proxy settings its downloads go through.
  static std::vector<std::string> TrayEnvironmentNames();
  // Waits until the user's port is known, at most the configured
  // "trayStartWaitMs"; returns at once while the manager is being released.
  // True when the port is known.
  bool WaitTrayStarted(const std::wstring& userName);
  // Wakes every WaitTrayStarted; the port report calls it after storing.
  void NotifyTrayStarted();
  // True when the listener on 127.0.0.1 at the port belongs to a tray
  // program of this installation running as the user (TrayIdentity.h; the
  // active user for an empty name). Needs no manager: the tray link asks it before every
  // connection.
  static bool IsTrayListener(const std::wstring& userName, int port);
  // True when this process's connection from 127.0.0.1:`localPort` to the
  // user's tray port was accepted by that tray: the kernel says the accepted
  // end was made by the user and a tray program of the user holds it. A
  // listener checked before connecting may have been replaced in between
  // (another account binding the port the moment the tray let it go), so the
  // link asks this of the socket it connected before it sends a request.
  static bool IsTrayConnection(const std::wstring& userName, int port, int localPort);

  // --- The tray program's processes (VelotrayManagerLaunch.cpp). ---
  // True when a tray program of this installation runs as the user (the
  // active user for an empty name).
  bool IsExistProcess(const std::wstring& userName);
  // Ends the user's first running tray program: SIGTERM, at most
  // kTerminateTrayWaitMs, then SIGKILL. True when it was asked to end.
  bool TerminateTrayProcess(const std::wstring& userName);
  // Starts the tray program as the user (the active user for an empty name)
  // with the eight launch arguments; true when it was started and is then
  // found running. programFolder and logFolder are passed as arguments 1
  // and 2 (the service passes the port folder, where the tray writes its
  // port file, and the log folder in the account's own state folder).
  // Nothing starts for an empty or relative program path ("VelotrayPath
  // empty") or a user IsPortFileUserName refuses. Each launch makes the port
  // folder (PreparePortFolder) and the missing port files in it
  // ("trayport", and the user's own) as new files of the tray's account,
  // mode 0600; files that exist stay as they are. The tray's environment is
  // built for its account (TrayEnvironmentNames). A launch that fails the
  // way the last failed one did writes no line: a tray that cannot start is
  // tried every second, and its reason is logged once (CTrayLaunchLog).
  bool ExecuteVelotray(bool showTrayIcon, const std::string& programFolder,
                       const std::string& logFolder, const std::string& httpPort,
                       const std::string& httpsPort, const std::wstring& launchId,
                       const std::wstring& userName);

  // --- Waiting page requests (VelotrayManagerWaiting.cpp). ---
  // A page request parked under an account and a key (the page's "uuid",
  // or the "_id" of a result the tray posts) until ReplyWaitingRequest
  // answers it. The account is the one the page's connection belongs to
  // (the one whose tray was asked): one account's request never replaces
  // another's, nor takes its answer. A later entry under the same account
  // and key replaces the earlier one, which is answered as failed; so are
  // entries still waiting when they are removed or the manager is
  // released. Every parked request gets exactly one reply.
  void AddWaitingHttpRequest(const std::wstring& account, const std::wstring& key,
                             boost::shared_ptr<CTrayParkedRequest> request);
  void AddWaitingSessionRequest(const std::wstring& account, const std::wstring& key, const std::string& action,
                                boost::shared_ptr<CTrayPageSession> session);
  // True when an HTTP request waits under the account and key (sessions
  // are not asked).
  bool ExistWaitingRequest(const std::wstring& account, const std::wstring& key);
  // In one step: when an HTTP request waits under the account and key,
  // puts `request` in its place (the earlier one is answered as failed) and
  // returns true; otherwise changes nothing and returns false. A later
  // request of a page takes over the wait of an earlier one that is still
  // being worked on.
  bool TakeOverWaitingHttpRequest(const std::wstring& account, const std::wstring& key,
                                  boost::shared_ptr<CTrayParkedRequest> request);
  void RemoveWaitingRequest(const std::wstring& account, const std::wstring& key);
  // Forgets the HTTP request waiting under the account and key when it is
  // `request`, without answering it (its page server has its answer
  // already or answers it itself); a request that replaced it stays.
  void ForgetWaitingHttpRequest(const std::wstring& account, const std::wstring& key,
                                const boost::shared_ptr<CTrayParkedRequest>& request);
  // Answers the HTTP request waiting under the account and key (status
  // 200, the value as body), else the waiting session ({"uuid","action",
  // "result":{"success":true,"value":value}}), and forgets it. False when
  // nothing waits, the entry is empty (it stays) or the request was
  // already answered.
  bool ReplyWaitingRequest(const std::wstring& account, const std::wstring& key, const std::string& value);
  // A dialog's result that the tray program of `trayUserName` posted to
  // "/response" under the request's id: that account's entry of the
  // waiting table (ReplyWaitingRequest), else the request waiting under the
  // id on that user's tray session (a page's WebSocket dialog), answered as
  // the tray's answer on the session would be. False when nothing waits.
  bool ReplyTrayResult(const std::wstring& trayUserName, const std::wstring& key, const std::string& value);
  // The resume question of the transfer was asked of the tray of
  // `trayAccount` (OpenAskResumeDialog) and is not answered yet: true, and
  // the question is taken (its answer is this one). False for an answer
  // from any other account's tray.
  bool TakeResumeQuestion(const std::wstring& trayAccount, const std::string& transferId);

  // --- Page dialogs and page-facing requests (VelotrayManagerPage.cpp). ---
  // The dialog and page-waiting forms hand the request to the user's tray
  // session and return at once: true when it was written. The tray's answer
  // reaches the parked request or the page session later. On false nothing
  // was answered: the page server answers its page itself.
  bool OpenFileDialog(const std::wstring& userName, boost::shared_ptr<CTrayParkedRequest> connection,
                      const std::wstring& uuid, const TrayFileDialogRequest& dialog);
  bool OpenFileDialogWithSession(const std::wstring& userName, boost::shared_ptr<CTrayPageSession> session,
                                 const std::wstring& uuid, const std::string& pageAction,
                                 const TrayFileDialogRequest& dialog);
  bool DirectoryDialog(const std::wstring& userName, boost::shared_ptr<CTrayParkedRequest> connection,
                       const std::wstring& uuid, const TrayDirectoryDialogRequest& dialog);
  bool DirectoryDialogWithSession(const std::wstring& userName, boost::shared_ptr<CTrayPageSession> session,
                                  const std::wstring& uuid, const std::string& pageAction,
                                  const TrayDirectoryDialogRequest& dialog);
  bool DownloadPathDialog(const std::wstring& userName, boost::shared_ptr<CTrayParkedRequest> connection,
                          const std::wstring& uuid, const std::wstring& resource,
                          const std::wstring& defaultPath);
  bool DownloadPathDialogWithSession(const std::wstring& userName,
                                     boost::shared_ptr<CTrayPageSession> session, const std::wstring& uuid,
                                     const std::string& pageAction, const std::wstring& resource,
                                     const std::wstring& defaultPath);

  bool ShowDropZone(const std::wstring& userName, boost::shared_ptr<CTrayParkedRequest> connection,
                    const std::wstring& requestId, const TrayDropZoneRequest& dropZone);
  bool ShowDropZoneWithSession(const std::wstring& userName, boost::shared_ptr<CTrayPageSession> session,
                               const std::wstring& requestId, const std::string& action,
                               const TrayDropZoneRequest& dropZone);
  // Tells the tray to hide the drop zone; the page session waiting under
  // the id is answered as failed whether or not the notice was written.
  bool HideDropZone(const std::wstring& userName, const std::wstring& requestId);
  // True when the tray answers exactly "true".
  bool ExistDropZone(const std::wstring& userName, const std::wstring& requestId);
  bool ExistDropZoneWithSession(const std::wstring& userName, const std::wstring& requestId,
                                boost::shared_ptr<CTrayPageSession> session);
  // The path goes to the user's tray as it is: the service never opens it.
  bool AddLocalFiles(const std::wstring& userName, boost::shared_ptr<CTrayParkedRequest> connection,
                     const std::wstring& requestId, const std::wstring& filePath, bool useSignature);
  bool AddLocalFilesWithSession(const std::wstring& userName, boost::shared_ptr<CTrayPageSession> session,
                                const std::wstring& requestId, const std::string& action,
                                const std::wstring& filePath, bool useSignature);
  // The tray's answer, unparsed; empty when it could not be had.
  std::wstring GetDownloadPath(const std::wstring& userName);
  bool GetDownloadPathWithSession(const std::wstring& userName, boost::shared_ptr<CTrayPageSession> session,
                                  const std::wstring& requestId, const std::string& action);
  // Asks the tray the resume question under a new id; the answer goes to
  // the registered resume receiver. True when the request was written.
  bool OpenAskResumeDialog(const std::wstring& userName, const std::string& transferId,
                           const std::wstring& filePath, const std::wstring& autoFileName,
                           long long fileSize, bool isResumeDownload, const std::wstring& language,
                           const std::wstring& resource);
  // The user's temporary folder as the user's tray reports it, kept per
  // user once known; empty when it could not be had.
  std::wstring GetTempDirectoryPath(const std::wstring& userName);
  // True when the tray answers exactly "true".
  bool OpenFolder(const std::wstring& userName, const std::wstring& folderPath);

  // --- Service queries and notices (VelotrayManagerService.cpp). ---
  // Each is a one-shot exchange under the request lock, bounded like every
  // exchange ("trayExchangeTimeoutMs"); a tray that could not be reached or
  // gave no usable answer gives false, an empty text or list, or 0.
  // Asks the user's tray program to end: {"action":"terminate"} on a
  // one-shot exchange to the port the tray link knows for the user (else
  // `port`), never launching or connecting anything. Nothing is sent for
  // port 0. True when the tray answered exactly "true".
  bool TerminateTray(const std::wstring& userName, int port);
  // The tray's version; when it gives none, `error` is "info parsing
  // failed" (untouched when no tray could be had).
  std::wstring GetTrayVersion(const std::wstring& userName, std::wstring& error);
  // How a path on a network drive resolves; false (outputs untouched) when
  // the answer is no JSON object.
  bool GetNetworkDriveInfo(const std::wstring& userName, const std::wstring& filePath,
                           std::wstring& networkPath, std::wstring& connectionName,
                           std::wstring& remainingPath);
  // The proxy URLs the user's settings give for the URL.
  std::vector<std::wstring> GetProxyUrlList(const std::wstring& userName, const std::wstring& url);
  bool ShowNumberFrame(const std::wstring& userName, const std::wstring& url, const std::wstring& uniqueCode,
                       bool show);
  bool ShowRegistered(const std::wstring& userName, const std::wstring& url);
  bool ShowDisconnectServer(const std::wstring& userName);
  // Whether the file exists in the user's session. The user id and password
  // go to the tray only; they are never logged. When it exists the free
  // space is set, otherwise the tray's error message.
  bool ExistFileWithDiskSpace(const std::wstring& userName, const std::wstring& filePath, bool isOrigin,
                              unsigned long long& freeDiskSpace, std::wstring& errorMessage,
                              const std::wstring& userId, const std::wstring& password);
  bool ExistFile(const std::wstring& userName, const std::wstring& filePath, const std::wstring& userId,
                 const std::wstring& password);
  bool ExistFileWithOrigin(const std::wstring& userName, const std::wstring& filePath, bool isOrigin,
                           const std::wstring& userId, const std::wstring& password);
  bool IsSameFile(const std::wstring& userName, const std::wstring& filePath, long long fileSize,
                  const std::wstring& userId, const std::wstring& password);
  int GetFileCount(const std::wstring& userName, const std::wstring& folderPath);

  // --- Remote file operations (VelotrayManagerFiles.cpp). ---
  // File names and paths go to the user's tray as they came; the service
  // never acts on them itself.
  bool CheckImageFile(const std::wstring& userName, const std::wstring& filePath);
  // The image the tray reads for the id, relayed to the parked request as
  // its file reply; the file failure reply when the exchange failed;
  // nothing when no tray could be had (false).
  bool SendImage(const std::wstring& userName, boost::shared_ptr<CTrayParkedRequest> connection,
                 const std::string& imageId, const std::string& contentType);
  bool SendPreview(const std::wstring& userName, boost::shared_ptr<CTrayParkedRequest> connection,
                   const std::string& imageId, const std::string& contentType);
  // The search request goes on the user's session under the request id; its
  // results come back there. `reply` is emptied.
  bool FileSearchV1(const std::wstring& userName, const std::wstring& requestId, const std::wstring& resultUrl,
                    const std::wstring& pattern, const std::wstring& path, bool caseInsensitive,
                    bool onlyFolder, const std::wstring& userId, const std::wstring& password,
                    std::wstring& reply);
  bool FileSearchV2(const std::wstring& userName, const std::wstring& requestId, const std::wstring& resultUrl,
                    const std::wstring& pattern, const std::wstring& path, bool caseInsensitive,
                    const std::wstring& userId, const std::wstring& password, std::wstring& reply);
  // The tray's answer as text: kTrayNotConnectedText when no tray could be
  // had, empty when the exchange failed.
  std::wstring CreateFolder(const std::wstring& userName, const std::wstring& param);
  std::wstring CopyFiles(const std::wstring& userName, const std::wstring& param);
  std::wstring CutFiles(const std::wstring& userName, const std::wstring& param);
  std::wstring RenameFile(const std::wstring& userName, const std::wstring& src, const std::wstring& rename);
  std::wstring RemoveFiles(const std::wstring& userName, const std::wstring& param);
  std::wstring GetDiskCapacity(const std::wstring& userName, const std::wstring& path);

  // --- Monitor and transfer notices (VelotrayManagerNotices.cpp). ---
  // No request lock: each exchange has its own connection.
  std::wstring InsertDirectoryMonitor(const std::wstring& userName, const std::wstring& monitorId,
                                      const std::wstring& monitoringPath, bool isSendFileInfo);
  std::wstring RemoveDirectoryMonitor(const std::wstring& userName, const std::wstring& monitorId);
  std::wstring RemoveAllDirectoryMonitor(const std::wstring& userName);
  bool InsertLastFolderMonitor(const std::wstring& userName, const std::string& transferId);
  bool RemoveRealTimeSchedule(const std::wstring& userName, const std::string& scheduleId);
  // The page state of a transfer the tray carries: state (6 when the answer
  // names none) and text; false (outputs untouched) when the answer is no
  // JSON object.
  bool SendUploadState(const std::wstring& userName, const std::string& transferId, int& state,
                       std::string& stateText);
  bool SendDownloadState(const std::wstring& userName, const std::string& transferId, int& state,
                         std::string& stateText);
  // Hands the job to the tray: true when it answered "true". Once that
  // answer is read, a broken close does not matter: the tray has the job.
  // logLevel: the job's "logLevel" bits (CPropertyDataBase::GetLogLevel),
  // which the tray's job logs follow (the tray cannot read property.conf).
  bool SendTransferStart(const std::wstring& userName, int transferType, const std::string& transferId,
                         const std::wstring& param, const std::string& origin, const std::string& referer,
                         bool retryTransfer, int retryTransferCount, bool execute, uint64_t logLevel = 0);
  bool SendTransferCancel(int transferType, bool terminateByCommand, bool stopRetryTransfer,
                          const std::wstring& userName, const std::string& transferId);
  bool SendTransferPause(int transferType, const std::wstring& userName, const std::string& transferId);
  // Tells every tray with a known port; waits for nothing.
  void SendTransferAllCancel(int transferType);
  // A later batch of a tray-run upload; `fileInfo` is the page's UTF-8
  // text, sent as it is.
  bool AddMakeFilesInfo(const std::wstring& userName, const std::string& transferId, const std::string& fileInfo);
  bool AddDownloadFiles(const std::wstring& userName, const std::string& transferId,
                        const std::wstring& param);
  bool SendVerifyKey(const std::wstring& userName, const std::string& verifyKey);

  // The tray program's path: the program folder joined with
  // kVelotrayProgramName (ProgramPathIn; empty without an absolute root).
  // Fixed at construction; read directly by the firewall registration.
  const std::wstring velotrayPath;

 private:
  // Starts the user's tray with the configured arguments and a new launch
  // identifier, then waits for its port; nothing once stopping.
  void LaunchAndWait(const std::wstring& userName);
  // The account a launch for the user runs as: the named user, or for no
  // name the active user (the owner of the active graphical session, else
  // the configured user); empty when there is none.
  static std::string LaunchAccountName(const std::wstring& userName);
  // The port of the user's running tray program: the one in its port file,
  // else the one its process listens on at 127.0.0.1 (a tray started before
  // this service, whose report went to the service that started it, or
  // whose port file is not written yet), each taken only when it is the
  // user's tray's listener; 0 when neither is.
  int RunningTrayPort(const std::wstring& userName);
  // The port of the tray of no name (the active, else the configured
  // user's), whatever name it was started for: one of the table whose
  // listener is that tray, else the one in that account's port file; 0
  // when none.
  int AnyKnownTrayPort();
  // The account no name stands for when a tray of it runs; empty
  // otherwise.
  std::wstring RunningTrayAccount();
  // The port when 0 or when its listener is the user's tray program; 0 (and
  // a line in the error log naming `source`) otherwise.
  int CheckedPort(const std::wstring& userName, int port, const wchar_t* source);
  // The first running tray process of this installation for the user; 0
  // when none. With logFound it writes the look-up line of a found tray,
  // else the line of a process list that could not be read.
  pid_t FindTrayProcess(const std::wstring& userName, bool logFound);
  // Makes the port folder and the user's port file in it for the tray's
  // account when it is missing (platform PreparePortFolder and
  // CreatePortFile); a failure other than an existing entry is logged.
  static void MakePortFile(const std::wstring& userName, const velo::platform::UserAccount& owner,
                           CTrayLaunchLog& log);

  // Makes sure the user's tray runs and returns its port (0: none).
  int ReachTray(const std::wstring& userName);
  // Under the request lock: ReachTray, then `send` when there is a port.
  bool HandOver(const std::wstring& userName, const std::function<bool()>& send);
  // A one-shot exchange of a UTF-8 request after ReachTray; `reached` is
  // false when no tray could be had (nothing sent, answer empty).
  std::string AskTray(const std::wstring& userName, const std::string& request, bool* reached = nullptr);
  // ReachTray, then the exchange; the answer as wide text, or
  // kTrayNotConnectedText without tray.
  std::wstring AskTrayForText(const std::wstring& userName, const std::string& request);
  // The searches' one request form; "onlyFolder" only when given.
  bool StartSearch(const wchar_t* action, const std::wstring& userName, const std::wstring& requestId,
                   const std::wstring& resultUrl, const std::wstring& pattern, const std::wstring& path,
                   bool caseInsensitive, const bool* onlyFolder, const std::wstring& userId,
                   const std::wstring& password, std::wstring& reply);
  bool SendImageOrPreview(const char* action, const std::wstring& userName,
                          boost::shared_ptr<CTrayParkedRequest> connection, const std::string& imageId,
                          const std::string& contentType);
  bool SendTransferState(const char* action, bool ensure, const std::wstring& userName,
                         const std::string& transferId, int& state, std::string& stateText);
  // Fails everything still waiting (release).
  void FailWaitingRequests();

  // The locks of one account's tray. Nothing is serialised across
  // accounts: one account's slow or silent tray, or its launch that waits
  // for a port report, holds up no other account.
  struct AccountLocks {
    // Held for the whole call by the dialogs and most tray requests, so
    // they run one at a time; taken before `launch`.
    boost::timed_mutex request;
    // The look-up-or-launch paths.
    boost::mutex launch;
    // A whole ExecuteVelotray.
    boost::mutex execution;
    // The lines of the last launch that failed (CTrayLaunchLog); guarded
    // by `execution`.
    CTrayLaunchLog::Lines lastFailedLaunch;
  };
  // The locks of the account the user name stands for (TrayAccountFor),
  // made on first use and kept (one entry per account).
  std::shared_ptr<AccountLocks> LocksOf(const std::wstring& userName);
  std::mutex accountLocksMutex;
  std::map<std::wstring, std::shared_ptr<AccountLocks>> accountLocks;  // guarded by accountLocksMutex

  struct WaitingSession {
    std::string action;
    boost::shared_ptr<CTrayPageSession> session;
  };
  // Neither lock is held while a reply is written, nor while another lock
  // is taken.
  // (account, key)
  using WaitingKey = std::pair<std::wstring, std::wstring>;
  std::mutex waitingMutex;
  std::map<WaitingKey, boost::shared_ptr<CTrayParkedRequest>> waitingHttp;  // guarded by waitingMutex
  std::map<WaitingKey, WaitingSession> waitingSessions;                       // guarded by waitingMutex
  // transferId -> the account whose tray was asked; guarded by waitingMutex.
  std::map<std::string, std::wstring> resumeQuestions;

  std::mutex tempPathMutex;
  std::map<std::wstring, std::wstring> tempDirectoryPaths;  // by user; guarded by tempPathMutex

  // Waits, at most kTrayReadyWaitMs, until the new tray `pid` listens on
  // 127.0.0.1 or has ended; a stop ends the wait.
  void WaitTrayReady(pid_t pid);

  boost::mutex trayStartedMutex;
  boost::condition_variable trayStarted;
  std::atomic<bool> stopping{false};  // written under trayStartedMutex

  boost::shared_mutex portMutex;
  std::map<std::wstring, int> trayPorts;  // by user name; guarded by portMutex
};
