#pragma once
// What the fake transfer server knows of one request and what it answers,
// and the table of actions ("_action" values) that answer requests. Each
// action is a factory of calls: one call object lives for one request, is
// handed the file parts as they stream in and builds the answer at the end.
// New actions plug in by registering a factory under their name.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velo::testkit {

struct RequestHead {
  std::string method;
  std::string target;  // path and query as received
  std::vector<std::pair<std::string, std::string>> headers;  // in received order
  std::string peerAddress;
  uint16_t peerPort = 0;
  uint16_t localPort = 0;
  bool tls = false;

  // The value of the first header of that name, compared without case.
  std::string Header(const std::string& name) const;
};

struct FormField {
  std::string name;
  std::string raw;    // as received
  std::string value;  // decrypted when the request was encrypted, else raw
  bool decrypted = false;
};

struct FilePartInfo {
  std::string field;     // the part's form name ("_file")
  std::string fileName;  // its filename parameter
  uint64_t bytes = 0;    // bytes received so far
};

struct ActionRequest {
  RequestHead head;
  std::vector<FormField> fields;  // in received order, repeats kept
  std::vector<FilePartInfo> parts;
  // The key pair that decrypted the field values; empty for a plain request.
  std::string aesKey, aesIv;
  std::string keySource;  // "plain", "job" or "meta"
  std::vector<std::string> notes;  // what the log should say about the request
  // A fault rule asks for an integrity answer that names another digest.
  bool wrongIntegrity = false;

  // The last value given for the name (a repeated field's later value
  // overrides the earlier one); empty when absent.
  std::string Value(const std::string& name) const;
  bool Has(const std::string& name) const;
};

// An answer body produced piece by piece while it is sent (file ranges), so
// an answer of any size passes through a bounded buffer.
struct BodySource {
  uint64_t length = 0;
  // Fills out with size bytes from offset at (at + size <= length); false
  // when the bytes cannot be read.
  std::function<bool(uint64_t at, char* out, size_t size)> read;
  // At or above 0: the bytes are also [fileOffset, fileOffset + length) of
  // this open file (kept open by read's capture), which a plain socket
  // sends straight from the page cache.
  int fileDescriptor = -1;
  uint64_t fileOffset = 0;
};

// A tagged answer: each value between an opening and a closing tag named
// after it, in the order added.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> tags;
  // A body sent as it is, not tagged and never encrypted (status pages).
  bool rawBody = false;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // With rawBody: a body streamed from a source instead of body.
  std::shared_ptr<BodySource> stream;
  std::string contentType;  // empty: the default text type
  // The answer must go out in the public-key form (RSA to the request's
  // "_public"); a request without a usable key then gets a 400.
  bool publicKeyRequired = false;

  void Set(const std::string& tag, const std::string& value);
  std::string Get(const std::string& tag) const;
  std::string TaggedText() const;
  static Answer Code(int code);
  static Answer Status(int status, const std::string& body);
};

class ActionCall {
 public:
  virtual ~ActionCall() = default;
  // A file part begins, brings data, ends. Returning false refuses the
  // rest of the body: it is still read (and counted) but no longer handed
  // on, and the request ends with the call's Finish answer.
  virtual bool OnPartBegin(ActionRequest&, const FilePartInfo&) { return true; }
  virtual bool OnPartData(ActionRequest&, const char*, size_t) { return true; }
  virtual bool OnPartEnd(ActionRequest&) { return true; }
  // The body stopped before its end (the peer went away or a scripted cut):
  // keep what was written true on disk. No answer follows.
  virtual void OnCut(ActionRequest&) {}
  virtual Answer Finish(ActionRequest&) = 0;
};

using ActionFactory = std::function<std::unique_ptr<ActionCall>(ActionRequest&)>;

// A request that carries no form (a GET of a file, a PUT to the storage
// port) is taken by a route: the route names its action and what fault
// rules may match on. Its query parameters become the request's fields, and
// a body (a PUT's) reaches the call as one part.
struct RouteMatch {
  std::string action;
  std::string fileName;
  std::optional<uint64_t> offset;
};
using RouteMatcher = std::function<bool(const RequestHead&, RouteMatch&)>;
using RouteFactory = std::function<std::unique_ptr<ActionCall>(ActionRequest&, const RouteMatch&)>;

class ActionRegistry {
 public:
  void Register(const std::string& action, ActionFactory factory);
  // Null when the action is unknown.
  ActionFactory Find(const std::string& action) const;
  bool Knows(const std::string& action) const;
  // Routes are asked in the order registered; the first that matches takes
  // the request.
  void RegisterRoute(RouteMatcher matcher, RouteFactory factory);
  bool MatchRoute(const RequestHead& head, RouteMatch& match, RouteFactory& factory) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ActionFactory> factories_;
  std::vector<std::pair<RouteMatcher, RouteFactory>> routes_;
};

// "%XX" escapes decoded; with plusIsSpace (a form body) "+" is a blank.
std::string PercentDecode(const std::string& text, bool plusIsSpace = false);

}  // namespace velo::testkit
