#pragma once
// CExecuteCommandThread: one remote command from the dispatch server. For
// now the command is taken in and recorded (its uuid and action in the
// debug log); running the actions comes with the remote command thread.
// The session keeps it in its command map from Start until the finish
// callback (or the tray link) removes it, so a repeated uuid is not taken
// twice meanwhile.
//
// Ownership: held by boost::shared_ptr in the session's command map.
// Concurrency: built and started on the session thread; the getters read
// members fixed at construction, safe from any thread.
#include <functional>
#include <string>

#include "common/JsonValue.h"

class CExecuteCommandThread {
 public:
  using FinishCallback = std::function<void(const std::string& uuid)>;

  CExecuteCommandThread(std::wstring userName, const WJsonValue& command);
  CExecuteCommandThread(const CExecuteCommandThread&) = delete;
  CExecuteCommandThread& operator=(const CExecuteCommandThread&) = delete;

  // Called with the uuid once the command has finished.
  void SetFinishCallback(FinishCallback callback);
  // Takes the command in.
  void Start();

  const std::string& Uuid() const { return uuid_; }
  const std::string& Action() const { return action_; }
  // True once the command handed its work to the tray program, which then
  // delivers the result itself.
  bool IsHandedToTray() const { return false; }

 private:
  const std::wstring userName_;
  const std::string uuid_;
  const std::string action_;
  FinishCallback finish_;
};
