#pragma once
// The remote commands that change the agent itself: "getTempId", one step
// of pairing this PC with the dispatch server, and "updateAgent", which
// fetches new program files into the configuration folder.
//
// getTempId is reached only while the PC is not registered (the command
// thread's pairing gate). When the command carries the pairing code the
// tray showed, its temporary id is kept, and the dispatch server may address
// the folder checks to that id for the id's lifetime. The code is compared
// in constant time, so an answer's timing tells nothing about how much of a
// guess was right.
//
// updateAgent downloads each listed file with one download job into the
// configuration folder under "<name>.<n>" (n drawn once per command, 0 to
// 999). Only plain file names are taken: a name with a separator, "..", a
// drive or a colon is skipped with a log line, so nothing is written outside
// that folder. The job's end callback answers: complete {"value":true},
// error "update error" and cancel "update cancel" (the files of the job
// removed first). When both "velosvc.exe" and "velotray.exe" arrived,
// velomgr is started from its service's image path (the configuration
// folder's velomgr when that is empty) with "-update" and the two saved
// names as its argument vector, and not waited for. velomgr takes no such
// option and ends with its message for an unknown one, so an update stops
// after the download; the listed "checksum" is kept with its entry and
// checked by nothing, as nothing runs the files.
//
// Both handlers run on their command's thread; updateAgent blocks it until
// the job's thread has ended, and the answer is sent from that thread.
#include <map>
#include <string>

#include "remote/ExecuteCommandThread.h"

// One accepted element of an update's "info".
struct UpdateFileEntry {
  std::wstring url;
  std::string name;      // plain file name, UTF-8; the map key
  std::string checksum;  // kept, not checked
  std::wstring saveName;  // name + "." + n
};
using UpdateFileMap = std::map<std::string, UpdateFileEntry>;

class CRemoteAgentCommands {
 public:
  static void GetTempId(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  static void UpdateAgent(CExecuteCommandThread& command, const RemoteCommandArgs& args);

  // The entries of an update's "info" (an array of objects with "url",
  // "name" and "checksum"): elements without a url or name, and names that
  // are no plain file name (logged), are left out; a later element replaces
  // an earlier one of the same name. saveNumber is the command's n.
  static UpdateFileMap ReadUpdateFiles(const WJsonValue& info, int saveNumber);
  // A name that stays inside the folder it is joined to: not empty, not "."
  // or "..", and without "/", "\", ":" or a NUL.
  static bool IsPlainFileName(const std::string& name);
};

// Puts the handlers above in the action table (again after a release).
void RegisterRemoteAgentCommands();
