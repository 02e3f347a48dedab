/*
 * Serves content to a downloading agent and answers the notices it sends about its downloads.
 * MatchRoute names an action from a request's port, method, path and query; the route factory
 * turns that name into a one-request call, whose Finish builds the answer. File bytes come from
 * the context's catalog and leave as a streamed source, so ranges are cut by offset and not copied
 * into the answer. Presigned URLs made by one call are checked by another through the same
 * signature text. DownloadContext holds what outlives a request: addresses, slice notice counts,
 * relay steps and put tokens, guarded by its mutex.
 */
#include "testkit/transfer/DownloadActions.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "testkit/transfer/PeerCipher.h"
#include "testkit/transfer/UploadActions.h"

namespace velo::testkit {

namespace fs = std::filesystem;

namespace {

const char kOctets[] = "application/octet-stream";
const char kJson[] = "application/json";

// The job-wide pair is recognised by its empty transferId and is looked for at the end of the
// candidate list alone. If the list is empty or ends with a pair bound to a transfer, the result
// is an empty pair, which callers read as "no key".
AesKeyPair JobPair(const PeerKeys& keys) {
  const auto candidates = keys.Candidates();
  if (!candidates.empty() && candidates.back().transferId.empty()) return candidates.back();
  return {};
}

// Settings win over defaults: an empty serveRoot becomes root/serve, and an empty serveKey brings
// in the job pair. Key and iv are replaced together, so a serveIv given without a serveKey is
// dropped.
ServePlace PlaceOf(const fs::path& root, const DownloadSettings& settings, const PeerKeys& keys) {
  ServePlace place;
  place.serveRoot = settings.serveRoot.empty() ? root / "serve" : settings.serveRoot;
  place.cacheFolder = root / ".cache";
  place.key = settings.serveKey;
  place.iv = settings.serveIv;
  if (place.key.empty()) {
    const AesKeyPair job = JobPair(keys);
    place.key = job.key;
    place.iv = job.iv;
  }
  return place;
}

// Without a "?" find gives npos and substr returns the whole target. The result is still escaped.
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// The query's values by name (the last one of a repeated name).
std::map<std::string, std::string> QueryOf(const std::string& target) {
  // Pieces are split at "&" before decoding, so an escaped "&" or "=" stays inside its value. Only
  // the first "=" separates: "a=b=c" gives a the value "b=c", and a bare "a" is present with an
  // empty value. A "+" stays a plus, since plusIsSpace is left false.
  std::map<std::string, std::string> out;
  const size_t question = target.find('?');
  if (question == std::string::npos) return out;
  std::stringstream pieces(target.substr(question + 1));
  std::string piece;
  while (std::getline(pieces, piece, '&')) {
    if (piece.empty()) continue;
    const size_t equals = piece.find('=');
    out[PercentDecode(piece.substr(0, equals))] = equals == std::string::npos ? "" : PercentDecode(piece.substr(equals + 1));
  }
  return out;
}

// The split comes before the decoding, so a name that holds an escaped "/" is not cut at it.
std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return PercentDecode(slash == std::string::npos ? path : path.substr(slash + 1));
}

bool Number(const std::string& text, uint64_t& value) { return ParseDecimal(text, value); }

bool IsUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// The digit's value, or -1 for a character that is no hex digit, which callers test with a sign
// check. With upperOnly "a" to "f" count as no digit: WireFormError asks for that in paths but not
// in queries.
int HexValue(char c, bool upperOnly) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (!upperOnly && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Why a request target is not one the agent writes, empty when it is. Its
// path is made of unreserved bytes and "/", every other byte an upper-case
// escape, and nothing escaped that needs no escape: a client that sends a
// name unescaped, or decodes an escape it should keep, is refused here
// rather than served by luck. Its query has no blank, "#", control or
// non-ASCII byte, and a "%" only as an escape (values a file URL carried
// keep their own escapes, so their case is free).
std::string WireFormError(const std::string& target) {
  const size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (IsUnreserved(c) || c == '/') continue;
    if (c != '%') return "the path holds an unescaped byte " + std::to_string(c) + " at " + std::to_string(i);
    // The low digit is looked at only once the high one was valid, which also proves that both lie
    // inside the path. "%20" passes, "%2f" fails for its lower case, and "%41" fails below because
    // it is "A", a byte that needs no escape.
    const int high = i + 2 < path.size() ? HexValue(path[i + 1], true) : -1;
    const int low = high >= 0 ? HexValue(path[i + 2], true) : -1;
    if (low < 0) return "the path holds a \"%\" that is no upper-case escape at " + std::to_string(i);
    if (IsUnreserved(static_cast<unsigned char>(high * 16 + low)))
      return "the path escapes a byte that needs no escape at " + std::to_string(i);
    // Steps over the two digits just checked; the loop's own increment steps over the "%".
    i += 2;
  }
  if (question == std::string::npos) return {};
  const std::string query = target.substr(question + 1);
  for (size_t i = 0; i < query.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(query[i]);
    if (c <= 0x20 || c >= 0x7F || c == '#')
      return "the query holds an unescaped byte " + std::to_string(c) + " at " + std::to_string(i);
    if (c == '%' && (i + 2 >= query.size() || HexValue(query[i + 1], false) < 0 || HexValue(query[i + 2], false) < 0))
      return "the query holds a \"%\" that is no escape at " + std::to_string(i);
  }
  return {};
}

// The content path of a URL path as the text a storage signature covers:
// its components decoded, joined by "/"; empty when it names nothing.
std::string SignedPathText(const std::string& where, const std::string& contentPath) {
  // Signing the decoded components makes the signature independent of how the path is escaped:
  // where "0-99" and "/files/a%20b" give "0-99/files/a b". Both the signing and the checking side
  // build their text here, so a change to this form reaches both.
  std::vector<std::string> parts;
  if (!ContentCatalog::SplitPath(contentPath, parts) || parts.empty()) return {};
  std::string text = where;
  for (const auto& part : parts) text += "/" + part;
  return text;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool IsContentPath(const std::string& path) {
  return StartsWith(path, "/files/") || StartsWith(path, "/gen/") || StartsWith(path, "/enc/");
}

// "bytes=a-b", "bytes=a-" or "bytes=-n"; false for other forms.
bool ParseRange(const std::string& header, uint64_t size, uint64_t& first, uint64_t& last, bool& satisfiable) {
  // The return value tells whether the header has a supported form, and satisfiable whether the
  // range touches the file; first and last are usable only when both are true. For a size of 1000,
  // "bytes=-100" gives 900 to 999, "bytes=500-" gives 500 to 999, and "bytes=1000-" parses but is
  // not satisfiable. A list with a comma is not supported.
  if (!StartsWith(header, "bytes=") || header.find(',') != std::string::npos) return false;
  const std::string bounds = header.substr(6);
  const size_t dash = bounds.find('-');
  if (dash == std::string::npos) return false;
  const std::string a = bounds.substr(0, dash), b = bounds.substr(dash + 1);
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    // A suffix of zero bytes names no range, so it is turned down as a form and not reported as
    // unsatisfiable.
    if (!Number(b, y) || y == 0) return false;
    satisfiable = size > 0;
    // A suffix longer than the file means the whole file, so the subtraction must not go below
    // zero.
    first = size > y ? size - y : 0;
    last = size > 0 ? size - 1 : 0;
    return true;
  }
  if (!Number(a, x) || (!b.empty() && (!Number(b, y) || y < x))) return false;
  satisfiable = x < size;
  first = x;
  // An end past the file is clipped to its last byte.
  last = b.empty() || y >= size ? (size > 0 ? size - 1 : 0) : y;
  return true;
}

// Offsets given to read count from the start of the range, so first is added back. The lambda's
// copy of the shared pointer keeps the content alive, and with it the descriptor, until the last
// copy of the source is gone.
std::shared_ptr<BodySource> SourceOf(std::shared_ptr<Content> content, uint64_t first, uint64_t length) {
  auto source = std::make_shared<BodySource>();
  source->length = length;
  source->fileDescriptor = content->FileDescriptor();
  source->fileOffset = first;
  source->read = [content, first](uint64_t at, char* out, size_t size) { return content->Read(first + at, out, size); };
  return source;
}

Answer Bytes(int status, std::shared_ptr<Content> content, uint64_t first, uint64_t length) {
  Answer answer = Answer::Status(status, "");
  answer.contentType = kOctets;
  answer.stream = SourceOf(std::move(content), first, length);
  return answer;
}

// The reason goes both to the request's notes and into the body, so the log and the client show
// the same text.
Answer NotFound(ActionRequest& request, const std::string& why) {
  request.notes.push_back(why);
  return Answer::Status(404, why + "\n");
}

Answer Unsatisfiable(uint64_t size) {
  Answer answer = Answer::Status(416, "");
  answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
  return answer;
}

// Another digest of the same form, for a scripted wrong integrity answer.
std::string Spoil(std::string hex) {
  // A final "0" becomes "1" and any other digit becomes "0", so the digest keeps its length and
  // differs from the true one. An empty text stays empty.
  if (!hex.empty()) hex.back() = hex.back() == '0' ? '1' : '0';
  return hex;
}

// ---------------------------------------------------------------------------
// Calls of the routes.

class DownloadCall : public ActionCall {
 public:
  explicit DownloadCall(DownloadContext& context) : context_(context) {}

