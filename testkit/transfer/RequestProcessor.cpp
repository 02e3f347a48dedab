/*
 * Takes one request from its head through its body to the encoded answer, calling the action's
 * handler on the way. The order is Begin, then Feed for each piece of the body, then EndBody, then
 * BuildAnswer; Cut passes a broken-off request on to the handler. A request is either matched to a
 * route from its head, or resolved from its form fields once a file part starts or the body ends.
 * Resolving finds the action, the AES key, any scripted fault and the handler. The first failure
 * is remembered and turns the answer into a 400.
 */
#include "testkit/transfer/RequestProcessor.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "testkit/transfer/PeerCipher.h"

namespace velo::testkit {

namespace {

// Form fields are small; a request whose text fields pass these sizes is
// not one the agent sends.
constexpr uint64_t kMaxFieldBytes = 4u << 20;

// The target with its "_hop" query parameter set to the next number.
std::string NextHop(const std::string& target) {
  // Moves the counter to the end and raises it by one: "/a?_hop=2&x=1" becomes "/a?x=1&_hop=3",
  // and "/a" becomes "/a?_hop=1".
  const size_t question = target.find('?');
  std::string path = target.substr(0, question);
  std::string query = question == std::string::npos ? "" : target.substr(question + 1);
  uint64_t hop = 0;
  std::string rest;
  size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    const std::string piece = query.substr(at, amp - at);
    if (piece.rfind("_hop=", 0) == 0)
      hop = std::strtoull(piece.c_str() + 5, nullptr, 10);
    else if (!piece.empty())
      rest += (rest.empty() ? "" : "&") + piece;
    at = amp + 1;
  }
  return path + "?" + rest + (rest.empty() ? "" : "&") + "_hop=" + std::to_string(hop + 1);
}

EncodedAnswer BadRequest(const std::string& why) {
  EncodedAnswer bad;
  bad.status = 400;
  bad.contentType = "text/plain; charset=UTF-8";
  bad.body = "bad request: " + why + "\n";
  return bad;
}

// A body of filler bytes: length bytes of fill after the first bytes of
// inner (all of inner when it is shorter).
std::shared_ptr<BodySource> FillerSource(std::shared_ptr<BodySource> inner, uint64_t length, char fill) {
  // With a 100-byte inner source, a read of 20 bytes at position 90 takes 10 real bytes and 10 of
  // fill. The callback does not check positions against length, so the reader has to stop there
  // itself.
  auto source = std::make_shared<BodySource>();
  source->length = length;
  source->read = [inner, fill](uint64_t at, char* out, size_t size) {
    const uint64_t real = inner ? inner->length : 0;
    size_t taken = 0;
    if (at < real) {
      taken = static_cast<size_t>(std::min<uint64_t>(size, real - at));
      if (!inner->read(at, out, taken)) return false;
    }
    std::memset(out + taken, fill, size - taken);
    return true;
  };
  return source;
}

// The faults that change a streamed answer's data or its range headers.
void ShapeAnswerData(const FaultRule& rule, Answer& answer) {
  // Replaces even a tagged answer with a raw stream, so Encode sends the filler without encrypting
  // it.
  if (rule.fillerBodyBytes) {
    answer.rawBody = true;
    answer.body.clear();
    answer.stream = FillerSource(nullptr, *rule.fillerBodyBytes, ' ');
  }
  // The remaining faults wrap or relabel a stream, so they have no effect on an answer without
  // one.
  if (!answer.stream) return;
  if (rule.contentRange) {
    bool replaced = false;
    for (auto& [name, value] : answer.headers)
      if (strcasecmp(name.c_str(), "Content-Range") == 0) {
        value = *rule.contentRange;
        replaced = true;
      }
    if (!replaced) answer.headers.emplace_back("Content-Range", *rule.contentRange);
  }
  // These wrappers stack in order: a 100-byte stream with 20 extra bytes becomes 120 long, an
  // endless body continues after that, and emptyBody comes last and discards whatever was built.
  if (rule.extraBodyBytes)
    answer.stream = FillerSource(answer.stream, answer.stream->length + *rule.extraBodyBytes, 'X');
  // Endless for any reader: 2^62 bytes at the fastest link is years.
  if (rule.endlessBody) answer.stream = FillerSource(answer.stream, uint64_t{1} << 62, 'E');
  if (rule.emptyBody) answer.stream = FillerSource(nullptr, 0, ' ');
}

}  // namespace

