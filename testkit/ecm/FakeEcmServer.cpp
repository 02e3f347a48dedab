/*
 * Plays a document-management server over HTTP or TLS on a loopback address, with a folder on disk
 * as its store. A connection runs through Serve into ServeStream, which reads one request at a
 * time, feeds the body in pieces to an Exchange and sends back the Exchange's JSON, a document
 * from ServeDocument, or what a matching fault rule puts in their place. Record then logs the
 * request and adds it to a list that tests can wait on. One mutex guards that list, the ID maps,
 * the counters and the stop flag; Start sets up the rest before connections are accepted.
 */
#include "testkit/ecm/FakeEcmServer.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "testkit/transfer/ActionRequest.h"
#include "testkit/transfer/FaultScript.h"
#include "testkit/transfer/MultipartReader.h"
#include "testkit/transfer/PeerCipher.h"
#include "testkit/transfer/TlsServerContext.h"
#include "testkit/transfer/RequestLog.h"

namespace velo::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// Bodies are read and documents sent in pieces of this size, so the memory a connection needs does
// not grow with the document.
constexpr size_t kPiece = 64 * 1024;
// Text fields and bodies that are no form are small; a larger one is refused.
constexpr size_t kMaxTextBytes = 1024 * 1024;

// Changes ASCII letters only, whatever the locale, which is enough for comparing header names.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Passes the length along, so a NUL inside the text is escaped by the writer and does not end the
// string early.
void Text(Writer& w, const std::string& text) { w.String(text.data(), static_cast<rapidjson::SizeType>(text.size())); }

// Builds the body of a refusal; "code" appears only when one is given. The HTTP status is not
// touched here, so a refused action still goes out as 200 with "FAIL" in its JSON, unless the
// caller sets another status.
std::string Failure(const std::string& message, std::optional<int> code = std::nullopt) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("status");
  w.String("FAIL");
  if (code) {
    w.Key("code");
    w.Int(*code);
  }
  w.Key("message");
  Text(w, message);
  w.EndObject();
  return buffer.GetString();
}

// {"status":"SUCCESS","data":{...}}: data members written by write, then
// the fault's replacement texts (which win over same-named members).
std::string Success(const std::function<void(Writer&, const std::map<std::string, std::string>&)>& write,
                    const std::vector<std::pair<std::string, std::string>>& replaced) {
  // The map keeps the first of two replacements with the same name and writes them in name order.
  std::map<std::string, std::string> replacements(replaced.begin(), replaced.end());
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("status");
  w.String("SUCCESS");
  w.Key("data");
  w.StartObject();
  // The callback has to leave out a member that is in replacements: the writer does not check for
  // repeated keys, so the object would carry the name twice.
  write(w, replacements);
  for (const auto& [name, value] : replacements) {
    w.Key(name.c_str());
    Text(w, value);
  }
  w.EndObject();
  w.EndObject();
  return buffer.GetString();
}

// The store-relative components of a slash path ("/docs/a" -> docs/a);
// false for "." or ".." components or a path not starting with "/".
bool StorePath(const std::string& path, fs::path& relative, std::string& normal) {
  // Works on the text alone and does not look at the disk. "/docs//a/" gives relative "docs/a" and
  // normal "/docs/a", so different spellings of one folder share one key in the ID maps. "/"
  // succeeds with both results empty, and callers that cannot accept the store root test normal
  // for that.
  if (path.empty() || path.front() != '/') return false;
  relative.clear();
  normal.clear();
  size_t at = 0;
  while (at <= path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    const std::string part = path.substr(at, next - at);
    // Steps past the slash. After the last component next is path.size(), so at becomes one more
    // than the size and the loop ends.
    at = next + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return false;
    relative /= part;
    normal += "/" + part;
  }
  return true;
}

// Keeps a stored document directly inside its folder: a name with a slash, or one that is "." or
// "..", would lead elsewhere.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Expects the path without its query. The API routes must match exactly, the document routes by
// prefix; an empty result means no route, for which ServeStream looks up no fault and Answer gives
// 404.
std::string ActionOf(const std::string& path) {
  if (path == "/ecm/regfol") return "regfol";
  if (path == "/ecm/authSetting") return "authSetting";
  if (path == "/ecm/upload") return "upload";
  if (path == "/ecm/folderList") return "folderList";
  if (path == "/ecm/fileList") return "fileList";
  if (StartsWith(path, "/files/")) return "file";
  if (StartsWith(path, "/orgfiles/")) return "orgfile";
  return "";
}

bool IsDocumentAction(const std::string& action) { return action == "file" || action == "orgfile"; }

// The document ID of a document URL path: its second component.
std::string DocumentIdOf(const std::string& path) {
  // In "/files/E3/a.txt" the second slash is at 6 and the third at 9, so the ID is the two
  // characters from 7, "E3". Without a third slash the rest of the path is the ID, and "/files"
  // alone gives an empty one.
  const size_t first = path.find('/', 1);
  if (first == std::string::npos) return {};
  const size_t end = path.find('/', first + 1);
  return path.substr(first + 1, end == std::string::npos ? std::string::npos : end - first - 1);
}

