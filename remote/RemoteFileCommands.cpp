/*
 * Answers questions about folders and passes file operations on to the user's tray. For folder
 * checks the service first looks at the path itself, collecting flags, free space and a possible
 * message in a LocalPathLook, while file-system failures travel as exceptions to the caller. The
 * tray's view is then combined with that look into one reply. Copy, cut, remove, rename, count and
 * capacity requests go straight to the tray under the command's user name. A search is different:
 * once a tray has taken it, no result is sent from here.
 */
#include "remote/RemoteFileCommands.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "common/VeloLog.h"
#include "platform/BlockVolumes.h"
#include "remote/RemoteMonitoringCommand.h"
#include "service/VelosvcConfig.h"
#include "tray/VelotrayManager.h"

namespace fs = std::filesystem;

namespace {

// What a search answers when no tray took it: nothing found, finished.
constexpr wchar_t kEmptySearchResult[] =
    L"{\"totalSize\":0,\"freeSize\":0,\"totalFileSize\":0,\"totalFileCount\":0,\"finished\":true,"
    L"\"cancel\":false,\"fileList\":[]}";

std::wstring WideMember(const RemoteCommandArgs& args, const wchar_t* name) {
  return WJsonValueToWString(WJsonMember(args.param, name), L"");
}
bool FlagMember(const RemoteCommandArgs& args, const wchar_t* name) {
  return WJsonValueToBool(WJsonMember(args.param, name), false);
}

void LogError(const std::wstring& text) {
  CVeloLog log;
  log.Write(CVeloLog::kError, CVeloLog::kLine, text + L"\r\n");
}

// The path as the file-system calls take it. A NUL inside would cut the
// path short at the system call, so such a path is refused as invalid.
fs::path LocalPath(const std::wstring& path) {
  // Throwing the same exception type as the file-system calls lets callers handle a bad path and a
  // failed call in one catch. ExistDirErrorMessage later maps this code to
  // ERROR_EXISTSDIR_INVALID_PATH.
  const std::string utf8 = WideToUtf8(path);
  if (utf8.find('\0') != std::string::npos)
    throw fs::filesystem_error("invalid path", std::make_error_code(std::errc::invalid_argument));
  return fs::path(utf8);
}

// Turns the error code into an exception, so a volume that cannot be measured ends the look like
// any other file-system failure instead of passing for 0 bytes free.
uint64_t FreeBytesOf(const fs::path& path) {
  std::error_code error;
  const uint64_t free = velo::platform::VolumeFreeBytes(path.string(), error);
  if (error) throw fs::filesystem_error("free space", path, error);
  return free;
}

void TestFolder(const fs::path& folder, LocalPathLook& look) {
  const std::wstring wide = Utf8ToWide(folder.string());
  look.readable = IsFileReadable(wide);
  look.writable = IsFolderWritable(wide);
  // Space is measured only for a folder that passed both tests; otherwise the field keeps the
  // value it had.
  if (look.readable && look.writable) look.freeDiskSpace = FreeBytesOf(folder);
}

void LookAtDestination(const std::wstring& wide, LocalPathLook& look) {
  const fs::path path = LocalPath(wide);
  // This overload throws when the path cannot be examined, for instance for lack of search
  // permission on a parent. False therefore means the path is really absent, a case the code below
  // treats differently.
  look.exists = fs::exists(path);
  if (look.exists) {
    if (fs::is_directory(path))
      TestFolder(path, look);
    else
      look.errorMessage = L"ERROR_EXISTSDIR_INVALID_PATH";
    return;
  }
  // A folder still to be made: the tests go to its first existing ancestor.
  for (fs::path folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    // For /data/new/sub with just /data present, the loop tries /data/new, then /data, and tests
    // the latter. look.exists stays false all the while: the flags and the space describe the
    // ancestor, not the requested folder.
    if (fs::exists(folder)) {
      TestFolder(folder, look);
      return;
    }
    // The root is its own parent, so without this stop the loop would not end there. A relative
    // path ends through the empty parent in the loop condition.
    if (folder == folder.parent_path()) return;
  }
}

std::wstring ExistDirAnswer(bool existPath, uint64_t freeDiskSpace, const std::wstring& errorMessage,
                            bool changeRelayTransfer) {
  // Success carries the free space; refusal carries the message and the relay hint instead, so a
  // receiver has to read value first.
  WJsonDocument answer;
  answer.SetObject();
  auto& allocator = answer.GetAllocator();
  answer.AddMember(L"value", existPath, allocator);
  if (existPath) {
    answer.AddMember(L"freeDiskSpace", static_cast<int64_t>(freeDiskSpace), allocator);
  } else {
    answer.AddMember(L"errorMessage", WJsonValue(errorMessage.c_str(), allocator), allocator);
    answer.AddMember(L"changeRelayTransfer", changeRelayTransfer, allocator);
  }
  return WJsonToText(answer);
}

template <class Handler>
void Put(const wchar_t* action, Handler handler) {
  CExecuteCommandThread::RegisterAction(action, handler);
}

}  // namespace