RequestProcessor::RequestProcessor(RequestHead head, const ActionRegistry& registry, PeerKeys& keys,
                                   FaultScript& faults)
    : registry_(registry), keys_(keys), faults_(faults) {
  request_.head = std::move(head);
  request_.keySource = "plain";
}

RequestProcessor::~RequestProcessor() = default;

// Keeps only the first reason, since later errors are usually consequences of it. Always returns
// false so that callers can fail and return in one statement.
bool RequestProcessor::Fail(const std::string& why) {
  if (!failed_) {
    failed_ = true;
    error_ = why;
  }
  return false;
}

// Routes are tried first because they need no form body and so must not be rejected for their
// content type.
bool RequestProcessor::Begin() {
  if (BeginRoute()) return true;
  const std::string contentType = request_.head.Header("Content-Type");
  std::string boundary;
  if (MultipartReader::BoundaryOf(contentType, boundary)) {
    multipart_ = std::make_unique<MultipartReader>(boundary, *this);
    return true;
  }
  // Only the first 33 characters, the length of the media type, are compared, so a trailing
  // charset parameter is accepted.
  if (strncasecmp(contentType.c_str(), "application/x-www-form-urlencoded", 33) == 0) {
    urlEncoded_ = true;
    return true;
  }
  return Fail("the body is neither multipart/form-data nor url-encoded (Content-Type \"" + contentType + "\")");
}

bool RequestProcessor::Feed(const char* data, size_t size) {
  bodyBytes_ += size;
  if (failed_) return false;
  if (routed_) {
    // A routed body is treated as one part named "(body)". It is opened by the first Feed, so a
    // request without a body never shows the handler a part.
    if (!routeBodyBegun_) {
      routeBodyBegun_ = true;
      request_.parts.push_back(FilePartInfo{"(body)", "", 0});
      // A missing handler counts as a refusal. While partRefused_ is false, call_ is therefore
      // known to be set, which the data calls rely on. Refused bytes are still counted and
      // reported as consumed.
      partRefused_ = !call_ || !call_->OnPartBegin(request_, request_.parts.back());
    }
    request_.parts.back().bytes += size;
    if (!partRefused_) partRefused_ = !call_->OnPartData(request_, data, size);
    return true;
  }
  if (multipart_) {
    // A part callback may already have failed with a more exact reason; the reader's own error is
    // used only when there is none.
    if (!multipart_->Feed(data, size)) return Fail(error_.empty() ? "multipart: " + multipart_->error() : error_);
    return true;
  }
  if (urlEncoded_) {
    // The limit is checked before appending, so the buffer never grows past 4 MiB.
    if (urlEncodedBody_.size() + size > kMaxFieldBytes) return Fail("url-encoded body too large");
    urlEncodedBody_.append(data, size);
    return true;
  }
  return false;
}

bool RequestProcessor::EndBody() {
  if (failed_) return false;
  if (routed_) {
    if (routeBodyBegun_ && call_ && !partRefused_) call_->OnPartEnd(request_);
    return true;
  }
  if (multipart_ && !multipart_->complete()) return Fail("multipart body ends without its closing delimiter");
  if (urlEncoded_) ParseUrlEncoded(urlEncodedBody_, true);
  // Reached unresolved when no file part forced it earlier, as with url-encoded bodies and
  // multipart bodies of text fields alone.
  if (!resolved_ && !Resolve()) return false;
  return true;
}

void RequestProcessor::Cut() {
  if (call_) call_->OnCut(request_);
}