// At most 18 digits are taken, so the value stays below 10^18 and stoull can neither overflow nor
// throw. Signs and spaces are refused too.
bool Decimal(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoull(text);
  return true;
}

// The names of a folder's entries of one kind, in name order.
std::vector<std::string> EntriesOf(const fs::path& folder, bool folders) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened sets ec and gives an empty list instead of an exception.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const bool isFolder = it->is_directory(ec);
    if (folders ? isFolder : it->is_regular_file(ec)) names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting keeps the pages of FileList consistent from one
  // request to the next.
  std::sort(names.begin(), names.end());
  return names;
}

// An ID as the answers carry it: a number for the integer IDs.
void Id(Writer& w, const std::string& id, bool integer) {
  // With integer IDs the text must be all digits, as MakeFolder and FileIdOf make it; stoull
  // throws on text that does not start with a number.
  if (integer)
    w.Uint64(std::stoull(id));
  else
    Text(w, id);
}

// Reads how far along a redirect chain the request already is. No "hop=", or one without a usable
// number after it, counts as hop 0, so the chain's first redirect leads to hop 1.
uint64_t HopOf(const std::string& target) {
  const size_t at = target.find("hop=");
  if (at == std::string::npos) return 0;
  try {
    return std::stoull(target.substr(at + 4));
  } catch (...) {
    return 0;
  }
}

// The answer a rule gives in place of the server's: a redirect (to the
// same URL, or one hop further along a chain), a custom error, or the
// rule's body.
void FaultAnswer(const FaultRule& fault, const std::string& baseUrl, EcmRequest& request,
                 http::response<http::string_body>& response) {
  // This status holds for a custom error or a plain body; a redirect overwrites it below with
  // redirectStatus. When a rule sets several of these, the redirect comes first, then the custom
  // error, then the body.
  response.result(static_cast<unsigned>(fault.status.value_or(200)));
  if (!fault.redirect.empty()) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    std::string location = fault.redirect;
    // "self" repeats the target with its query, so the client comes back to the same URL. "chain"
    // replaces the query: a request for "/ecm/upload?hop=2" is sent to "/ecm/upload?hop=3". Any
    // other text is used as the location unchanged.
    if (location == "self") location = baseUrl + request.target;
    else if (location == "chain") location = baseUrl + path + "?hop=" + std::to_string(HopOf(request.target) + 1);
    response.result(static_cast<unsigned>(fault.redirectStatus));
    response.set(http::field::location, location);
    request.answer = fault.body;
  } else if (fault.customErrorCode) {
    request.answer = Failure(fault.customMsg, fault.customErrorCode);
  } else {
    request.answer = fault.body;
  }
}

}  // namespace

// Searches from the back, so the last of several fields with the same name wins. A missing field
// and an empty one both give an empty text; HasField tells them apart.
std::string EcmRequest::Field(const std::string& name) const {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    if (it->first == name) return it->second;
  return {};
}

bool EcmRequest::HasField(const std::string& name) const {
  for (const auto& field : fields)
    if (field.first == name) return true;
  return false;
}

// Names are compared without regard to case, as HTTP requires, and the first matching header wins.
std::string EcmRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (Lower(n) == Lower(name)) return v;
  return {};
}

bool EcmRequest::HasHeader(const std::string& name) const {
  for (const auto& header : headers)
    if (Lower(header.first) == Lower(name)) return true;
  return false;
}

// Start fills log, tls and incoming before the listener accepts, and connection threads then read
// them without taking mutex_. A null log means nothing is logged, and a null tls means plain HTTP.
struct FakeEcmServer::Impl {
  FaultScript faults;
  std::unique_ptr<RequestLog> log;
  std::unique_ptr<asio::ssl::context> tls;
  fs::path incoming;  // where document parts arrive before they are stored
};

// The body of one request: text fields collected, file parts streamed to an
// incoming file; then the route's work and its answer.
class FakeEcmServer::Exchange : public MultipartListener {
 public:
  Exchange(FakeEcmServer& server, EcmRequest& request) : server_(server), request_(request) {
    std::string boundary;
    // Without a multipart boundary there is no reader, and Feed collects the body as plain text in
    // the request.
    if (MultipartReader::BoundaryOf(request.Header("Content-Type"), boundary))
      reader_ = std::make_unique<MultipartReader>(boundary, *this);
  }
  // Whatever way the exchange ends, an incoming file that Upload did not move into the store is
  // deleted, for example when a fault rule answered in place of the route.
  ~Exchange() override { DropIncoming(); }