bool IsSameLocalPath(const std::wstring& configured, const std::wstring& path) {
  try {
    // Compares the paths element by element without touching the disk. A doubled separator makes
    // no difference, but /data/a and /data/a/ are unequal, and links or ".." are not resolved. A
    // path that LocalPath refuses matches nothing.
    return LocalPath(configured).compare(LocalPath(path)) == 0;
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

void LookAtOriginPath(const std::wstring& wide, LocalPathLook& look) {
  const fs::path path = LocalPath(wide);
  look.exists = fs::exists(path);
  if (!look.exists) return;
  // A source just has to be readable; whether it can be written is not tested, so look.writable
  // keeps its initial value.
  if (!IsFileReadable(wide)) {
    look.readable = false;
    return;
  }
  // A source may be a single file, in which case the space is that of the folder holding it.
  look.freeDiskSpace = FreeBytesOf(fs::is_directory(path) ? path : path.parent_path());
}

// Read permission is judged before write permission, so a folder lacking both is reported as
// unreadable. With both flags set, what remains is a path that was not found.
std::wstring LocalRefusalMessage(const LocalPathLook& look) {
  return !look.readable   ? L"ERROR_EXISTSDIR_READ_PERMISSION"
         : !look.writable ? L"ERROR_EXISTSDIR_WRITE_PERMISSION"
                          : L"ERROR_EXISTSDIR_NOT_EXISTS";
}

// Two codes have a message of their own. The rest share one, so the number is logged before it is
// lost: code 22 leaves "ExistDir : error code (22)" in the log.
std::wstring ExistDirErrorMessage(const std::wstring& name, int errorCode) {
  if (errorCode == EACCES) return L"ERROR_EXISTSDIR_PERMISSION_DENIED";
  if (errorCode == EPERM) return L"ERROR_EXISTSDIR_OPERATION_NOT_PERMITTED";
  LogError(name + L" : error code (" + std::to_wstring(errorCode) + L")");
  return L"ERROR_EXISTSDIR_INVALID_PATH";
}

void CRemoteFileCommands::ExistDir(CExecuteCommandThread& command, const RemoteCommandArgs& args, bool origin) {
  const std::wstring path = WideMember(args, L"path");
  const bool directTransfer = FlagMember(args, L"directTransfer");
  bool existPath = false;
  unsigned long long freeDiskSpace = 0;
  std::wstring errorMessage;
  bool changeRelayTransfer = false;
  const auto settings = CVelosvcConfig::GetInstance()->Settings();
  // An empty path keeps the initial values: not found, no space and no message.
  if (path.empty()) {
    // Nothing to look at.
  } else if (settings->fix_path && !IsSameLocalPath(origin ? settings->orig_path : settings->dest_path, path)) {
    // Transfers are bound to the configured folder: the tray is not asked.
    errorMessage = L"ERROR_EXISTSDIR_PERMISSION_DENIED";
  } else {
    LocalPathLook look;
    std::error_code failure;
    try {
      if (origin)
        LookAtOriginPath(path, look);
      else
        LookAtDestination(path, look);
    } catch (const fs::filesystem_error& e) {
      failure = e.code();
    }
    // Handed to the tray call by reference, so a message from the service's look is already in
    // place when the tray adds its own view.
    errorMessage = look.errorMessage;
    freeDiskSpace = 0;
    // The tray is asked even when the service's look went well, unlike in the connect check. The
    // space in the reply comes from this call, not from look.freeDiskSpace.
    const bool trayFound = CVelotrayManager::GetInstance()->ExistFileWithDiskSpace(
        command.UserName(), path, origin, freeDiskSpace, errorMessage, WideMember(args, L"nId"),
        WideMember(args, L"nPass"));
    if (!failure) {
      // Without a file-system failure the tray's word decides, even if the service saw the path as
      // missing or unreadable.
      existPath = trayFound;
      if (!existPath && errorMessage.empty()) errorMessage = LocalRefusalMessage(look);
    } else {
      // The user reaches a folder the service cannot: a direct transfer
      // from here is impossible and has to go through the relay.
      if (!directTransfer)
        existPath = trayFound;
      else if (!origin && trayFound)
        changeRelayTransfer = true;
      // Also reached when the relay hint was set, as existPath is still false then. For a direct
      // transfer to a destination that the service fails on with EACCES but the tray finds, the
      // reply is value false, ERROR_EXISTSDIR_PERMISSION_DENIED unless a message was already
      // there, and changeRelayTransfer true.
      if (!existPath && errorMessage.empty()) errorMessage = ExistDirErrorMessage(L"ExistDir", failure.value());
    }
  }
  // A command without a platform version gets a bare bool, so the message, the space and the relay
  // hint are dropped for it.
  if (args.platformVersion.empty())
    command.SendResultBool(existPath);
  else
    command.SendResult(ExistDirAnswer(existPath, freeDiskSpace, errorMessage, changeRelayTransfer));
}

void CRemoteFileCommands::FileCount(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  const int count = CVelotrayManager::GetInstance()->GetFileCount(command.UserName(), WideMember(args, L"path"));
  command.SendResult(std::to_wstring(count));
}

void CRemoteFileCommands::FileSearch(CExecuteCommandThread& command, const RemoteCommandArgs& args, bool v1) {
  const std::wstring pattern = WideMember(args, L"pattern");
  const std::wstring path = WideMember(args, L"path");
  const bool caseInsensitive = FlagMember(args, L"caseInsensitive");
  const std::wstring resultUrl = WideMember(args, L"resultUrl");
  const std::wstring userId = WideMember(args, L"nId");
  const std::wstring password = WideMember(args, L"nPass");
  // The results are the command's: they go back under its own uuid.
  const std::wstring uuid = Utf8ToWide(command.Uuid());
  const auto tray = CVelotrayManager::GetInstance();
  std::wstring reply;
  // The V1 call takes one parameter more, onlyFolder; for V2 that flag is not even read from the
  // command.
  const bool started =
      v1 ? tray->FileSearchV1(command.UserName(), uuid, resultUrl, pattern, path, caseInsensitive,
                              FlagMember(args, L"onlyFolder"), userId, password, reply)
         : tray->FileSearchV2(command.UserName(), uuid, resultUrl, pattern, path, caseInsensitive, userId,
                              password, reply);
  if (started) {
    // Both marks are set before returning because the search is still going on: the command has no
    // result at this point, and sending one here would answer it too early.
    args.keepOpen = false;
    command.SetHandedToTray();
    return;
  }
  // Logged as an error because the reply looks just like a search that ended without a match; the
  // log is where the two can be told apart.
  LogError(kEmptySearchResult);
  command.SendResult(kEmptySearchResult);
}

void CRemoteFileCommands::CreateFolder(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  const std::string path = WJsonValueToString(WJsonMember(args.param, L"path"), "");
  std::error_code error;
  std::wstring result;
  // The NUL test stands before the disk is asked, as the system call would see a shortened path.
  // The error-code overload does not throw: a failed look counts as not existing, and the request
  // moves on to the tray.
  if (!path.empty() && path.find('\0') == std::string::npos && fs::exists(fs::path(path), error)) {
    WJsonDocument answer;
    answer.SetObject();
    auto& allocator = answer.GetAllocator();
    answer.AddMember(L"value", true, allocator);
    answer.AddMember(L"path", WJsonValue(Utf8ToWide(path).c_str(), allocator), allocator);
    result = WJsonToText(answer);
  } else {
    // The tray receives the parameter text as it came, including when the path is empty or was
    // refused above.
    result = CVelotrayManager::GetInstance()->CreateFolder(command.UserName(), args.paramText);
  }
  command.SendTrayAnswer(result);
}

void CRemoteFileCommands::CopyFiles(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  // Nothing is parsed or checked here; the tray gets the whole parameter text. The cut and remove
  // handlers work the same way.
  command.SendTrayAnswer(CVelotrayManager::GetInstance()->CopyFiles(command.UserName(), args.paramText));
}

void CRemoteFileCommands::CutFiles(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  command.SendTrayAnswer(CVelotrayManager::GetInstance()->CutFiles(command.UserName(), args.paramText));
}

void CRemoteFileCommands::RemoveFiles(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  command.SendTrayAnswer(CVelotrayManager::GetInstance()->RemoveFiles(command.UserName(), args.paramText));
}

void CRemoteFileCommands::RenameFile(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  // Here the two names are taken out and passed singly, so a missing one reaches the tray as empty
  // text.
  command.SendTrayAnswer(CVelotrayManager::GetInstance()->RenameFile(command.UserName(), WideMember(args, L"src"),
                                                                     WideMember(args, L"rename")));
}

void CRemoteFileCommands::GetDiskCapacity(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  command.SendTrayAnswer(
      CVelotrayManager::GetInstance()->GetDiskCapacity(command.UserName(), WideMember(args, L"path")));
}

void CRemoteFileCommands::GetDefaultPath(CExecuteCommandThread& command, const RemoteCommandArgs& args,
                                         bool start) {
  const auto settings = CVelosvcConfig::GetInstance()->Settings();
  // A reference into settings, which therefore has to stay in scope until the path has been sent.
  const std::wstring& path = start ? settings->orig_path : settings->dest_path;
  // Platforms below this version get the bare path and do not learn whether it is fixed; later
  // ones get an object with both.
  if (!IsVersionAtLeast(args.platformVersion, kDefaultPathObjectVersion)) {
    command.SendResult(path);
    return;
  }
  WJsonDocument answer;
  answer.SetObject();
  auto& allocator = answer.GetAllocator();
  answer.AddMember(L"path", WJsonValue(path.c_str(), allocator), allocator);
  answer.AddMember(L"fix", settings->fix_path, allocator);
  command.SendResult(WJsonToText(answer));
}

void RegisterRemoteFileCommands() {
  using C = CExecuteCommandThread;
  using A = RemoteCommandArgs;
  using F = CRemoteFileCommands;
  // Two names lead to the same source check, existdir and existdirOrigin. Likewise fileSearch and
  // fileSearchV2 both run the V2 search, so V1 has to be asked for by name.
  Put(L"existdir", [](C& c, const A& a) { F::ExistDir(c, a, true); });
  Put(L"existdirOrigin", [](C& c, const A& a) { F::ExistDir(c, a, true); });
  Put(L"existdirDestination", [](C& c, const A& a) { F::ExistDir(c, a, false); });
  Put(L"fileCount", &F::FileCount);
  Put(L"fileSearch", [](C& c, const A& a) { F::FileSearch(c, a, false); });
  Put(L"fileSearchV2", [](C& c, const A& a) { F::FileSearch(c, a, false); });
  Put(L"fileSearchV1", [](C& c, const A& a) { F::FileSearch(c, a, true); });
  Put(L"createFolder", &F::CreateFolder);
  Put(L"copyFiles", &F::CopyFiles);
  Put(L"cutFiles", &F::CutFiles);
  Put(L"removeFiles", &F::RemoveFiles);
  Put(L"renameFile", &F::RenameFile);
  Put(L"getDiskCapacity", &F::GetDiskCapacity);
  Put(L"getDefaultPathOfStart", [](C& c, const A& a) { F::GetDefaultPath(c, a, true); });
  Put(L"getDefaultPathOfTarget", [](C& c, const A& a) { F::GetDefaultPath(c, a, false); });
}
