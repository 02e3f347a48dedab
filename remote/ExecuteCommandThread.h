#pragma once
// CExecuteCommandThread: one remote command from the dispatch server. The
// session makes it for a decrypted command, keeps it in its command map
// under the command's uuid and starts it; the command then runs on a thread
// of its own: it reads the envelope ("action", "uuid", "deviceId",
// "platformVersion", "param"), lets it through the pairing gate, runs the
// handler of its action and tells the session it finished. Handlers answer
// through SendResult, which wraps the result in the reply that names the
// command and sends it RSA-encrypted over the dispatch link.
//
// The action table holds the 43 action names in their fixed order. The
// handlers that live in this library (pairing, the key store, "disconnect")
// are in it from the start; the handlers that run transfers, files or jobs
// live in the libraries above and are put in at start-up with
// RegisterAction (remote/command/RemoteCommands.h). An action whose handler
// is not registered is treated like an unknown one: nothing runs, nothing
// is answered.
//
// Ownership: held by boost::shared_ptr (the session's command map). The
// command's thread holds a pointer of its own until it returns, so the
// finish callback erasing the map's pointer never frees the object under its
// thread; the thread is detached at once, so no joinable handle goes with
// the object.
// Concurrency: after Start the object is used by its thread only, apart
// from the handed-to-tray flag (atomic) and the members fixed at
// construction. The action table has its own lock.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "common/JsonValue.h"

class CExecuteCommandThread;

// What a handler is given: the parsed "param" object, its text, the
// command's platformVersion and, for the file searches, the keep-open flag
// (true on entry; a handler that sets it false keeps the command
// registered until the tray link removes it).
struct RemoteCommandArgs {
  const WJsonValue& param;
  const std::wstring& paramText;
  const std::wstring& platformVersion;
  bool& keepOpen;
};

using RemoteCommandHandler = std::function<void(CExecuteCommandThread&, const RemoteCommandArgs&)>;

class CExecuteCommandThread : public boost::enable_shared_from_this<CExecuteCommandThread> {
 public:
  using FinishCallback = std::function<void(const std::string& uuid)>;
  // Sees each inner reply (UTF-16 JSON) before it is sent.
  using ReplyObserver = std::function<void(const std::wstring& innerReply)>;

  // Deep-copies the command; no callback, no thread yet.
  CExecuteCommandThread(std::wstring userName, const WJsonValue& command);
  CExecuteCommandThread(const CExecuteCommandThread&) = delete;
  CExecuteCommandThread& operator=(const CExecuteCommandThread&) = delete;

  // Called with the uuid once the command has finished; before Start.
  void SetFinishCallback(FinishCallback callback);
  // Before Start; the tests of the handlers above this library read the
  // results through it.
  void SetReplyObserver(ReplyObserver observer) { replyObserver_ = std::move(observer); }
  // Runs ExecuteCommand on a new thread with the job stack; a second call
  // does nothing. Raises boost::thread_resource_error when no thread can be
  // made. The object must be held by a boost::shared_ptr.
  void Start();
  // The thread body: envelope, gate, handler, finish notice.
  void ExecuteCommand();

  // Builds the reply for the result text and sends it; true when the link
  // took it.
  bool SendResult(const std::wstring& result);
  bool SendResultBool(bool value);
  // Logs a tray's answer to the ERROR log and sends it as the result; an
  // empty answer (a failed exchange) is neither logged nor sent.
  void SendTrayAnswer(const std::wstring& answer);
  // A result object: {"value":value} and, when member is given, that member
  // with the text (compact JSON, the text escaped).
  static std::wstring MakeResult(bool value, const wchar_t* member = nullptr, const std::wstring& text = {});

  const std::string& Uuid() const { return uuid_; }
  const std::wstring& UserName() const { return userName_; }
  // Set by a handler whose work the tray program took over; the tray link
  // then removes the command.
  void SetHandedToTray() { handedToTray_ = true; }
  bool IsHandedToTray() const { return handedToTray_; }

  // The 43 action names, in table order ("register" and "getTempId" first;
  // they are reached only through the pairing gate).
  static const std::vector<std::wstring>& ActionNames();
  // Puts a handler in the table; false (nothing changed) for a name that is
  // not one of ActionNames. An empty handler takes the action out again.
  static bool RegisterAction(const std::wstring& action, RemoteCommandHandler handler);

  // Handlers of this library.
  void Register(const WJsonValue& param, const std::wstring& platformVersion);
  void InsertKey(const WJsonValue& param);
  void RemoveKey(const WJsonValue& param);
  void GetKey(const WJsonValue& param);
  void Disconnect(const WJsonValue& param);
  void InsertDirectoryMonitor(const WJsonValue& param);
  void RemoveDirectoryMonitor(const WJsonValue& param);

 private:
  static RemoteCommandHandler FindHandler(const std::wstring& action);
  void NotifyFinished();
  // The reply's device id: the paired id, else the temporary id.
  static std::wstring ReplyDeviceId();

  const std::wstring userName_;
  WJsonDocument command_;
  const std::string uuid_;
  FinishCallback finish_;
  ReplyObserver replyObserver_;
  std::atomic<bool> handedToTray_{false};

  std::mutex threadMutex_;
  boost::shared_ptr<boost::thread> thread_;  // guarded by threadMutex_
};
