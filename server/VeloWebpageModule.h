#pragma once
// CVeloWebpageModule: the "/webpage" module of the local HTTP server. A page
// posts a multipart form with "_action" (the action's name) and "_param"
// (its parameters as JSON text); Process runs the action's row of the table
// and answers with the success reply text with body, leaves the answer to
// the tray link, or reports failure (the router then writes the failure
// reply text).
//
// A request answered later (a tray dialog, a drop zone, a resume list) is
// parked (CServerParkedRequest): handed to the tray link, it is answered,
// bounded, by whoever has the answer, while no thread waits for it.
//
// One object per request, filled by the router, used by the one thread
// that serves the request: a worker, or the account's lane for the rows
// that may wait on the account (WaitsOnAccount).
#include <functional>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/ConnectionOwner.h"
#include "common/SystemHelper.h"
#include "server/PageTransferRequests.h"
#include "server/VeloParser.h"

class CServerContext;
class CTrayParkedRequest;

class CVeloWebpageModule : public CVeloParser {
 public:
  // Error numbers of the "error" member of MakeResultAnswer.
  static constexpr int kErrorParamNotJson = 2;
  static constexpr int kErrorRequestNotRead = 3;
  static constexpr int kErrorProtectedFolder = 4;

  // True when handled (answered now, later, or not at all); false: the
  // router writes the failure reply text.
  bool Process(CHttpConnection& connection);
  // Whether the request's row may wait on its account (its tray, the
  // account's tray lock, a tray that runs its transfer): the router then
  // runs it on the account's lane, never on a shared worker. After Parse.
  bool WaitsOnAccount();
  // Makes sure the tray program of the page's user runs and its port is
  // known (StartTray.h); false when it could not be had.
  bool StartTrayIfNeeded();
  // The account that owns the page's end of the connection (the browser's
  // user), looked up on first use: the look-up walks the process table, and
  // most actions never need it.
  const std::wstring& UserName();
  // Its rights, looked up with the name: every path the page names is
  // opened with them (none when the owner could not be found).
  const velo::platform::FileAccount& Account();

  // {"value":true|false} with "error" when error is not 0.
  static std::string MakeResultAnswer(bool value, int error);
  // {"value":true,"<key>":"<text>"}.
  static std::string MakeValueAnswer(const std::wstring& key, const std::wstring& text);
  // {"value":"<text>"}: the version answers.
  static std::string MakeVersionAnswer(const std::wstring& text);

  // --- Tray actions (VeloWebpageTrayActions.cpp). ---
  // The dialogs: true when the request was parked for the tray's answer
  // (answered later by the tray, or as failed when the tray could not take
  // it, the wait's bound ran out, the page went away or the server
  // stopped); false, with nothing written, when it could not be parked or
  // its parameters are no such request.
  bool OpenFileDialog(CHttpConnection& connection, const std::wstring& param);
  bool DirectoryDialog(CHttpConnection& connection, const std::wstring& param);
  bool DownloadPathDialog(CHttpConnection& connection, const std::wstring& param);
  bool AddLocalFiles(CHttpConnection& connection, const std::wstring& param);
  bool ShowDropZone(CHttpConnection& connection, const std::wstring& param);
  // True when the tray named a folder.
  bool GetDownloadPath(const std::wstring& param, std::wstring& path);
  bool HideDropZone(const std::wstring& param);
  bool ExistDropZone(const std::wstring& param);
  bool OpenFolder(const std::wstring& param);
  bool ExistPath(const std::wstring& param);
  bool CheckImageFile(const std::wstring& param);

  // --- Transfer actions (VeloWebpageTransferActions.cpp). ---
  // Queue a page upload or download; false with the error number when the
  // request is refused (a request naming another action is accepted and
  // queues nothing).
  bool Upload(const std::wstring& param, int& error);
  bool Download(const std::wstring& param, int& error);
  // A download into a new folder below the user's temporary folder, the
  // file to be opened once it arrived; false with error 0 for parameters
  // that are no "immediateOpen" request.
  bool ImmediateOpen(const std::wstring& param, int& error);
  // These write their own answer; false: the failure reply.
  bool UploadState(CHttpConnection& connection, const std::wstring& param);
  bool UploadCancel(CHttpConnection& connection, const std::wstring& param);
  bool UploadPause(CHttpConnection& connection, const std::wstring& param);
  bool DownloadState(CHttpConnection& connection, const std::wstring& param);
  bool DownloadCancel(CHttpConnection& connection, const std::wstring& param);
  bool DownloadPause(CHttpConnection& connection, const std::wstring& param);
  // A later batch of a running page upload's files; `param` is the UTF-8
  // text of "_param", handed on to the job as it is.
  bool AddUploadFiles(std::string param);

  // --- Resume list actions (VeloWebpageResumeList.cpp). ---
  // Clears `reply` whenever the answer goes through the tray link's waiting
  // table (this connection is then answered before the call returns).
  bool GetResumeListInfo(CHttpConnection& connection, const std::wstring& param, bool& reply);
  bool RemoveResumeListInfo(const std::wstring& param);

  // The "_param" text as it came (UTF-8), while Process reads it.
  std::string paramText;

  // Filled by the router.
  std::string origin;
  std::string referer;
  std::string corsOrigin;
  // Who is at the client's end of the connection.
  std::shared_ptr<CConnectionOwner> connectionOwner;
  CServerContext* server = nullptr;

 private:
  using Steer = page_transfer::Steer;
  // The state answer of a page upload or download, or the failure reply.
  bool WriteStateAnswer(CHttpConnection& connection, const std::wstring& param, const wchar_t* action, bool upload);
  // Queues a pause or cancel for a registered job and answers whether one is.
  bool SteerTransfer(CHttpConnection& connection, const std::wstring& param, const wchar_t* action, Steer steer);

  // A parked request on the connection with this page's reply lines.
  boost::shared_ptr<CTrayParkedRequest> Park(CHttpConnection& connection);
  // Without a server (a module on its own): waits, bounded, until the
  // parked request has been answered. With one: the server holds it.
  void WaitAnswered(const boost::shared_ptr<CTrayParkedRequest>& parked);
  // Parks the connection with the server and under the page's request id,
  // then lets `handOver` give it to the tray link. The tray answers a
  // dialog on its session or by posting the result to "/response" under
  // the id (the tray link's waiting table); the first answer counts. False
  // when the server would not park it (nothing was written).
  bool HandToTray(CHttpConnection& connection, const std::wstring& uuid,
                  const std::function<bool(boost::shared_ptr<CTrayParkedRequest>)>& handOver);

  const PortOwner& Owner();
};
