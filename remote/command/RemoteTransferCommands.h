#pragma once
// The remote commands that start and steer transfers: "upload", "download",
// their pause, resume and cancel, "addDownloadFiles" and "retryTransfer".
// They run no transfer themselves: a start turns the command's "param" into
// a request info and queues it with the activation manager, exactly as a
// page request; a control command finds the job by its transferID through
// the manager, or falls back to the retry scheduler and the transfer state
// store for a transfer that is not running. Each answers once through the
// command's SendResult.
//
// They live above the command thread (remote/), which cannot reach the job
// libraries; RegisterRemoteTransferCommands puts them in the command
// thread's action table at start-up.
#include "remote/ExecuteCommandThread.h"

class CRemoteTransferCommands {
 public:
  static void Upload(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  static void Download(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  static void UploadPause(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  static void UploadResume(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  static void UploadCancel(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  static void DownloadPause(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  static void DownloadResume(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  static void DownloadCancel(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  static void AddDownloadFiles(CExecuteCommandThread& command, const RemoteCommandArgs& args);
  static void RetryTransfer(CExecuteCommandThread& command, const RemoteCommandArgs& args);
};

// Puts the handlers above in the action table (again after a release).
void RegisterRemoteTransferCommands();