  void Feed(const char* data, size_t size) {
    // The first error stays and later pieces are dropped, but ServeStream still reads the body to
    // its end. The client therefore gets the refusal as a normal answer, and the connection can
    // carry another request.
    if (!error_.empty()) return;
    if (reader_) {
      // The reader's own message is used only when no error was noted before.
      if (!reader_->Feed(data, size) && error_.empty()) error_ = "not a form: " + reader_->error();
      return;
    }
    if (request_.body.size() + size > kMaxTextBytes) {
      error_ = "body too large";
      return;
    }
    request_.body.append(data, size);
  }
  // The body stopped early: nothing of it is kept.
  void Cut() { DropIncoming(); }

  // The route's normal answer (its work done); status set.
  std::string Answer(int& status, const std::vector<std::pair<std::string, std::string>>& replaced) {
    status = 200;
    // The closing boundary must have been seen; otherwise a form that breaks off in its last part
    // could be stored as if it were whole.
    if (error_.empty() && reader_ && !reader_->complete()) error_ = "the form did not end";
    // A body error is answered before any route does its work, so a refused body changes nothing
    // in the store.
    if (!error_.empty()) return Failure(error_);
    if (request_.action == "regfol") return Regfol(replaced);
    if (request_.action == "authSetting") return AuthSetting(replaced);
    if (request_.action == "upload") return Upload(replaced);
    if (request_.action == "folderList") return FolderList(replaced);
    if (request_.action == "fileList") return FileList(replaced);
    status = 404;
    return Failure("no such route");
  }

 private:
  // A part with a file name is streamed to disk, and one without becomes a text field gathered in
  // value_. Returning false reports that the incoming file could not be opened.
  bool OnPartBegin(const MultipartPart& part) override {
    if (part.hasFileName) {
      filePart_ = true;
      fileName_ = part.fileName;
      fileBytes_ = 0;
      // A form with several file parts keeps only the last on disk, the one Upload stores, while
      // request_.files lists each part that ended.
      DropIncoming();
      // The counter gives every exchange its own file name, so uploads running at the same time do
      // not write into each other's file.
      incomingPath_ = server_.impl_->incoming / std::to_string(server_.NextIncoming());
      incoming_.open(incomingPath_, std::ios::binary | std::ios::trunc);
      return static_cast<bool>(incoming_);
    }
    filePart_ = false;
    name_ = part.name;
    value_.clear();
    return true;
  }
  bool OnPartData(const char* data, size_t size) override {
    if (filePart_) {
      incoming_.write(data, static_cast<std::streamsize>(size));
      fileBytes_ += size;
      return static_cast<bool>(incoming_);
    }
    // The count runs over all text fields of the form together, so many small fields reach the
    // limit just as one large field does.
    textBytes_ += size;
    if (textBytes_ > kMaxTextBytes) return false;
    value_.append(data, size);
    return true;
  }
  bool OnPartEnd() override {
    if (filePart_) {
      incoming_.close();
      request_.files.emplace_back(fileName_, fileBytes_);
      haveFile_ = true;
      return true;
    }
    request_.fields.emplace_back(name_, value_);
    return true;
  }

  // Can be called repeatedly, since the path is cleared once the file is removed. The stream is
  // closed first so that no write follows the removal.
  void DropIncoming() {
    if (incoming_.is_open()) incoming_.close();
    if (!incomingPath_.empty()) {
      std::error_code ec;
      fs::remove(incomingPath_, ec);
      incomingPath_.clear();
    }
  }

  std::string Regfol(const std::vector<std::pair<std::string, std::string>>& replaced) {
    // Both fields must be present and not empty, though their values are not checked against any
    // list of users.
    if (request_.Field("user").empty() || request_.Field("userId").empty()) return Failure("user is missing");
    std::string id, error;
    // Registering a path that already exists succeeds and gives back the ID it had, so a client
    // may repeat the request.
    if (!server_.MakeFolder(request_.Field("path"), id, error)) return Failure(error);
    const bool integer = server_.options_.integerFolderIds;
    return Success(
        [&](Writer& w, const std::map<std::string, std::string>& replacements) {
          if (replacements.count("folderId")) return;
          w.Key("folderId");
          if (integer)
            w.Uint64(std::stoull(id));
          else
            Text(w, id);
        },
        replaced);
  }

