#pragma once
// The remote commands that look at and change the user's files: the folder
// checks ("existdir", "existdirOrigin", "existdirDestination"), the file
// count, the searches, folder creation, copy, move, rename and removal, the
// disk capacity, and the default source and destination folders.
//
// The service runs under an account that need not see the user's drives or
// share the user's rights, so the user's tray program does the work: each
// handler forwards its request through the tray manager and answers what
// the tray answered. The folder checks also look at the path as the service
// sees it (existence, read and write tests, free space): that decides the
// message of a refusal and whether a transfer must go through the relay.
// File names and paths go to the tray as they came; the service itself
// creates, changes and removes nothing. The user id and password of a check
// or search go only to the tray, never to a log.
//
// Each handler runs on its command's thread and answers at most once
// through the command; a search the tray took sends nothing here (its
// results reach the dispatch server through the tray link, which then
// removes the command). RegisterRemoteFileCommands puts the handlers in the
// command thread's action table at start-up.
#include <cstdint>
#include <string>

#include "remote/ExecuteCommandThread.h"

class CRemoteFileCommands {
 public:
  // origin: "existdir" and "existdirOrigin" check a source folder,
  // "existdirDestination" a destination folder.
  static void ExistDir(CExecuteCommandThread& command, const RemoteCommandArgs& args, bool origin);
  static void FileCount(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  // "fileSearch" and "fileSearchV2"; with v1 "fileSearchV1" (which also
  // passes "onlyFolder").
  static void FileSearch(CExecuteCommandThread& command, const RemoteCommandArgs& args, bool v1);
  static void CreateFolder(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  static void CopyFiles(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  static void CutFiles(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  static void RemoveFiles(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  static void RenameFile(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  static void GetDiskCapacity(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  // "getDefaultPathOfStart" (start) and "getDefaultPathOfTarget": the
  // configured folder, with the "fix_path" flag for platforms that read it.
  static void GetDefaultPath(CExecuteCommandThread& command, const RemoteCommandArgs& args, bool start);
};

// What the service itself sees of a path a folder check asks about. The
// looks raise std::filesystem::filesystem_error for a path they cannot look
// at (a status query, a listing, a volume query that fails).
struct LocalPathLook {
  bool exists = false;
  bool readable = true;
  bool writable = true;  // destinations only
  std::wstring errorMessage;
  uint64_t freeDiskSpace = 0;  // of the path's volume, when it can be used
};

// A source: whether it exists and can be read; then the free bytes of its
// volume, asked of the folder itself or of the folder holding a file.
void LookAtOriginPath(const std::wstring& path, LocalPathLook& look);
// The refusal of a path the tray did not find and explained no further.
std::wstring LocalRefusalMessage(const LocalPathLook& look);
// Whether path names the configured folder: compared element by element
// (root, then each name), case-sensitive.
bool IsSameLocalPath(const std::wstring& configured, const std::wstring& path);

// The refusal text of a folder check for a file-system error code (errno):
// 13 and 1 have texts of their own; any other code is written to the error
// log with the caller's name and reads as an invalid path.
std::wstring ExistDirErrorMessage(const std::wstring& name, int errorCode);

// Puts the handlers above in the action table (again after a release).
void RegisterRemoteFileCommands();