 protected:
  // Held by reference, so the context must outlive the calls made for it.
  DownloadContext& context_;
};

// Serves one content path in four kinds. "streamSlice" and "integrity" take their bounds from
// query fields in Stream; "getFile" and "rangeSlice" share the Range header path in Finish, where
// the header and not the kind decides between 200 and 206.
class FetchCall : public DownloadCall {
 public:
  FetchCall(DownloadContext& context, std::string kind) : DownloadCall(context), kind_(std::move(kind)) {}

  Answer Finish(ActionRequest& request) override {
    const std::string path = PathOf(request.head.target);
    if (kind_ == "streamSlice" || kind_ == "integrity") return Stream(request, path);
    std::string error;
    auto content = context_.catalog.Open(path, error);
    if (!content) return NotFound(request, error);
    const std::string range = request.head.Header("Range");
    if (range.empty()) return Bytes(200, content, 0, content->size());
    uint64_t first = 0, last = 0;
    bool satisfiable = false;
    // A Range header that cannot be read is ignored rather than refused, with a note left for the
    // log, and the client gets a 200 with the full length.
    if (!ParseRange(range, content->size(), first, last, satisfiable)) {
      request.notes.push_back("Range \"" + range + "\" is not one range; the whole file is sent");
      return Bytes(200, content, 0, content->size());
    }
    if (!satisfiable) return Unsatisfiable(content->size());
    // Both bounds are inclusive, hence the + 1: "bytes=0-99" sends 100 bytes. ParseRange has
    // already clipped last to the file.
    Answer answer = Bytes(206, content, first, last - first + 1);
    answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                     std::to_string(content->size()));
    return answer;
  }