  std::string AuthSetting(const std::vector<std::pair<std::string, std::string>>& replaced) {
    // A bare JSON body, or the JSON text as the only field of a form.
    const std::string text = reader_ ? (request_.fields.empty() ? std::string() : request_.fields.front().second)
                                     : request_.body;
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    if (document.HasParseError() || !document.IsObject()) return Failure("the body is no JSON object");
    // A member that is missing or is not a string reads as empty, so the check below refuses it; a
    // numeric folderId in the JSON is refused in the same way.
    auto member = [&](const char* name) -> std::string {
      const auto it = document.FindMember(name);
      return it != document.MemberEnd() && it->value.IsString() ? it->value.GetString() : std::string();
    };
    const EcmAuthority authority{member("actType"), member("folderId"), member("userId")};
    if (authority.actType.empty() || authority.folderId.empty() || authority.userId.empty())
      return Failure("actType, folderId and userId are required");
    // An unknown folder is reported inside "data" while the outer status stays "SUCCESS", so a
    // client has to read both levels. Only authorities on known folders are recorded.
    const bool known = server_.KnowsFolderId(authority.folderId);
    if (known) server_.AddAuthority(authority);
    return Success(
        [&](Writer& w, const std::map<std::string, std::string>& replacements) {
          if (replacements.count("status")) return;
          w.Key("status");
          w.String(known ? "SUCCESS" : "FAIL");
          if (!known) {
            w.Key("message");
            w.String("unknown folder");
          }
        },
        replaced);
  }

  std::string Upload(const std::vector<std::pair<std::string, std::string>>& replaced) {
    if (request_.Field("user").empty()) return Failure("user is missing");
    if (!haveFile_ || incomingPath_.empty()) return Failure("no file part");
    fs::path relative;
    std::string normal;
    if (!StorePath(request_.Field("path"), relative, normal)) return Failure("bad path");
    const fs::path folder = server_.options_.storeRoot / relative;
    std::error_code ec;
    // The folder must exist already; unlike Regfol, an upload does not create it. The path "/" is
    // accepted here and means the store root itself.
    if (!fs::is_directory(folder, ec)) return Failure("path does not exist");
    if (!IsPlainFileName(fileName_)) return Failure("bad file name");
    // The whole document appears under its name in one step, so a listing does not show a
    // half-written one. On POSIX a file that already has this name is replaced. The incoming
    // folder is a sibling of the store, normally on the same file system, which rename needs.
    fs::rename(incomingPath_, folder / fileName_, ec);
    if (ec) return Failure("cannot store the document: " + ec.message());
    // The file now belongs to the store, so the exchange has nothing left to drop.
    incomingPath_.clear();
    const std::string docId = server_.NewDocumentId();
    return Success(
        [&](Writer& w, const std::map<std::string, std::string>& replacements) {
          if (replacements.count("document")) return;
          w.Key("document");
          w.StartArray();
          w.StartObject();
          w.Key("docId");
          Text(w, docId);
          w.EndObject();
          w.EndArray();
        },
        replaced);
  }

  std::string FolderList(const std::vector<std::pair<std::string, std::string>>& replaced) {
    const std::string user = request_.Field("user");
    if (user.empty()) return Failure("user is missing");
    const std::string parentId = request_.Field("folder");
    // Only folders with an ID can be listed: those made by MakeFolder or met in an earlier
    // listing. The store root never gets one, because MakeFolder refuses an empty normal path.
    const std::string path = server_.FolderPathOf(parentId);
    if (path.empty()) return Failure("unknown folder");
    fs::path relative;
    std::string normal;
    StorePath(path, relative, normal);
    const fs::path folder = server_.options_.storeRoot / relative;
    const std::vector<std::string> names = EntriesOf(folder, true);
    // A folder without subfolders is answered as a failure with a fixed message, not as an empty
    // list.
    if (names.empty()) return Failure(kNoFoldersMessage);
    const bool integer = server_.options_.integerFolderIds;
    return Success(
        [&](Writer& w, const std::map<std::string, std::string>& replacements) {
          if (replacements.count("folders")) return;
          w.Key("folders");
          w.StartArray();
          for (const auto& name : names) {
            const std::string childPath = normal + "/" + name;
            w.StartObject();
            w.Key("folderPath");
            Text(w, childPath);
            w.Key("name");
            Text(w, name);
            w.Key("folderId");
            // A subfolder put directly on the disk gets its ID here when it is first listed, and a
            // client can then list that subfolder by this ID.
            Id(w, server_.RegisterFolder(childPath), integer);
            w.Key("parentId");
            Id(w, parentId, integer);
            w.Key("childrenCount");
            // Counts direct subfolders only, not files or deeper levels.
            w.Uint64(EntriesOf(folder / name, true).size());
            w.EndObject();
          }
          w.EndArray();
        },
        replaced);
  }

