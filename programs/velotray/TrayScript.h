#pragma once
// The answer script of the velotray stand-in: a JSON file named by the
// VELOTRAY_SCRIPT environment variable, read once at start. Without it the
// tray reports its port, writes its port file and answers every request
// "true".
//
// {
//   "log": "/path/requests.jsonl",   where the start line and every request go
//   "report": true,                  post the port report to "/response"
//   "reportPort": "1234",            report this "_port" text instead
//   "portFile": true,                write the port file
//   "portFileText": "x",             write this text into it instead
//   "ignoreSigterm": false,
//   "stateFolder": "/path",          the tray's own state (store, secret,
//                                    logs) there instead of the user's
//                                    state folder (tests, trials)
//   "secretFolder": "/path",         the store keyed with the secret in
//                                    that folder's keys/ instead of the
//                                    state folder's: a tray of the older
//                                    layout, which keyed it with the
//                                    service's secret (tests of the upgrade)
//   "actions": { "<action>": <answer> | [<answer>, ...], ... },
//                                    a list answers the action's requests
//                                    in turn, its last answer repeating
//   "default": <answer>              for actions not listed
// }
// <answer>: {
//   "payload": "text" | "payloads": ["one", "two"]   one message per text
//   "file": "/path", "binary": true                  the file's bytes
//   "delayMs": 0,                                    wait before answering
//   "silent": true,                                  no answer at all (a
//                                                    "post" still goes)
//   "close": true,                                   close after answering
//   "drop": true,                                    drop the connection after
//                                                    answering (no close frame)
//   "post": {"path": "/response", "form": {"_action": "fileinfo",
//            "_id": "${uuid}"}}                      post after answering
// }
// A request with a "uuid" member is answered "uuid#payload" (the long-lived
// session's form); one without it gets the payload alone. "${name}" in a
// posted form value stands for the request's member of that name.
#include <map>
#include <string>
#include <vector>

namespace velotray {

struct ScriptedPost {
  std::string path;                               // empty: no post
  std::vector<std::pair<std::string, std::string>> form;  // in file order
};

struct Answer {
  std::vector<std::string> payloads{"true"};
  std::string file;
  bool binary = false;
  int delayMs = 0;
  bool silent = false;
  bool close = false;
  bool drop = false;
  ScriptedPost post;
};

struct TrayScript {
  std::string log;
  bool report = true;
  std::string reportPort;  // empty: the real port
  bool portFile = true;
  bool hasPortFileText = false;
  std::string portFileText;
  bool ignoreSigterm = false;
  std::string stateFolder;  // empty: the user's own
  std::string secretFolder;  // empty: the state folder
  std::map<std::string, std::vector<Answer>> actions;
  Answer fallback;

  // The answer to the action's request number `index` (from 0).
  const Answer& For(const std::string& action, size_t index) const;
};

// Reads the script file; false with a message in *error when it cannot be
// read or is not a script.
bool LoadTrayScript(const std::string& path, TrayScript* script, std::string* error);

}  // namespace velotray