 private:
  // Answers with the bytes from _StartOffset to _EndOffset, both inclusive, or with their digest.
  // Bytes go out as a plain 200 without Content-Range, since the bounds came from the query and
  // not from a Range header.
  Answer Stream(ActionRequest& request, const std::string& path) {
    uint64_t first = 0, last = 0;
    if (!Number(request.Value("_StartOffset"), first) || !Number(request.Value("_EndOffset"), last) || last < first)
      return Answer::Status(400, "_StartOffset and _EndOffset must be decimal offsets, the end not before the start\n");
    // These two values are decrypted for the notes alone: the candidates are tried in order until
    // one works, and the answer is the same whether or not any does.
    for (const char* name : {"_en", "_et"}) {
      const std::string raw = request.Value(name);
      if (raw.empty()) continue;
      bool decrypted = false;
      for (const auto& pair : context_.keys.Candidates()) {
        bool ok = false;
        const std::string plain = AesDecryptBase64(pair.key, pair.iv, raw, ok);
        if (ok) {
          request.notes.push_back(std::string(name) + " decrypts to \"" + plain + "\"");
          decrypted = true;
          break;
        }
      }
      if (!decrypted) request.notes.push_back(std::string(name) + " does not decrypt under any key");
    }
    std::shared_ptr<Content> content;
    if (request.Value("_IsDisableIO") == "true") {
      // A virtual slice: bytes made on the fly, whatever the path names.
      content = MakeGeneratedContent(0, last + 1);
    } else {
      std::string error;
      content = context_.catalog.Open(path, error);
      if (!content) return NotFound(request, error);
    }
    const uint64_t size = content->size();
    // An empty file has no byte 0, yet a slice that starts there is accepted and gives a length of
    // 0. Any other start at or past the end gets a 416.
    if (first >= size && !(size == 0 && first == 0)) return Unsatisfiable(size);
    // The end is clipped before the length is computed: for a size of 1000, offsets 900 to 1999
    // become 900 to 999, which is 100 bytes. The separate case for size 0 keeps size - 1 from
    // wrapping around.
    last = size == 0 ? 0 : std::min(last, size - 1);
    const uint64_t length = size == 0 ? 0 : last - first + 1;
    // The digest covers the same clipped range that a "streamSlice" with these offsets would send,
    // so the two can be compared. A fault rule may spoil it first, and the text may then be
    // encrypted by AnswerText.
    if (kind_ == "integrity") {
      std::string hex;
      if (!ContentMd5(*content, first, length, hex)) return Answer::Status(500, "cannot read the range\n");
      if (request.wrongIntegrity) hex = Spoil(hex);
      return Answer::Status(200, context_.AnswerText(hex));
    }
    return Bytes(200, content, first, length);
  }

  const std::string kind_;
};

// DownloadStart, DownloadComplete, DownloadCancel, DownloadError: recorded
// with their query; the success answer carries no file_code (the agent
// takes any code, even 0, as a refusal). A script adds tags.
class FileActionCall : public ActionCall {
 public:
  // A default Answer is a 200 without tags, which is how the success answer comes to have no code.
  Answer Finish(ActionRequest&) override { return Answer(); }
};

// Builds one page of a JSON file listing from a path below "/list/". A directory under the serve
// root is listed by its files; a ".json" file there is read as a script whose entries are sent
// instead. Both fill one array, which is then cut by _offset and _pageSize, except for endless
// scripts, which make their page directly.
class ListingCall : public DownloadCall {
 public:
  using DownloadCall::DownloadCall;