  std::string FileList(const std::vector<std::pair<std::string, std::string>>& replaced) {
    const std::string user = request_.Field("user");
    if (user.empty()) return Failure("user is missing");
    const std::string path = server_.FolderPathOf(request_.Field("folder"));
    if (path.empty()) return Failure("unknown folder");
    uint64_t size = 0, number = 0;
    // Pages are counted from 1, and a page size or number of 0 is refused, which also keeps number
    // - 1 below from wrapping around.
    if (!Decimal(request_.Field("pgsz"), size) || !Decimal(request_.Field("pgno"), number) || size == 0 ||
        number == 0)
      return Failure("bad page");
    fs::path relative;
    std::string normal;
    StorePath(path, relative, normal);
    const fs::path folder = server_.options_.storeRoot / relative;
    const std::vector<std::string> names = EntriesOf(folder, false);
    // With 25 files and a page size of 10, page 3 covers indexes 20 to 24. Page 4 starts at
    // min(30, 25) = 25 and also ends there, so it is a success with an empty list.
    const uint64_t first = std::min<uint64_t>((number - 1) * size, names.size());
    const uint64_t last = std::min<uint64_t>(first + size, names.size());
    const bool integer = server_.options_.integerFolderIds;
    return Success(
        [&](Writer& w, const std::map<std::string, std::string>& replacements) {
          if (replacements.count("files")) return;
          w.Key("files");
          w.StartArray();
          for (uint64_t i = first; i < last; ++i) {
            const std::string& name = names[i];
            // The ID belongs to the store path, so listing the file again gives the same ID, and
            // ServeDocument can find the path from it.
            const std::string fileId = server_.FileIdOf(normal + "/" + name);
            std::error_code ec;
            w.StartObject();
            w.Key("downloadUrl");
            Text(w, server_.DocumentUrl(fileId, user));
            w.Key("name");
            Text(w, name);
            w.Key("docId");
            Text(w, "DOC" + fileId);
            w.Key("fileId");
            Id(w, fileId, integer);
            w.Key("contentSize");
            w.Uint64(fs::file_size(folder / name, ec));
            w.EndObject();
          }
          w.EndArray();
        },
        replaced);
  }

  FakeEcmServer& server_;
  EcmRequest& request_;
  std::unique_ptr<MultipartReader> reader_;
  std::string error_;
  bool filePart_ = false, haveFile_ = false;
  std::string name_, value_, fileName_;
  uint64_t fileBytes_ = 0, textBytes_ = 0;
  fs::path incomingPath_;
  std::ofstream incoming_;
};

// The listener hands each connection's socket to Serve. Nothing is bound until Start.
FakeEcmServer::FakeEcmServer(FakeEcmServerOptions options)
    : options_(std::move(options)),
      impl_(std::make_unique<Impl>()),
      listener_([this](ThreadedListener::Socket& socket) { Serve(socket); }) {}

FakeEcmServer::~FakeEcmServer() { Stop(); }

void FakeEcmServer::Start() {
  // A client that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
  const auto address = asio::ip::make_address(options_.bindAddress);
  // Keeps a server that accepts every user from being reachable from other machines.
  if (!address.is_loopback()) throw std::runtime_error("the fake ECM server binds loopback addresses only");
  if (options_.storeRoot.empty()) throw std::runtime_error("the fake ECM server needs a store folder");
  fs::create_directories(options_.storeRoot);
  // For a store "/tmp/store" this is "/tmp/store.incoming". Being outside the store, unfinished
  // uploads do not show up in its listings.
  impl_->incoming = options_.storeRoot.parent_path() / (options_.storeRoot.filename().string() + ".incoming");
  fs::create_directories(impl_->incoming);
  if (!options_.logPath.empty()) impl_->log = std::make_unique<RequestLog>(options_.logPath);
  if (options_.tls) {
    const TlsIdentity identity = MakeSelfSignedIdentity();
    // Kept so that a client can be told to trust this run's self-signed certificate.
    certificatePem_ = identity.certificatePem;
    impl_->tls = MakeTlsServerContext(identity);
  }
  const tcp::endpoint endpoint(address, options_.port);
  // The port comes from the listener, not from the options, so BaseUrl is meaningful only after
  // this line. Accepting starts last, once everything the connection threads read is in place.
  port_ = listener_.Listen(endpoint);
  listener_.StartAccepting();
}

void FakeEcmServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call, such as the destructor's after an explicit Stop, returns at once.
    if (stopping_) return;
    stopping_ = true;
  }
  // Wakes the threads held in Wait by a delay before the listener is stopped, so they do not sit
  // out their remaining time.
  changed_.notify_all();
  listener_.Stop();
}

std::string FakeEcmServer::BaseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://" + options_.bindAddress + ":" + std::to_string(port_);
}

bool FakeEcmServer::SetFaults(const std::string& json, std::string& error) { return impl_->faults.Set(json, error); }

void FakeEcmServer::ClearFaults() { impl_->faults.Clear(); }

std::vector<EcmRequest> FakeEcmServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<EcmRequest> FakeEcmServer::Requests(const std::string& action) const {
  std::vector<EcmRequest> out;
  // Filters the copy the other overload makes, so the mutex is not held during the loop and must
  // not be taken here.
  for (auto& request : Requests())
    if (request.action == action) out.push_back(request);
  return out;
}

size_t FakeEcmServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