// Used for both form bodies and route queries. Empty pieces, as in "a=1&&b=2", are skipped, and a
// name without "=" gets an empty value.
void RequestProcessor::ParseUrlEncoded(const std::string& text, bool plusIsSpace) {
  size_t at = 0;
  while (at < text.size()) {
    size_t amp = text.find('&', at);
    if (amp == std::string::npos) amp = text.size();
    const std::string piece = text.substr(at, amp - at);
    const size_t equals = piece.find('=');
    FormField field;
    field.name = PercentDecode(piece.substr(0, equals), plusIsSpace);
    field.raw = equals == std::string::npos ? "" : PercentDecode(piece.substr(equals + 1), plusIsSpace);
    field.value = field.raw;
    if (!piece.empty()) request_.fields.push_back(std::move(field));
    at = amp + 1;
  }
}

bool RequestProcessor::OnPartBegin(const MultipartPart& part) {
  // The agent's streamed uploads (the speed probe) send their "_file" part
  // without a file name; it is still the file part.
  if (part.hasFileName || part.name == "_file") {
    // The handler must exist before file bytes arrive, so the request is resolved here from the
    // fields received so far. An _action field sent after the file part comes too late to count.
    if (!resolved_ && !Resolve()) return false;
    request_.parts.push_back(FilePartInfo{part.name, part.fileName, 0});
    inFilePart_ = true;
    partRefused_ = !call_ || !call_->OnPartBegin(request_, request_.parts.back());
    return true;
  }
  if (resolved_) request_.notes.push_back("text field \"" + part.name + "\" after a file part is not decrypted");
  FormField field;
  field.name = part.name;
  request_.fields.push_back(std::move(field));
  inTextPart_ = true;
  return true;
}

bool RequestProcessor::OnPartData(const char* data, size_t size) {
  if (inTextPart_) {
    // Counts the text of all fields together, so many small fields can reach the limit as well as
    // one large one.
    fieldBytes_ += size;
    if (fieldBytes_ > kMaxFieldBytes) return Fail("form fields too large");
    request_.fields.back().raw.append(data, size);
    return true;
  }
  FilePartInfo& part = request_.parts.back();
  part.bytes += size;
  if (!partRefused_) partRefused_ = !call_->OnPartData(request_, data, size);
  return true;
}

bool RequestProcessor::OnPartEnd() {
  if (inTextPart_) {
    FormField& field = request_.fields.back();
    // The raw text stands in until a key is known; Resolve later decrypts the fields that came
    // before it.
    field.value = field.raw;
    // Fields that arrive after the request was resolved are decrypted with
    // the key found for it.
    if (resolved_ && !request_.aesKey.empty()) {
      bool ok = false;
      const std::string plain = AesDecryptBase64(request_.aesKey, request_.aesIv, field.raw, ok);
      if (ok) {
        field.value = plain;
        field.decrypted = true;
      }
    }
    inTextPart_ = false;
    return true;
  }
  inFilePart_ = false;
  if (call_ && !partRefused_) partRefused_ = !call_->OnPartEnd(request_);
  return true;
}

bool RequestProcessor::BeginRoute() {
  RouteMatch match;
  RouteFactory factory;
  if (!registry_.MatchRoute(request_.head, match, factory)) return false;
  // Marking the request resolved as well keeps EndBody from looking for an _action field that a
  // routed request need not have.
  routed_ = resolved_ = true;
  action_ = match.action;
  const std::string& target = request_.head.target;
  const size_t question = target.find('?');
  // A query keeps "+" as it is: the agent appends Base64 values unescaped.
  if (question != std::string::npos) ParseUrlEncoded(target.substr(question + 1), false);
  fault_ = faults_.Match(action_, match.fileName, match.offset);
  request_.wrongIntegrity = fault_ && fault_->wrongIntegrity;
  // No handler is created when the fault supplies the whole answer, so such a request leaves no
  // trace in the handler's state.
  if (!(fault_ && fault_->ReplacesAnswer()) && factory) call_ = factory(request_, match);
  return true;
}