  // "{base}" in an entry's downloadUrl is the server's URL; "{n}" in its
  // downloadUrl and printFileName is the entry's place in the listing.
  static void FillEntry(rapidjson::Value& entry, const std::string& base, const std::string& index,
                        rapidjson::Document::AllocatorType& alloc) {
    // Entries that are no objects, and keys that are absent or no strings, pass through unchanged,
    // so a script can send malformed entries on purpose.
    if (!entry.IsObject()) return;
    for (const char* key : {"downloadUrl", "printFileName"}) {
      if (!entry.HasMember(key) || !entry[key].IsString()) continue;
      std::string text = entry[key].GetString();
      // The search resumes after the inserted text, so a replacement that itself contained the
      // placeholder could not make the loop run forever.
      if (std::string(key) == "downloadUrl")
        for (size_t at = text.find("{base}"); at != std::string::npos; at = text.find("{base}", at + base.size()))
          text.replace(at, 6, base);
      // An empty index means the entry has no number, and "{n}" then stays in the text as written.
      if (!index.empty())
        for (size_t at = text.find("{n}"); at != std::string::npos; at = text.find("{n}", at + index.size()))
          text.replace(at, 3, index);
      // Passing the allocator makes the document copy the characters, which is needed because text
      // ends with this loop pass.
      entry[key].SetString(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), alloc);
    }
  }

  // A listing that never ends ({"endless": true, "files": [...]}): every
  // page is full and not the last, its entries the script's, round and
  // round, each numbered by its place, so every entry names a file of its
  // own.
  static Answer EndlessPage(const rapidjson::Value& files, const std::string& base, uint64_t offset,
                            uint64_t pageSize) {
    // Without this check the modulo below would divide by zero.
    if (files.Empty()) return Answer::Status(500, "an endless listing needs at least one entry\n");
    rapidjson::Document page(rapidjson::kObjectType);
    auto& alloc = page.GetAllocator();
    rapidjson::Value entries(rapidjson::kArrayType);
    // The place in the listing picks the entry and numbers it: with 3 entries, offset 4 and a page
    // of 2, places 4 and 5 use entries 1 and 2 and put "4" and "5" where "{n}" stood.
    for (uint64_t i = offset; i < offset + pageSize; ++i) {
      // A deep copy, so the script's entry keeps its placeholders for the next time round.
      rapidjson::Value entry(files[static_cast<rapidjson::SizeType>(i % files.Size())], alloc);
      FillEntry(entry, base, std::to_string(i), alloc);
      entries.PushBack(entry, alloc);
    }
    page.AddMember("isFinish", false, alloc);
    page.AddMember("files", entries, alloc);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    page.Accept(w);
    Answer answer = Answer::Status(200, buffer.GetString());
    answer.contentType = kJson;
    return answer;
  }

  Answer Finish(ActionRequest& request) override {
    // An absent _offset starts at the first entry and an absent _pageSize takes the configured
    // size. A page size of 0 is refused below, as a client could not advance with it.
    uint64_t offset = 0, pageSize = context_.settings.listPageSize;
    const std::string offsetText = request.Value("_offset");
    if (!offsetText.empty() && !Number(offsetText, offset)) return Answer::Status(400, "bad _offset\n");
    const std::string pageText = request.Value("_pageSize");
    if (!pageText.empty() && (!Number(pageText, pageSize) || pageSize == 0)) return Answer::Status(400, "bad _pageSize\n");
    std::vector<std::string> parts;
    const std::string path = PathOf(request.head.target);
    // The first component is "list" itself, so a listing needs at least one more. The loop below
    // starts at 1 for the same reason.
    if (!ContentCatalog::SplitPath(path, parts) || parts.size() < 2) return NotFound(request, "no listing " + path);
    fs::path place = context_.catalog.place().serveRoot;
    std::string urlFolder;
    // Builds two forms of the same folder side by side: place on disk and urlFolder for the links,
    // the latter from decoded components and so in plain text.
    for (size_t i = 1; i < parts.size(); ++i) {
      place /= parts[i];
      urlFolder += "/" + parts[i];
    }
    const std::string base = context_.BaseOf(request.head);
    rapidjson::Document entries(rapidjson::kArrayType);
    auto& alloc = entries.GetAllocator();
    std::error_code ec;
    // symlink_status looks at the link and not at its target, so a place that is itself a symbolic
    // link is neither listed nor read as a script.
    if (fs::is_directory(fs::symlink_status(place, ec))) {
      std::vector<std::pair<std::string, uint64_t>> files;
      // is_regular_file follows links, so links to files have to be excluded separately.
      for (const auto& item : fs::directory_iterator(place, ec))
        if (item.is_regular_file(ec) && !item.is_symlink(ec))
          files.emplace_back(item.path().filename().string(), item.file_size(ec));
      // Directory order is unspecified, while each page is a separate request that reads the
      // directory again. Sorting by name gives the pages one common order, so entries are neither
      // skipped nor repeated while the folder stays unchanged.
      std::sort(files.begin(), files.end());
      for (const auto& [name, size] : files) {
        rapidjson::Value entry(rapidjson::kObjectType);
        // The path as plain text, as a page gives it: the agent escapes
        // each segment itself ("%" included), only query values keep theirs.
        const std::string url = base + "/files" + urlFolder + "/" + name;
        // The allocator argument copies the characters; without it the entry would point into url,
        // which ends with this pass.
        entry.AddMember("downloadUrl", rapidjson::Value(url.c_str(), alloc), alloc);
        entry.AddMember("printFileName", rapidjson::Value(name.c_str(), alloc), alloc);
        entry.AddMember("fileSize", rapidjson::Value(static_cast<uint64_t>(size)), alloc);
        entries.PushBack(entry, alloc);
      }
    } else if (fs::is_regular_file(fs::symlink_status(place, ec)) && place.extension() == ".json") {
      // A scripted listing: its entries go out as written, hostile names
      // included, since the agent is the one that must refuse them.
      std::ifstream in(place, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      rapidjson::Document script;
      script.Parse(text.str().c_str());
      if (script.HasParseError() || !script.IsObject() || !script.HasMember("files") || !script["files"].IsArray())
        return NotFound(request, "listing script " + place.string() + " is not {\"files\":[...]}");
      // Handled before the entries are filled, since an endless page needs the untouched array and
      // has its own numbering.
      if (script.HasMember("endless") && script["endless"].IsTrue())
        return EndlessPage(script["files"], base, offset, pageSize);
      for (auto& item : script["files"].GetArray()) {
        // Copied into the allocator of entries because script is gone by the time the page is
        // written.
        rapidjson::Value entry(item, alloc);
        FillEntry(entry, base, std::string(), alloc);
        entries.PushBack(entry, alloc);
      }
    } else {
      return NotFound(request, "no listing " + path);
    }
    const uint64_t count = entries.Size();
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("isFinish");
    // With 25 entries and a page of 10, offset 10 gives false and offset 20 gives true with the
    // last 5 entries. An offset past the end gives an empty page that is marked finished.
    w.Bool(offset + pageSize >= count);
    w.Key("files");
    w.StartArray();
    for (uint64_t i = offset; i < count && i < offset + pageSize; ++i) entries[static_cast<rapidjson::SizeType>(i)].Accept(w);
    w.EndArray();
    w.EndObject();
    Answer answer = Answer::Status(200, buffer.GetString());
    answer.contentType = kJson;
    return answer;
  }
};