bool FakeEcmServer::WaitForRequests(size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // True as soon as count requests have been recorded since the server was made, false when the
  // bound passes first. Requests count once Record has run, not when they arrive.
  return changed_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

std::string FakeEcmServer::FolderId(const std::string& path) const {
  fs::path relative;
  std::string normal;
  // The path is normalised as in MakeFolder, so "/docs/a/" finds the ID of "/docs/a". An unknown
  // or bad path gives an empty text, and no ID is made.
  if (!StorePath(path, relative, normal)) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = folderIds_.find(normal);
  return it == folderIds_.end() ? std::string() : it->second;
}

std::vector<EcmAuthority> FakeEcmServer::Authorities() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return authorities_;
}

bool FakeEcmServer::Wait(uint64_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True when the whole delay passed, false when Stop cut it short; callers then close the
  // connection without answering.
  return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

void FakeEcmServer::Record(const EcmRequest& request) {
  if (impl_->log) {
    ActionRequest logged;
    logged.head.method = "POST";
    logged.head.target = request.target;
    logged.head.headers = request.headers;
    logged.head.peerAddress = options_.bindAddress;
    logged.head.localPort = port_;
    logged.keySource = "plain";
    for (const auto& [name, value] : request.fields) logged.fields.push_back({name, value, value, false});
    for (const auto& [name, bytes] : request.files) logged.parts.push_back({"file", name, bytes});
    if (!request.body.empty()) logged.notes.push_back("body: " + request.body);
    if (!request.answer.empty()) logged.notes.push_back("answer: " + request.answer);
    LogEntry entry;
    // The entry only points at logged, which therefore has to outlive the Write call.
    entry.request = &logged;
    entry.action = request.action;
    entry.status = request.status;
    entry.answerForm = "plain";
    entry.outcome = request.outcome;
    impl_->log->Write(entry);
  }
  {
    // The request joins the list only after its log entry was written, and the mutex is released
    // before the waiters are woken.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  changed_.notify_all();
}

bool FakeEcmServer::MakeFolder(const std::string& path, std::string& id, std::string& error) {
  fs::path relative;
  std::string normal;
  // An empty normal path is the store root, which cannot be registered as a folder.
  if (!StorePath(path, relative, normal) || normal.empty()) {
    error = "bad path";
    return false;
  }
  std::error_code ec;
  fs::create_directories(options_.storeRoot / relative, ec);
  if (ec || !fs::is_directory(options_.storeRoot / relative)) {
    error = "cannot create the folder";
    return false;
  }
  // Taken only after the disk work. The mutex is not recursive, so code that already holds it must
  // not call this or the other ID methods.
  std::lock_guard<std::mutex> lock(mutex_);
  // An existing entry is left as it is, so a path keeps its ID while the server lives. With
  // nextFolder_ at 1, a new folder becomes "1001" with integer IDs and "F1" otherwise.
  auto [it, made] = folderIds_.emplace(normal, std::string());
  if (made)
    it->second = options_.integerFolderIds ? std::to_string(1000 + nextFolder_++) : "F" + std::to_string(nextFolder_++);
  id = it->second;
  return true;
}

std::string FakeEcmServer::RegisterFolder(const std::string& path) {
  std::string id, error;
  return MakeFolder(path, id, error) ? id : std::string();
}

std::string FakeEcmServer::RegisterFile(const std::string& path) {
  fs::path relative;
  std::string normal;
  if (!StorePath(path, relative, normal) || normal.empty()) return {};
  // Gives the ID without checking that the file exists; a request for a document that is not there
  // is answered with 404.
  return FileIdOf(normal);
}

std::string FakeEcmServer::FolderPathOf(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The map is keyed by path, so finding a path by its ID means going through all entries.
  for (const auto& [path, known] : folderIds_)
    if (known == id) return path;
  return {};
}

std::string FakeEcmServer::FileIdOf(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Works like the folder IDs but with its own counter and the bases 5000 and "E". The
  // integerFolderIds option decides the form of file IDs as well.
  auto [it, made] = fileIds_.emplace(path, std::string());
  if (made)
    it->second = options_.integerFolderIds ? std::to_string(5000 + nextFile_++) : "E" + std::to_string(nextFile_++);
  return it->second;
}

std::string FakeEcmServer::FilePathOf(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [path, known] : fileIds_)
    if (known == id) return path;
  return {};
}

bool FakeEcmServer::KnowsFolderId(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [path, known] : folderIds_)
    if (known == id) return true;
  return false;
}

std::string FakeEcmServer::NewDocumentId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return "D" + std::to_string(nextDocument_++);
}

uint64_t FakeEcmServer::NextIncoming() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextIncoming_++;
}

void FakeEcmServer::AddAuthority(const EcmAuthority& authority) {
  std::lock_guard<std::mutex> lock(mutex_);
  authorities_.push_back(authority);
}

