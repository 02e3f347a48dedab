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
// with neither Origin nor Referer (no page), on a connection a tray program
// of this installation holds as its own account, and a port report only
// for that same account ("_userName"); results answer only that account's
// parked requests and downloads. Anything else gets the plain failure reply and
// changes nothing, so no other program can redirect a user's tray traffic.
//
// One object per request, on the worker thread that serves it.
#include <string>

#include "server/VeloParser.h"

struct PortOwner;

class CServerContext;

// The sender rule of the tray programs' routes ("/response",
// "/trayTransferResult"): no page origin, and a connection that a tray of
// its own account holds (tray/TrayIdentity.h). The tray's account, for
// which alone its posts act; empty for any other poster. The router admits
// only 127.0.0.1.
std::wstring TrayPosterAccount(bool fromPage, const PortOwner& owner);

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

  // Set by the router: the account of the tray that posts
  // (TrayPosterAccount); empty when no tray posts.
  std::wstring posterUserName;
  CServerContext* server = nullptr;
};