// Turns a content path into a signed URL on the storage port, limited to one slice when the
// request asks for that. The URL goes out as bare text, or inside a JSON object under
// "/presign-json/".
class PresignCall : public DownloadCall {
 public:
  using DownloadCall::DownloadCall;

  Answer Finish(ActionRequest& request) override {
    const std::string path = PathOf(request.head.target);
    const bool json = StartsWith(path, "/presign-json/");
    // Drops the first component and keeps the escapes: both "/presign/files/a" and
    // "/presign-json/files/a" leave "/files/a".
    const std::string contentPath = path.substr(path.find('/', 1));
    std::string error;
    // Opened just to learn whether the content exists, so a missing file gives a 404 here and not
    // later at the storage port.
    auto content = context_.catalog.Open(contentPath, error);
    if (!content) return NotFound(request, error);
    std::string where = "all";
    // The scope uses _OrigStartOffset, and StorageGetCall counts Range offsets from that byte.
    // Offsets 4096 and 8191 give the scope "4096-8191".
    if (request.Value("_IsSliceTransfer") == "true") {
      uint64_t origin = 0, last = 0;
      if (!Number(request.Value("_OrigStartOffset"), origin) || !Number(request.Value("_EndOffset"), last) ||
          last < origin)
        return Answer::Status(400, "a slice URL needs _OrigStartOffset and _EndOffset\n");
      where = std::to_string(origin) + "-" + std::to_string(last);
    }
    // The URL keeps contentPath escaped while the signature covers its decoded text. substr(1)
    // drops the leading "/", because SignedStorageQuery puts one in itself and a doubled one would
    // not match the check in StorageGetCall.
    const std::string url = context_.StorageBase() + "/s/" + where + contentPath + "?" +
                            SignedStorageQuery(where, SignedPathText("", contentPath).substr(1));
    std::string text = url;
    if (json) {
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
      w.StartObject();
      w.Key("presignedUrl");
      w.String(url.c_str());
      w.EndObject();
      text = buffer.GetString();
    }
    return Answer::Status(200, context_.AnswerText(text));
  }
};

// The storage port's ranges: absolute for /s/all/, within the slice for
// /s/<first>-<last>/.
class StorageGetCall : public DownloadCall {
 public:
  using DownloadCall::DownloadCall;

  Answer Finish(ActionRequest& request) override {
    const std::string path = PathOf(request.head.target);
    // Skips "/s/" and finds the end of the scope: in "/s/0-99/files/a" the slash is at 7, where is
    // "0-99" and the content path is "/files/a".
    const size_t slash = path.find('/', 3);
    if (slash == std::string::npos) return NotFound(request, "no storage object " + path);
    const std::string where = path.substr(3, slash - 3);
    const std::string signedText = SignedPathText(where, path.substr(slash));
    // The scope is part of the signed text, so a URL whose slice bounds or path were changed gets
    // a 403. This comes before the catalog is asked, so a bad signature is answered the same
    // whether or not the file exists.
    if (signedText.empty() || request.Value("sig") != StorageSignature(signedText)) {
      request.notes.push_back("the storage URL's signature does not match its path");
      return Answer::Status(403, "SignatureDoesNotMatch\n");
    }
    std::string error;
    auto content = context_.catalog.Open(path.substr(slash), error);
    if (!content) return NotFound(request, error);
    uint64_t origin = 0, size = content->size();
    if (where != "all") {
      const size_t dash = where.find('-');
      uint64_t last = 0;
      if (dash == std::string::npos || !Number(where.substr(0, dash), origin) ||
          !Number(where.substr(dash + 1), last) || last < origin || origin >= content->size())
        return NotFound(request, "no storage slice " + where);
      // From here on size is the slice's length and no longer the file's. A slice 100-199 of a
      // 150-byte file is clipped to 50 bytes.
      size = std::min(last, content->size() - 1) - origin + 1;
    }
    const std::string range = request.head.Header("Range");
    uint64_t first = 0, last = size > 0 ? size - 1 : 0;
    bool satisfiable = true;
    // The range is measured within the slice: "bytes=10-19" on slice 100-199 reads the content
    // from 110 and is reported as "bytes 10-19/100". For the scope "all" origin is 0, so the
    // offsets are absolute. A header that does not parse falls through to the whole slice with a
    // 200.
    if (!range.empty() && ParseRange(range, size, first, last, satisfiable)) {
      if (!satisfiable) return Unsatisfiable(size);
      Answer answer = Bytes(206, content, origin + first, last - first + 1);
      answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                       "/" + std::to_string(size));
      return answer;
    }
    return Bytes(200, content, origin, size);
  }
};

class MalformedTargetCall : public ActionCall {
 public:
  // The route match carries just the action name, so the reason is worked out again from the
  // target.
  Answer Finish(ActionRequest& request) override {
    const std::string why = WireFormError(request.head.target);
    request.notes.push_back(why);
    return Answer::Status(400, why + "\n");
  }
};

// ---------------------------------------------------------------------------
// Form actions of the download side.

