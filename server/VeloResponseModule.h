#pragma once
// CVeloResponseModule: the "/response" module of the local HTTP server, which
// the users' tray programs post multipart forms to. It handles the port
// report ("_action" "port" with "_inputUserName", "_userName" and "_port")
// and the results a tray posts for a page request parked in the tray
// manager under "_id" ("fileinfo", "dirPath", "downloadPath",
// "selectFolderPath"); every other action gets the same empty reply and
// changes nothing.
//
// One object per request, on the worker thread that serves it.
#include <map>
#include <string>

struct mg_connection;

class CVeloResponseModule {
 public:
  // Largest form value taken; a tray's fields are names and numbers.
  static constexpr size_t kMaxFieldBytes = 4096;

  // Reads the request's form fields (multipart or URL-encoded). False when
  // the body is not a form or a value is larger than kMaxFieldBytes.
  bool Parse(mg_connection* connection);
  // Acts on "_action" and writes the plain reply (no CORS lines) with the
  // answer, which stays empty for every action handled here. Returns true.
  bool Process(mg_connection* connection);

  // A form value; empty when the form has no such field.
  std::wstring GetParameter(const std::string& name) const;

 private:
  std::map<std::string, std::string> fields_;  // UTF-8 values by name
  bool tooLarge_ = false;
};