bool RequestProcessor::Resolve() {
  // Set before anything can fail, so the lookup runs at most once for a request.
  resolved_ = true;
  std::string raw;
  // There is no early exit, so the last of several _action fields wins.
  for (const auto& f : request_.fields)
    if (f.name == "_action") raw = f.raw;
  if (raw.empty()) {
    // A URL the page hands over whole (the relay's slice-info URL) may name
    // its action in the query; only a plain, known action counts there.
    const std::string& target = request_.head.target;
    const size_t question = target.find('?');
    size_t at = question == std::string::npos ? target.size() : question + 1;
    while (at < target.size()) {
      size_t amp = target.find('&', at);
      if (amp == std::string::npos) amp = target.size();
      const std::string piece = target.substr(at, amp - at);
      if (piece.rfind("_action=", 0) == 0 && registry_.Knows(PercentDecode(piece.substr(8), false)))
        raw = PercentDecode(piece.substr(8), false);
      at = amp + 1;
    }
  }
  if (raw.empty()) return Fail("no _action field");
  // A readable action means an unencrypted request: aesKey stays empty, and Encode will not use
  // AES for the answer.
  if (registry_.Knows(raw)) {
    action_ = raw;
  } else {
    // An encrypted request: the key is the one under which "_action"
    // decrypts to an action this server knows.
    for (const auto& pair : keys_.Candidates()) {
      bool ok = false;
      const std::string plain = AesDecryptBase64(pair.key, pair.iv, raw, ok);
      // Valid padding alone proves little, as about one wrong key in 256 passes it by chance. The
      // decrypted text must also be a known action.
      if (ok && registry_.Knows(plain)) {
        action_ = plain;
        request_.aesKey = pair.key;
        request_.aesIv = pair.iv;
        request_.keySource = pair.transferId.empty() ? "job" : "meta";
        if (!pair.transferId.empty()) request_.notes.push_back("meta key of transfer " + pair.transferId);
        break;
      }
    }
    if (action_.empty()) return Fail("unknown _action (or one encrypted under no key this server holds)");
    for (auto& field : request_.fields) {
      bool ok = false;
      const std::string plain = AesDecryptBase64(request_.aesKey, request_.aesIv, field.raw, ok);
      if (ok) {
        field.value = plain;
        field.decrypted = true;
      } else {
        // The field keeps its raw text as value, and the request goes on.
        request_.notes.push_back("field " + field.name + " does not decrypt");
      }
    }
  }
  // A rule may name the slice a request is about by its first byte.
  std::optional<uint64_t> offset;
  for (const char* name : {"_start_offset", "_startOffset"}) {
    const std::string text = request_.Value(name);
    // At most 19 digits are accepted; the largest such number is below 2^64, so stoull cannot
    // throw for range. Other text leaves the offset unset.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 20) {
      offset = std::stoull(text);
      break;
    }
  }
  fault_ = faults_.Match(action_, request_.Value("_orig_filename"), offset);
  request_.wrongIntegrity = fault_ && fault_->wrongIntegrity;
  if (!(fault_ && fault_->ReplacesAnswer())) {
    if (ActionFactory factory = registry_.Find(action_)) call_ = factory(request_);
  }
  return true;
}