// downloadFileInfo and downloadFileCompleted: recorded, answered 2xx.
class DownloadNoticeCall : public ActionCall {
 public:
  Answer Finish(ActionRequest& request) override {
    // The conflicting pair only leaves a note; the answer stays the same.
    if (request.Has("_destination") && request.Has("_resumeInfo"))
      request.notes.push_back("_destination and _resumeInfo are never sent together");
    return Answer::Code(0);
  }
};

class SliceNoticeCall : public DownloadCall {
 public:
  using DownloadCall::DownloadCall;
  Answer Finish(ActionRequest& request) override {
    uint64_t first = 0, last = 0;
    // A notice without usable offsets is noted and not counted, yet still gets the ordinary
    // answer.
    if (!Number(request.Value("_start_offset"), first) || !Number(request.Value("_end_offset"), last)) {
      request.notes.push_back("slice notice without decimal _start_offset and _end_offset");
      return Answer::Code(0);
    }
    // Repeats of the same notice raise the same counter, so SliceNoticeCount can tell a slice
    // reported twice from one reported once.
    context_.CountSliceNotice(request.Value("_transferId"), request.Value("_filePath"), first, last);
    return Answer::Code(0);
  }
};

class RelayPollCall : public DownloadCall {
 public:
  using DownloadCall::DownloadCall;
  // Each poll takes the next step of the script named by _relayTransferId. A missing or unusable
  // script gives a note and an empty 200, and an empty text is left unencrypted.
  Answer Finish(ActionRequest& request) override {
    std::string text, why;
    if (!context_.NextRelayAnswer(request.Value("_relayTransferId"), text, why)) request.notes.push_back(why);
    // The answer is read after decryption when the request was encrypted.
    if (!text.empty() && !request.aesKey.empty()) text = AesEncryptBase64(request.aesKey, request.aesIv, text);
    return Answer::Status(200, text);
  }
};

// Sends a slice of the file named by _destination, or of the request's own path when that field is
// empty.
class RelaySliceCall : public DownloadCall {
 public:
  using DownloadCall::DownloadCall;
  Answer Finish(ActionRequest& request) override {
    uint64_t first = 0, last = 0;
    if (!Number(request.Value("_startOffset"), first) || !Number(request.Value("_endOffset"), last) || last < first)
      return Answer::Status(400, "_startOffset and _endOffset must be decimal offsets, the end not before the start\n");
    std::string path = PathOf(request.head.target);
    const std::string destination = request.Value("_destination");
    if (!destination.empty()) {
      // Only the path of the destination counts: the content lives here. It
      // is the file URL as the agent holds it, its path plain text, so it is
      // escaped before it is read as a URL path.
      const size_t scheme = destination.find("://");
      const size_t slash = destination.find('/', scheme == std::string::npos ? 0 : scheme + 3);
      path = slash == std::string::npos ? "/" : PercentEncodePath(PathOf(destination.substr(slash)));
    }
    std::string error;
    auto content = context_.catalog.Open(path, error);
    if (!content) return NotFound(request, error);
    const uint64_t size = content->size();
    // Unlike FetchCall's Stream, this also refuses an empty file, as no start offset lies below a
    // size of 0.
    if (first >= size) return Unsatisfiable(size);
    last = std::min(last, size - 1);
    return Bytes(200, content, first, last - first + 1);
  }
};

// The upload speed probe's body goes nowhere; the request counters give
// its rate.
class SpeedSinkCall : public ActionCall {
 public:
  Answer Finish(ActionRequest&) override { return Answer::Code(0); }
};

bool MatchDownloadRoute(const DownloadContext& context, const RequestHead& head, RouteMatch& match);

// A download route whose target the agent cannot have written is refused
// (the upload PUT of the storage port is left to its own checks).
bool MatchRoute(const DownloadContext& context, const RequestHead& head, RouteMatch& match) {
  if (!MatchDownloadRoute(context, head, match)) return false;
  // Only the action is replaced; the file name and offset already found stay in the match.
  if (match.action != "storagePut" && !WireFormError(head.target).empty()) match.action = "malformedTarget";
  return true;
}

