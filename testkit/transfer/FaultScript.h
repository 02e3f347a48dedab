#pragma once
// Scripted faults of the fake transfer server, read from JSON:
//
//   {"seed": 7, "rules": [ {"action": "attachFile", "nth": [2, 3], "status": 503, "body": "busy"} ]}
//
// A rule matches requests of its "action" ("*" for every action), optionally
// only those whose "_orig_filename" (a file fetched by URL: its name) is
// "fileName" and those of the slice starting at "offset". Among the requests it
// matches it fires on the "nth" ones (a number or a list, counted from 1),
// or with "probability" (0 to 1, drawn from the script's seeded generator),
// or on every one; "times" caps how often it fires. The first rule that
// fires decides. What it does:
//   "status" + "body"        an HTTP answer with that status and body
//   "code"                   a tagged answer with that file_code
//   "customErrorCode" (with "customMsg", "customDetail", "confirm",
//                      "cancel") a tagged custom refusal
//   "encryptKey"             the encrypt_key text sent with code 11 (the
//                            server's own public key when absent)
//   "tags" {...}             the normal answer with these tags set
//   "redirect"               "self" (the same URL), "chain" (a new URL each
//                            hop), "http" (the plain port), or a URL;
//                            "redirectPort" a port on the same host;
//                            "redirectStatus" (302 unless given)
//   "delayMs"                wait before answering
//   "rateBytesPerSecond"     read the body no faster than this
//   "stall"                  read the body, then never answer
//   "closeAfterRequestBytes" / "resetAfterRequestBytes"
//                            close (FIN) or reset (RST) after that many
//                            request-body bytes
//   "closeAfterAnswerBytes"  close after that many bytes of the answer
//   "contentLength"          announce this Content-Length for a streamed
//                            answer (the bytes sent stop at the smaller of it
//                            and the real length; the connection then closes)
//   "cutBodyAfterBytes"      a streamed answer announces its full length but
//                            the connection closes after that many body bytes
//   "noContentLength"        a streamed answer goes out without a
//                            Content-Length, its end marked by the close
//   "wrongIntegrity"         an integrity answer names another digest
// Faults of a streamed answer's data (a file's bytes or range):
//   "ignoreRange"            the Range header is ignored: the whole file
//                            goes out with status 200
//   "contentRange"           this Content-Range text instead of the true one
//   "extraBodyBytes"         the body runs this many filler bytes past the
//                            range (counted in its Content-Length)
//   "endlessBody"            the body never ends (no Content-Length)
//   "emptyBody"              status and headers as usual, no body byte
//                            (Content-Length 0)
// Faults of any answer (a streamed one or a tagged one):
//   "closeBeforeBody"        status and headers as usual, the true
//                            Content-Length announced, then the connection
//                            closes before the first body byte
// Faults of a size ("status" answers and listing pages included):
//   "fillerBodyBytes"        the body is this many filler bytes, streamed
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace velo::testkit {

struct FaultRule {
  std::string action;
  std::string fileName;
  std::optional<uint64_t> offset;
  std::set<uint64_t> nth;
  std::optional<double> probability;
  std::optional<uint64_t> times;

  std::optional<int> status;
  std::string body;
  std::optional<int> code;
  std::optional<int> customErrorCode;
  std::string customMsg, customDetail, confirm = "true", cancel = "false";
  std::optional<std::string> encryptKey;
  std::vector<std::pair<std::string, std::string>> tags;
  std::string redirect;
  std::optional<int> redirectPort;
  int redirectStatus = 302;
  uint64_t delayMs = 0;
  uint64_t rateBytesPerSecond = 0;
  bool stall = false;
  std::optional<uint64_t> closeAfterRequestBytes, resetAfterRequestBytes, closeAfterAnswerBytes;
  std::optional<uint64_t> contentLength, cutBodyAfterBytes;
  bool noContentLength = false;
  bool wrongIntegrity = false;
  bool ignoreRange = false;
  std::optional<std::string> contentRange;
  std::optional<uint64_t> extraBodyBytes, fillerBodyBytes;
  bool endlessBody = false;
  bool emptyBody = false;
  bool closeBeforeBody = false;

  // Counted while the rule is set.
  uint64_t seen = 0, fired = 0;

  // The rule replaces the answer (status, code or redirect) rather than
  // shaping how the normal answer travels.
  bool ReplacesAnswer() const { return status || code || customErrorCode || !redirect.empty() || redirectPort; }
};

class FaultScript {
 public:
  // Replaces the rules. False with a reason when the text is not a script.
  bool Set(const std::string& json, std::string& error);
  void Clear();
  // The rule that fires for this request, if any (a copy).
  std::optional<FaultRule> Match(const std::string& action, const std::string& fileName,
                                 std::optional<uint64_t> offset = std::nullopt);
  std::string Describe() const;

 private:
  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;
  std::mt19937_64 random_{1};
};

}  // namespace velo::testkit
