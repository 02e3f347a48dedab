#pragma once
// The remote commands that ask how well this PC reaches the outside:
// whether a URL and a folder can be reached from here ("checkConnect"), how
// fast it uploads to and downloads from a transfer server (the two probe
// checks and the two virtual-file checks) and how well it reaches each of a
// list of relay servers ("checkRelayServer").
//
// The measurements are CSpeedCheck's; each check starts from the job
// options of "property.conf", so a site's proxy and time-out settings hold
// for them too. Every failure is an answer ("value" false, with a message
// where the check has one), never an error to the dispatcher.
//
// Each handler runs on its command's thread and blocks it for the time of
// its requests; it answers once, but for checkRelayServer, which answers
// once per relay, in list order. RegisterRemoteConnectCommands puts the
// handlers in the command thread's action table at start-up.
#include "remote/ExecuteCommandThread.h"

class CRemoteConnectCommands {
 public:
  // Relay probes give up a peer that does not connect or does not move data
  // for this long: a dead relay must not hold the command, and each later
  // relay's answer, for longer.
  static constexpr int kRelayTimeoutSeconds = 2;
  // The relay probe's upload time (ms).
  static constexpr int kRelayProbeTime = 1500;

  // "url": a form post with "_action" "deviceId"; reached when the server
  // answered 500 or the body is "UniqueId" (any completed request when that
  // is empty). Not sent while slice transfers are configured. "path": what
  // the service, or else the user's tray, sees of that source folder.
  static void CheckConnect(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  // "uploadSpeedCheck" (upload) and "downloadSpeedCheck": probe sessions
  // for "speedCheckTime", then the fast probe's response time.
  static void SpeedCheck(CExecuteCommandThread& command, const RemoteCommandArgs& args, bool upload);
  // "uploadSpeedCheckV2" (upload) and "downloadSpeedCheckV2": the virtual
  // upload's four steps or the parallel slice reads, in whole ms.
  static void SpeedCheckV2(CExecuteCommandThread& command, const RemoteCommandArgs& args, bool upload);
  static void CheckRelayServer(CExecuteCommandThread& command, const RemoteCommandArgs& args);
};

// Puts the handlers above in the action table (again after a release).
void RegisterRemoteConnectCommands();