// Fills match with the action, file name and, for slices, the first byte. Requests on the storage
// port are settled entirely in their own branch, so file paths are not served there; other ports
// take GET alone. False leaves the request to other routes.
bool MatchDownloadRoute(const DownloadContext& context, const RequestHead& head, RouteMatch& match) {
  const std::string path = PathOf(head.target);
  const auto query = QueryOf(head.target);
  auto has = [&query](const char* name) { return query.count(name) > 0; };
  auto value = [&query](const char* name) {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  match.fileName = LastComponent(path);
  // A storage port of 0 switches this branch off, so it cannot match by accident.
  if (context.storagePort() != 0 && head.localPort == context.storagePort()) {
    if (head.method == "PUT" && StartsWith(path, "/put/")) {
      match.action = "storagePut";
      return true;
    }
    if (head.method == "GET" && StartsWith(path, "/s/")) {
      match.action = "storageGet";
      // Fault rules name a slice by its first byte: the slice's own for a
      // URL scoped to one slice, else the range's.
      uint64_t offset = 0;
      const size_t slash = path.find('/', 3);
      const std::string where = slash == std::string::npos ? std::string() : path.substr(3, slash - 3);
      const std::string range = head.Header("Range");
      // A scope "4096-8191" gives 4096 whatever the Range header says. For "all" the text between
      // "bytes=" and the first "-" is read, so "bytes=500-999" gives 500.
      if (where != "all" && Number(where.substr(0, where.find('-')), offset))
        match.offset = offset;
      else if (StartsWith(range, "bytes=") && Number(range.substr(6, range.find('-') - 6), offset))
        match.offset = offset;
      return true;
    }
    return false;
  }
  if (head.method != "GET") return false;
  if (StartsWith(path, "/list/")) {
    match.action = "listFiles";
    return true;
  }
  if (StartsWith(path, "/presign/") || StartsWith(path, "/presign-json/")) {
    match.action = "getPreSignedUrl";
    return true;
  }
  // A virtual slice needs no real file, so it may come under a path outside the content folders.
  const bool virtualSlice = has("_StartOffset") && value("_IsDisableIO") == "true";
  if (!IsContentPath(path) && !virtualSlice) return false;
  uint64_t offset = 0;
  // The order matters: an integrity request also carries _StartOffset, so testing that first would
  // send the bytes in place of the digest. An explicit _Action overrides both and is taken as
  // given; the factory decides what to do with a name it does not know.
  if (has("_Action")) {
    match.action = value("_Action");
  } else if (value("_Integrity") == "true") {
    match.action = "integrity";
  } else if (has("_StartOffset")) {
    match.action = "streamSlice";
  } else {
    match.action = head.Header("Range").empty() ? "getFile" : "rangeSlice";
  }
  // Fault rules name a slice by its first byte.
  const std::string range = head.Header("Range");
  // The slice's original start comes first, so a request with _OrigStartOffset 1000 and
  // _StartOffset 1500 still counts as the slice at 1000. The Range header is used when neither
  // field gives a number.
  if (Number(value("_OrigStartOffset"), offset))
    match.offset = offset;
  else if (Number(value("_StartOffset"), offset))
    match.offset = offset;
  else if (StartsWith(range, "bytes=") && Number(range.substr(6, range.find('-') - 6), offset))
    match.offset = offset;
  return true;
}

}  // namespace

// The trailing "&v=1" belongs to the signature value. The value must therefore be escaped in a
// query: a client that decodes it before sending splits it into two parameters, and the comparison
// in StorageGetCall fails.
std::string StorageSignature(const std::string& signedText) {
  return Base64Encode(Sha256Hex("storage\n" + signedText)) + "&v=1";
}

// The text signed here must equal what SignedPathText builds from the URL, so contentPath is
// decoded and has no leading "/": "all" and "files/a" sign "all/files/a".
std::string SignedStorageQuery(const std::string& where, const std::string& contentPath) {
  return "sig=" + PercentEncode(StorageSignature(where + "/" + contentPath), false);
}

// The catalog is built from the members root, settings and keys, so these must be declared before
// it in the class. The key choice in PlaceOf is made once, here; a job pair that arrives later
// does not change the place handed to the catalog.
DownloadContext::DownloadContext(TransferStore& store_, PeerKeys& keys_, fs::path root_, DownloadSettings settings_)
    : store(store_),
      keys(keys_),
      root(std::move(root_)),
      settings(std::move(settings_)),
      catalog(PlaceOf(root, settings, keys)) {}

// To be called before URLs are handed out, as StorageBase and BaseOf build them from these values.
// The string needs the mutex, while the port is atomic and is stored outside it.
void DownloadContext::SetAddresses(const std::string& bindAddress, uint16_t storagePort) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bindAddress_ = bindAddress;
  }
  storagePort_ = storagePort;
}

std::string DownloadContext::StorageBase() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return "http://" + bindAddress_ + ":" + std::to_string(storagePort_.load());
}

// Scheme and port come from the request, so links in a listing lead back to the port the request
// arrived on.
std::string DownloadContext::BaseOf(const RequestHead& head) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::string(head.tls ? "https" : "http") + "://" + bindAddress_ + ":" + std::to_string(head.localPort);
}

uint64_t DownloadContext::SliceNoticeCount(const std::string& transferId, const std::string& filePath, uint64_t first,
                                          uint64_t last) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The key must be spelled exactly as in CountSliceNotice: transfer, file and "first-last",
  // parted by newlines. find adds no entry for a slice that was not reported; the result is then
  // 0.
  auto it = sliceNotices_.find(transferId + '\n' + filePath + '\n' + std::to_string(first) + '-' + std::to_string(last));
  return it == sliceNotices_.end() ? 0 : it->second;
}

void DownloadContext::CountSliceNotice(const std::string& transferId, const std::string& filePath, uint64_t first,
                                       uint64_t last) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++sliceNotices_[transferId + '\n' + filePath + '\n' + std::to_string(first) + '-' + std::to_string(last)];
}

fs::path DownloadContext::RelayScriptPath(const std::string& relayTransferId) const {
  // The name is checked with its extension, as it will stand on disk. An empty path is the sign of
  // refusal that both callers test.
  if (!TransferStore::SafeName(relayTransferId + ".json")) return {};
  return root / "relay" / (relayTransferId + ".json");
}

