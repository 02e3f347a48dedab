#pragma once
// CVeloWebpageModule: the "/webpage" module of the local HTTP server. A page
// posts a multipart form with "_action" (the action's name) and "_param"
// (its parameters as JSON text); Process runs the action's row of the table
// and answers with the success reply text with body, leaves the answer to
// the tray link, or reports failure (the router then writes the failure
// reply text).
//
// Rows whose handlers are not built answer as failed.
//
// One object per request, filled by the router, on the worker that serves
// the request.
#include <string>

#include "server/VeloParser.h"

class CServerContext;

class CVeloWebpageModule : public CVeloParser {
 public:
  // Error numbers of the "error" member of MakeResultAnswer.
  static constexpr int kErrorParamNotJson = 2;
  static constexpr int kErrorRequestNotRead = 3;
  static constexpr int kErrorProtectedFolder = 4;

  // True when handled (answered now, later, or not at all); false: the
  // router writes the failure reply text.
  bool Process(CHttpConnection& connection);
  // Makes sure the tray program of the page's user runs and its port is
  // known.
  void StartTrayIfNeeded();
  // The account that owns the page's end of the connection (the browser's
  // user), looked up on first use: the look-up walks the process table, and
  // most actions never need it.
  const std::wstring& UserName();

  // {"value":true|false} with "error" when error is not 0.
  static std::string MakeResultAnswer(bool value, int error);
  // {"value":true,"<key>":"<text>"}.
  static std::string MakeValueAnswer(const std::wstring& key, const std::wstring& text);
  // {"value":"<text>"}: the version answers.
  static std::string MakeVersionAnswer(const std::wstring& text);

  // Filled by the router.
  std::string origin;
  std::string referer;
  std::string corsOrigin;
  int remotePort = 0;
  int localPort = 0;
  std::string remoteAddress;
  CServerContext* server = nullptr;

 private:
  std::wstring userName;
  bool userNameKnown = false;
};