// Called only when fault_ is set. A redirect takes precedence over a plain status, which takes
// precedence over a custom error, and the file_code answer is the fallback.
Answer RequestProcessor::FaultAnswer(const std::string& redirectBase, const std::string& plainBase) {
  const FaultRule& rule = *fault_;
  const std::string& target = request_.head.target;
  std::string location;
  if (rule.redirectPort) {
    // Swaps the port after the last colon: a base ending in host:8443 with redirectPort 9000 ends
    // in host:9000. The base must therefore carry an explicit port.
    const size_t colon = redirectBase.rfind(':');
    location = redirectBase.substr(0, colon) + ":" + std::to_string(*rule.redirectPort) + target;
  } else if (rule.redirect == "self") {
    location = redirectBase + target;
  } else if (rule.redirect == "chain") {
    location = redirectBase + NextHop(target);
  } else if (rule.redirect == "http") {
    location = plainBase + target;
  } else if (!rule.redirect.empty()) {
    location = rule.redirect;
  }
  if (!location.empty()) {
    Answer answer = Answer::Status(rule.redirectStatus, "moved");
    answer.headers.emplace_back("Location", location);
    return answer;
  }
  if (rule.status) return Answer::Status(*rule.status, rule.body);
  Answer answer;
  if (rule.customErrorCode) {
    answer.Set("file_code", "0");
    answer.Set("file_customerrorcode", std::to_string(*rule.customErrorCode));
    answer.Set("file_custommsg", rule.customMsg);
    answer.Set("file_customdetail", rule.customDetail);
    answer.Set("file_confirm", rule.confirm);
    answer.Set("file_cancel", rule.cancel);
  } else {
    answer.Set("file_code", std::to_string(rule.code.value_or(0)));
    // An unset code never equals 11, so the key is sent only when the rule asks for that code. The
    // server's own public key is used unless the rule brings another.
    if (rule.code == 11) answer.Set("encrypt_key", rule.encryptKey ? *rule.encryptKey : keys_.serverKey().PublicBase64());
  }
  for (const auto& [tag, value] : rule.tags) answer.Set(tag, value);
  return answer;
}

EncodedAnswer RequestProcessor::BuildAnswer(const std::string& redirectBase, const std::string& plainBase) {
  if (failed_) return BadRequest(error_);
  Answer answer;
  if (fault_ && fault_->ReplacesAnswer()) {
    answer = FaultAnswer(redirectBase, plainBase);
  } else if (call_) {
    if (fault_ && fault_->ignoreRange) {
      // Removed just before Finish, so Finish sees a request without a range, although the handler
      // was created while the header was still there.
      auto& headers = request_.head.headers;
      std::erase_if(headers, [](const auto& header) { return strcasecmp(header.first.c_str(), "Range") == 0; });
    }
    answer = call_->Finish(request_);
    if (fault_)
      for (const auto& [tag, value] : fault_->tags) answer.Set(tag, value);
  } else {
    answer = Answer::Status(400, "no handler for " + action_ + "\n");
  }
  // Runs after the handler or the fault has produced the answer, since it alters the finished
  // stream and headers.
  if (fault_) ShapeAnswerData(*fault_, answer);
  return Encode(answer);
}

// Chooses the form of the answer: raw bodies go out untouched, then a _public key selects RSA,
// then the request's own AES key is used, and otherwise the tagged text stays plain.
EncodedAnswer RequestProcessor::Encode(const Answer& answer) {
  EncodedAnswer out;
  out.status = answer.status;
  out.headers = answer.headers;
  if (answer.rawBody) {
    out.body = answer.body;
    out.stream = answer.stream;
    if (!answer.contentType.empty()) out.contentType = answer.contentType;
    return out;
  }
  out.code = answer.Get("file_code");
  const std::string text = answer.TaggedText();
  const std::string publicKey = request_.Value("_public");
  if (!publicKey.empty()) {
    RsaKey key = RsaKey::FromPublicBase64(publicKey);
    bool ok = false;
    // An unusable key shows up here as ok being false and gives a 400, so the text is not sent in
    // the clear instead.
    const std::string cipher = key.EncryptOaepSha1(text, ok);
    if (!ok) {
      request_.notes.push_back("_public is not an RSA public key");
      return BadRequest("_public is not an RSA public key");
    }
    out.body = Base64Encode(cipher);
    out.form = "rsa";
    return out;
  }
  // Comes before the AES branch, so an answer that demands _public is refused even when the
  // request was AES-encrypted.
  if (answer.publicKeyRequired) {
    request_.notes.push_back("the answer needs _public");
    return BadRequest(action_ + " needs _public");
  }
  if (!request_.aesKey.empty()) {
    out.body = AesEncryptBase64(request_.aesKey, request_.aesIv, text);
    out.form = "aes";
    return out;
  }
  out.body = text;
  return out;
}

}  // namespace velo::testkit
