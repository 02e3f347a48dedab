#pragma once
// CVeloTrayTransferModule: the "/trayTransferResult" module of the local
// HTTP server. A user's tray program that runs a transfer itself (a source
// the service cannot read in its own session) reports on it here with a
// multipart form: "_action", "_transferType" (1 command upload, 2 command
// download, 3 page upload, 4 page download), "_transferId" and "_param"
// (the tray's detail text). The module passes start and completion,
// cancellation, error and pause to the activation manager's registry, asks
// for a finished thread to be dropped ("eraseTransferThread", its relay
// list handed to the relay list manager first) and tells the tray which
// downloads the service runs ("getDownloadTransferIds").
//
// Who may post is the router's to check, by the rule of "/response": a tray
// program of this installation holding the connection as its own account,
// from this machine, with no page origin.
//
// One object per request, on the worker thread that serves it.
#include <string>

#include "server/VeloParser.h"

class CVeloTrayTransferModule : public CVeloParser {
 public:
  // Acts on "_action" and writes the success reply with the answer (empty
  // but for "getDownloadTransferIds"); true then. False, with nothing
  // written and nothing changed, for an unknown action, a result or pause
  // that names no registered thread of its kind, or a pause of a page
  // transfer: the router writes the failure reply.
  bool Process(CHttpConnection& connection);

  // "_transferType" as a number: 0 for a text that is no decimal number.
  static int ParseTransferType(const std::wstring& text);

  // Set by the router: the account of the tray that posts. Results act only
  // on the jobs that account's tray runs; another's are as unknown ones.
  std::wstring trayAccount;
};
