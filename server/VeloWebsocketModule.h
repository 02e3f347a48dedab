#pragma once
// CVeloWebsocketModule: the request module of the local WebSocket server.
// A page sends one JSON object per message, its action's parameters at the
// top level beside "action" and "uuid"; Process runs the action's row of
// the table and returns the answer to write now, in the envelope
// {"uuid","action","result":{"success",["value"]}}, or an empty text when
// nothing is written (an unknown action, a request handed to the tray
// program, whose answer the tray link writes on the session later).
//
// One object per message, made by the page's session on the I/O thread
// that read it (a message whose row may wait for the tray runs on a thread
// of its account's lane, AccountLanes.h); it keeps nothing between
// messages and takes no lock.
#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

#include "common/JsonValue.h"
#include "common/ConnectionOwner.h"
#include "common/SystemHelper.h"
#include "server/PageTransferRequests.h"
#include "tray/TrayLinkPeers.h"

class CVeloWebsocketModule {
 public:
  // The "value" of a refused start request.
  static constexpr int kErrorNoFolder = 2;
  static constexpr int kErrorRequestNotRead = 3;
  static constexpr int kErrorProtectedFolder = 4;

  // connectionOwner: who is at the page's end of the session's connection
  // (the page's user).
  CVeloWebsocketModule(std::string origin, std::string referer, std::shared_ptr<CConnectionOwner> connectionOwner);
  virtual ~CVeloWebsocketModule() = default;

  // The answer to the message (UTF-8) to write now; empty: nothing. The
  // session goes to the tray actions, which hand it to the tray link.
  // Process is Read, then Run.
  std::string Process(const std::string& message, const boost::shared_ptr<CTrayPageSession>& session);
  // Parses the message and finds its row; nothing else. Once per object.
  void Read(const std::string& message);
  // After Read: the message's row asks the page user's tray program (and
  // starts it when needed), which may take seconds; the session then runs
  // it on the account's lane, off its I/O thread.
  bool AsksTray() const;
  // After Read: the answer of a request its account's lane had no room for
  // (the result reply, "success" false).
  std::string MakeBusyAnswer() const;
  // After Read: runs the row and returns the answer as Process does.
  std::string Run(const boost::shared_ptr<CTrayPageSession>& session);
  // Makes sure the tray program of the page's user runs and has reported
  // its port (bounded by the configuration's tray start wait); false when
  // it could not be had: the tray action then fails as its handler would.
  bool StartTrayIfNeeded();
  // The account that owns the page's end of the connection (the browser's
  // user), looked up on first use: the look-up walks the process table,
  // and most messages never need it.
  const std::wstring& UserName();
  // Its rights, looked up with the name: every path the page names is
  // opened with them (none when the owner could not be found).
  const velo::platform::FileAccount& Account();

  // The answer forms. "value" is left out of the result reply when code is
  // 0.
  static std::string MakeResultAnswer(const std::wstring& uuid, const std::wstring& action, bool success,
                                      int code);
  static std::string MakeObjectValueAnswer(const std::wstring& uuid, const std::wstring& action, bool success,
                                           const std::wstring& key, const std::wstring& text);
  static std::string MakeTextValueAnswer(const std::wstring& uuid, const std::wstring& action, bool success,
                                         const std::string& text);
  // {"result":{"success":false}}: the message is no JSON object or array.
  static std::string MakeParseFailureAnswer();

  // The tray actions: true when the request was handed to the tray (its
  // answer reaches the session later).
  bool OpenFileDialog(const WJsonDocument& document, const boost::shared_ptr<CTrayPageSession>& session);
  bool DirectoryDialog(const WJsonDocument& document, const boost::shared_ptr<CTrayPageSession>& session);
  bool DownloadPathDialog(const WJsonDocument& document, const boost::shared_ptr<CTrayPageSession>& session);
  bool AddLocalFiles(const WJsonDocument& document, const boost::shared_ptr<CTrayPageSession>& session);
  bool GetDownloadPath(const WJsonDocument& document, const boost::shared_ptr<CTrayPageSession>& session);
  bool ShowDropZone(const WJsonDocument& document, const boost::shared_ptr<CTrayPageSession>& session);
  bool HideDropZone(const WJsonDocument& document);
  bool ExistDropZone(const WJsonDocument& document, const boost::shared_ptr<CTrayPageSession>& session);

  // The transfer actions (VeloWebsocketTransferActions.cpp). The starts
  // queue with the activation manager; false with the answer's "value" in
  // code (0: none) when refused. text: the whole message, which the job
  // reads its options from.
  bool Upload(const WJsonDocument& document, const std::wstring& text, int& code);
  bool Download(const WJsonDocument& document, const std::wstring& text, int& code);
  bool ImmediateOpen(const WJsonDocument& document, int& code);
  // These put their answer in `reply`; the state actions return false for
  // a transfer that is neither queued nor running.
  bool UploadState(const WJsonDocument& document);
  bool UploadCancel(const WJsonDocument& document);
  bool UploadPause(const WJsonDocument& document);
  bool DownloadState(const WJsonDocument& document);
  bool DownloadCancel(const WJsonDocument& document);
  bool DownloadPause(const WJsonDocument& document);
  // A later batch of a running page upload's files.
  bool AddUploadFiles(const WJsonDocument& document, const std::wstring& text);

  // The resume list and file questions (VeloWebsocketResumeList.cpp).
  // GetResumeListInfo puts its answer in `reply` when it returns true.
  bool GetResumeListInfo(const WJsonDocument& document);
  bool RemoveResumeListInfo(const WJsonDocument& document);
  bool OpenFolder(const WJsonDocument& document);
  bool ExistPath(const WJsonDocument& document);
  bool CheckImageFile(const WJsonDocument& document);

  const std::string origin;
  const std::string referer;
  const std::shared_ptr<CConnectionOwner> connectionOwner;
  // The answer to write now.
  std::string reply;

 private:
  bool WriteState(const WJsonDocument& document, const wchar_t* action, bool upload);
  bool Steer(const WJsonDocument& document, const wchar_t* action, page_transfer::Steer steer);

  const PortOwner& Owner();

  // What Read found: the parsed message, or none when it is no JSON object
  // or array, and the index of its row in the table (-1: none).
  WJsonDocument document_;
  std::wstring text_;  // the message as wide text
  bool parsed_ = false;
  int row_ = -1;
  std::wstring uuid_;
  std::wstring action_;
};