void FakeEcmServer::Serve(ThreadedListener::Socket& socket) {
  try {
    if (impl_->tls) {
      // The TLS stream only refers to the socket, so the listener can still close the socket
      // itself.
      asio::ssl::stream<tcp::socket&> stream(socket, *impl_->tls);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      // A client that fails the handshake, for instance because it rejects the certificate, is
      // dropped without a recorded request.
      if (!ec) ServeStream(stream, socket);
    } else {
      ServeStream(socket, socket);
    }
  } catch (const std::exception&) {
  }
  listener_.Close(socket);
}

// Stream is the TLS stream or the plain socket and carries the bytes, while socket is always the
// raw one beneath it and is used for closing. The loop handles one request per pass for as long as
// the connection is kept alive.
template <class Stream>
void FakeEcmServer::ServeStream(Stream& stream, tcp::socket& socket) {
  // Lives across requests, because a read may already have taken in the first bytes of the next
  // one.
  beast::flat_buffer buffer;
  const std::unique_ptr<char[]> piece(new char[kPiece]);
  auto close = [&](bool reset) { listener_.Close(socket, reset); };
  for (;;) {
    // A Beast parser serves one message only, so each pass makes a new one. The buffer body lets
    // the loop below take the content piece by piece.
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    // Boost 1.74 compares the length with an unset limit as "exceeded".
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    // This is also the normal end, when the client closes a kept-alive connection between
    // requests.
    if (ec) return close(false);
    auto& message = parser.get();
    EcmRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.action = ActionOf(request.target.substr(0, request.target.find('?')));
    const bool keepAlive = message.keep_alive();
    // Such a client holds its body back until it is told to go on, so the interim answer must be
    // sent before the first body read.
    if (!parser.is_done() && beast::iequals(request.Header("Expect"), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(stream, asio::buffer(kContinue), ec);
      if (ec) return close(false);
    }
    // Rules name a document by its file name.
    const std::string faultName =
        IsDocumentAction(request.action)
            ? fs::path(FilePathOf(DocumentIdOf(request.target.substr(0, request.target.find('?'))))).filename().string()
            : std::string();
    // Looked up before the body is read, since a rule may cut the connection partway through it.
    const std::optional<FaultRule> fault =
        request.action.empty() ? std::nullopt : impl_->faults.Match(request.action, faultName);
    std::optional<uint64_t> cutAt;
    bool reset = false;
    // When a rule sets both limits, the reset wins over the plain close.
    if (fault && fault->resetAfterRequestBytes) {
      cutAt = fault->resetAfterRequestBytes;
      reset = true;
    } else if (fault && fault->closeAfterRequestBytes) {
      cutAt = fault->closeAfterRequestBytes;
    }

    Exchange exchange(*this, request);
    uint64_t bodyBytes = 0;
    while (!parser.is_done()) {
      size_t want = kPiece;
      if (cutAt) {
        if (bodyBytes >= *cutAt) break;
        // Never asks for more than is left before the cut: with a cut at 100000 bytes the first
        // piece may hold 65536 and the second 34464.
        want = static_cast<size_t>(std::min<uint64_t>(want, *cutAt - bodyBytes));
      }
      message.body().data = piece.get();
      message.body().size = want;
      http::read(stream, buffer, parser, ec);
      // Only says that the piece is full while more of the body follows, so it is no error here.
      if (ec == http::error::need_buffer) ec = {};
      // The parser lowers size to the room left in the piece, so the difference is what arrived.
      const size_t got = want - message.body().size;
      if (got > 0) {
        exchange.Feed(piece.get(), got);
        bodyBytes += got;
      }
      // The client went away or sent something unreadable in mid-body. The request is still
      // recorded, as "closed", so a test can see it.
      if (ec) {
        exchange.Cut();
        request.outcome = "closed";
        Record(request);
        return close(false);
      }
    }
    // A body that ends before the cut is read whole and answered as usual. A cut at 0 applies even
    // to a request without a body, whose parser is done from the start.
    if (cutAt && (!parser.is_done() || *cutAt == 0)) {
      exchange.Cut();
      request.outcome = reset ? "reset" : "cut";
      Record(request);
      return close(reset);
    }

    // Documents do not pass through Answer or the string response below; ServeDocument writes and
    // records its own answer unless a rule replaces it.
    if (IsDocumentAction(request.action) && !(fault && fault->ReplacesAnswer())) {
      if (fault && fault->delayMs > 0 && !Wait(fault->delayMs)) return close(false);
      if (!ServeDocument(stream, request, keepAlive) || !keepAlive) return close(false);
      continue;
    }

    http::response<http::string_body> response;
    response.version(message.version());
    if (fault && fault->ReplacesAnswer()) {
      // The route's work is not done in this case: no folder is made, and an uploaded file is
      // deleted with the exchange.
      FaultAnswer(*fault, BaseUrl(), request, response);
    } else {
      int status = 200;
      // Here the rule, if any, leaves the route to do its work and only overrides members of its
      // "data".
      request.answer = exchange.Answer(status, fault ? fault->tags : std::vector<std::pair<std::string, std::string>>());
      response.result(static_cast<unsigned>(status));
    }
    request.status = static_cast<int>(response.result_int());
    if (fault && fault->delayMs > 0 && !Wait(fault->delayMs)) return close(false);
    if (fault && fault->stall) {
      request.outcome = "stalled";
      // Recorded before the wait, with status 0 because no answer went out, so a test can see the
      // request while its client is still hanging.
      request.status = 0;
      Record(request);
      // No answer: wait until the peer gives up or the server stops.
      char probe;
      stream.read_some(asio::buffer(&probe, 1), ec);
      return close(false);
    }
    request.outcome = "answered";
    // Recorded before sending, so a test that has received the answer also finds the request in
    // the list.
    Record(request);
    response.set(http::field::content_type, "application/json; charset=UTF-8");
    response.body() = request.answer;
    response.keep_alive(keepAlive);
    response.prepare_payload();
    http::write(stream, response, ec);
    if (ec || !keepAlive) return close(false);
  }
}

template <class Stream>
bool FakeEcmServer::ServeDocument(Stream& stream, EcmRequest& request, bool keepAlive) {
  const std::string path = FilePathOf(DocumentIdOf(request.target.substr(0, request.target.find('?'))));
  fs::path relative;
  std::string normal;
  std::ifstream in;
  uint64_t size = 0;
  // An unknown ID, or a file that has since gone, leaves in closed, and that is what leads to the
  // 404 below.
  if (!path.empty() && StorePath(path, relative, normal)) {
    std::error_code ec;
    size = fs::file_size(options_.storeRoot / relative, ec);
    if (!ec) in.open(options_.storeRoot / relative, std::ios::binary);
  }
  int status = 200;
  uint64_t first = 0, last = size;  // last: one past the final byte
  std::string text;                 // the body of an answer without the document
  const std::string range = request.Header("Range");
  if (request.method != "GET" && request.method != "HEAD") {
    status = 405;
    text = "GET only";
  } else if (!in.is_open()) {
    status = 404;
    text = "no such document";
  } else if (StartsWith(range, "bytes=") && range.find(',') == std::string::npos) {
    // "bytes=a-b" or "bytes=a-"; any other form is ignored, as HTTP allows.
    const std::string bounds = range.substr(6);
    const size_t dash = bounds.find('-');
    uint64_t a = 0, b = 0;
    const bool openEnd = dash != std::string::npos && dash + 1 == bounds.size();
    // For a size of 8, "bytes=5-9" gives first 5 and last min(10, 8) = 8, thus three bytes.
    // "bytes=-5" has no start, so Decimal fails and the whole document is sent with 200, as it is
    // when the end lies before the start.
    if (dash != std::string::npos && Decimal(bounds.substr(0, dash), a) &&
        (openEnd || (Decimal(bounds.substr(dash + 1), b) && b >= a))) {
      // An empty document has no first byte, so even "bytes=0-" is answered with 416.
      if (a >= size) {
        status = 416;
        text = "range not satisfiable";
      } else {
        status = 206;
        first = a;
        last = openEnd ? size : std::min(b + 1, size);
      }
    }
  }
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     (status == 200   ? "OK"
                      : status == 206 ? "Partial Content"
                      : status == 404 ? "Not Found"
                      : status == 405 ? "Method Not Allowed"
                                      : "Range Not Satisfiable") +
                     "\r\n";
  // The length of the slice for a document and of the message for an error. A HEAD answer carries
  // the same length although no body follows.
  const uint64_t length = status == 200 || status == 206 ? last - first : text.size();
  head += std::string("Content-Type: ") + (text.empty() ? "application/octet-stream" : "text/plain") + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\nAccept-Ranges: bytes\r\n";
  if (status == 206)
    head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last - 1) + "/" +
            std::to_string(size) + "\r\n";
  if (status == 416) head += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  request.status = status;
  request.answer = text;
  request.outcome = "answered";
  Record(request);

  boost::system::error_code ec;
  asio::write(stream, asio::buffer(head), ec);
  if (ec) return false;
  if (request.method == "HEAD") return true;
  if (!text.empty()) {
    asio::write(stream, asio::buffer(text), ec);
    return !ec;
  }
  // The document goes out piece by piece: it is never held whole.
  in.seekg(static_cast<std::streamoff>(first));
  const std::unique_ptr<char[]> piece(new char[kPiece]);
  for (uint64_t left = length; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
    in.read(piece.get(), static_cast<std::streamsize>(want));
    // The file became shorter after its size was taken. The promised length can no longer be met,
    // so false makes the caller close the connection and the client sees a broken transfer.
    if (static_cast<size_t>(in.gcount()) != want) return false;
    asio::write(stream, asio::buffer(piece.get(), want), ec);
    if (ec) return false;
    left -= want;
  }
  return true;
}

}  // namespace velo::testkit