bool DownloadContext::SetRelayScript(const std::string& relayTransferId, const std::string& json,
                                     std::string& error) {
  const fs::path path = RelayScriptPath(relayTransferId);
  if (path.empty()) {
    error = "\"" + relayTransferId + "\" cannot name a relay script";
    return false;
  }
  rapidjson::Document script;
  script.Parse(json.c_str(), json.size());
  // Checked before anything is written, so a bad script leaves the earlier file and its step count
  // as they were. NextRelayAnswer relies on the list having at least one entry.
  if (script.HasParseError() || !script.IsArray() || script.Empty()) {
    error = "a relay script is a non-empty JSON list of answers";
    return false;
  }
  std::error_code ec;
  // The error code is not looked at here; if the folder is missing, writing the file fails and
  // reports the error.
  fs::create_directories(path.parent_path(), ec);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ReplaceFile(path, json, 0644, error)) return false;
  // Polls start again at the first answer, but only once the new file is in place: a failed write
  // keeps the old count.
  relaySteps_.erase(relayTransferId);
  return true;
}

// The script is read from disk on each poll, while the step is kept in memory. On failure answer
// is empty, why holds the reason and no step is used up, since the count is raised after the
// script has been accepted.
bool DownloadContext::NextRelayAnswer(const std::string& relayTransferId, std::string& answer, std::string& why) {
  answer.clear();
  const fs::path path = RelayScriptPath(relayTransferId);
  if (path.empty()) {
    why = "_relayTransferId \"" + relayTransferId + "\" names no script";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "no relay script " + path.string();
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  rapidjson::Document script;
  script.Parse(text.str().c_str());
  if (script.HasParseError() || !script.IsArray() || script.Empty()) {
    why = "relay script " + path.string() + " is not a list of answers";
    return false;
  }
  size_t step = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read and raised under one lock, so two polls at the same time get different steps. A new id
    // starts at 0.
    step = relaySteps_[relayTransferId]++;
  }
  // The last answer repeats once the script is used up: with 3 answers the polls get 0, 1, 2, 2
  // and so on.
  const rapidjson::Value& value = script[static_cast<rapidjson::SizeType>(std::min<size_t>(step, script.Size() - 1))];
  // A JSON string is sent as its bare text without quotes, and its length is passed so an embedded
  // zero byte does not cut it. Any other value is sent as JSON text.
  if (value.IsString()) {
    answer.assign(value.GetString(), value.GetStringLength());
  } else {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    value.Accept(w);
    answer = buffer.GetString();
  }
  return true;
}

// The token is 16 random bytes written as hex, and it is the key under which FindPutSlot finds the
// slot again.
std::string DownloadContext::IssuePutToken(const PutSlot& slot) {
  const std::string token = HexLower(RandomBytes(16));
  std::lock_guard<std::mutex> lock(mutex_);
  putSlots_[token] = slot;
  return token;
}

// Copies the slot out under the lock and leaves it in the map, so a token can be looked up more
// than once. An unknown token leaves slot untouched.
bool DownloadContext::FindPutSlot(const std::string& token, PutSlot& slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = putSlots_.find(token);
  if (it == putSlots_.end()) return false;
  slot = it->second;
  return true;
}

// Encryption needs both the setting and a job pair; with the setting on but no job pair the text
// goes out plain.
std::string DownloadContext::AnswerText(const std::string& text) const {
  if (!settings.encryptAnswers) return text;
  const AesKeyPair job = JobPair(keys);
  return job.key.empty() ? text : AesEncryptBase64(job.key, job.iv, text);
}

// The registered functions keep a reference to context, so it must outlive the registry. Action
// names are the link between matching and the factory below: a name added in MatchDownloadRoute
// needs its own line here.
void RegisterDownloadActions(ActionRegistry& registry, DownloadContext& context) {
  registry.RegisterRoute([&context](const RequestHead& head, RouteMatch& match) { return MatchRoute(context, head, match); },
                         [&context](ActionRequest&, const RouteMatch& match) -> std::unique_ptr<ActionCall> {
                           const std::string& a = match.action;
                           if (a == "listFiles") return std::make_unique<ListingCall>(context);
                           if (a == "getPreSignedUrl") return std::make_unique<PresignCall>(context);
                           if (a == "storageGet") return std::make_unique<StorageGetCall>(context);
                           if (a == "storagePut") return MakeStoragePutCall(context);
                           if (a == "malformedTarget") return std::make_unique<MalformedTargetCall>();
                           // The action is handed on as the call's kind, which selects its path
                           // through FetchCall.
                           if (a == "integrity" || a == "streamSlice" || a == "rangeSlice" || a == "getFile")
                             return std::make_unique<FetchCall>(context, a);
                           // Whatever name is left came from _Action, so DownloadStart and its
                           // like, and unknown names too, are accepted with the plain success
                           // answer.
                           return std::make_unique<FileActionCall>();
                         });
  registry.Register("downloadFileInfo", [](ActionRequest&) { return std::make_unique<DownloadNoticeCall>(); });
  registry.Register("downloadFileCompleted", [](ActionRequest&) { return std::make_unique<DownloadNoticeCall>(); });
  // Needs the context for its counters, unlike the two notices above, which keep nothing.
  registry.Register("downloadFileSliceCompleted",
                    [&context](ActionRequest&) { return std::make_unique<SliceNoticeCall>(context); });
  registry.Register("receive_filesliceinfo", [&context](ActionRequest&) { return std::make_unique<RelayPollCall>(context); });
  registry.Register("getFileSlice", [&context](ActionRequest&) { return std::make_unique<RelaySliceCall>(context); });
  registry.Register("speedCheck", [](ActionRequest&) { return std::make_unique<SpeedSinkCall>(); });
  RegisterUploadVariants(registry, context);
}

}  // namespace velo::testkit
