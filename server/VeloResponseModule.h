#pragma once
// CVeloResponseModule: the "/response" module of the local HTTP server, which
// the users' tray programs post multipart forms to: the port report
// ("_action" "port" with "_inputUserName", "_userName" and "_port"), the
// results a tray posts for a page request parked in the tray manager under
// "_id" ("fileinfo", "dirPath", "downloadPath", "selectFolderPath"), the
// resume dialog's answer for the download that asked ("resultResumeDialog",
// through the registered resume receiver), and three notices for the
// dispatch server ("disconnectDevice", "cancelRegister", "newfile"). Every
// other action gets the same empty reply and changes nothing.
//
// Only tray programs may post here: the request comes from this machine
// with neither Origin nor Referer (no page), from an account that runs a
// tray program of this installation, and a port report only for that same
// account ("_userName"). Anything else gets the plain failure reply and
// changes nothing, so no other program can redirect a user's tray traffic.
//
// One object per request, on the worker thread that serves it.
#include <string>

#include "server/VeloParser.h"

class CServerContext;

// The sender rule of the tray programs' routes ("/response",
// "/trayTransferResult"): no page origin, and a poster account that runs a
// tray program of this installation. The router admits only 127.0.0.1.
bool IsTrayProgramPoster(bool fromPage, const std::wstring& posterUserName);

class CVeloResponseModule : public CVeloParser {
 public:
  // Largest form value taken; a tray's fields are names and numbers.
  static constexpr size_t kMaxFieldBytes = 4096;

  // Reads the form; false also when a value is larger than kMaxFieldBytes.
  bool Parse(CHttpConnection& connection);
  // Acts on "_action" and writes the plain reply (no CORS lines) with the
  // answer: "true" or "false" for the dispatch notices, else empty. A notice
  // the dispatch client took is answered by it with the server's
  // acknowledgement instead; this worker waits for that. Returns true.
  bool Process(CHttpConnection& connection);

  // Set by the router: the request named a page origin; the account that
  // owns the posting end of the connection.
  bool fromPage = false;
  std::wstring posterUserName;
  CServerContext* server = nullptr;
};
