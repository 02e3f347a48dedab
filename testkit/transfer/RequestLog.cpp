/*
 * Turns each finished request into one JSON line appended to a file, and separately keeps
 * per-action counters in memory. Write builds its line outside the lock and takes the mutex
 * briefly, once for the sequence number and once for the file. Count and CountSent update the
 * counters under the same mutex, and Counters hands back a copy.
 */
#include "testkit/transfer/RequestLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "testkit/transfer/TransferStore.h"

namespace velo::testkit {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The explicit length keeps text with embedded zero bytes whole; a decrypted or raw field value
// may contain them.
void Text(Writer& w, const std::string& text) { w.String(text.data(), static_cast<rapidjson::SizeType>(text.size())); }

void Pair(Writer& w, const char* key, const std::string& value) {
  w.Key(key);
  Text(w, value);
}

}  // namespace

RequestLog::RequestLog(std::filesystem::path path) : path_(std::move(path)) {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  // Decrypted field values can be secrets of a test run: owner-only.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

RequestLog::~RequestLog() {
  if (fd_ >= 0) ::close(fd_);
}

void RequestLog::Write(const LogEntry& entry) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("time");
  w.Int64(NowMilliseconds());
  {
    // The number is taken in its own short lock, before the line is written. Numbers are therefore
    // unique, but two concurrent requests may land in the file in the other order.
    std::lock_guard<std::mutex> lock(mutex_);
    w.Key("seq");
    w.Uint64(++sequence_);
  }
  Pair(w, "action", entry.action);
  // The request's details are left out when the entry has no request; the fields after this block
  // are written either way.
  if (const ActionRequest* r = entry.request) {
    Pair(w, "peer", r->head.peerAddress);
    w.Key("peerPort");
    w.Uint(r->head.peerPort);
    w.Key("localPort");
    w.Uint(r->head.localPort);
    w.Key("tls");
    w.Bool(r->head.tls);
    Pair(w, "method", r->head.method);
    Pair(w, "target", r->head.target);
    w.Key("headers");
    w.StartArray();
    // Headers are written as an array of [name, value] pairs rather than an object, which keeps
    // their order and any repeated names.
    for (const auto& [n, v] : r->head.headers) {
      w.StartArray();
      Text(w, n);
      Text(w, v);
      w.EndArray();
    }
    w.EndArray();
    Pair(w, "key", r->keySource);
    w.Key("fields");
    w.StartArray();
    for (const auto& f : r->fields) {
      w.StartObject();
      Pair(w, "name", f.name);
      Pair(w, "raw", f.raw);
      Pair(w, "value", f.value);
      w.Key("decrypted");
      w.Bool(f.decrypted);
      w.EndObject();
    }
    w.EndArray();
    w.Key("parts");
    w.StartArray();
    for (const auto& p : r->parts) {
      w.StartObject();
      Pair(w, "name", p.field);
      Pair(w, "fileName", p.fileName);
      w.Key("bytes");
      w.Uint64(p.bytes);
      w.EndObject();
    }
    w.EndArray();
    w.Key("notes");
    w.StartArray();
    for (const auto& n : r->notes) Text(w, n);
    w.EndArray();
  }
  w.Key("bodyBytes");
  w.Uint64(entry.bodyBytes);
  w.Key("status");
  w.Int(entry.status);
  Pair(w, "code", entry.answerCode);
  Pair(w, "answerForm", entry.answerForm);
  Pair(w, "outcome", entry.outcome);
  if (!entry.fault.empty()) Pair(w, "fault", entry.fault);
  if (!entry.error.empty()) Pair(w, "error", entry.error);
  w.EndObject();
  std::string line(buffer.GetString(), buffer.GetSize());
  line += '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) {
    // One write per line with O_APPEND keeps lines whole.
    const ssize_t n = ::write(fd_, line.data(), line.size());
    (void)n;
  }
}

// May be called several times for one request: newRequest raises the request count, while each
// call with bytes adds to the total and moves lastByteMs.
void RequestLog::Count(const std::string& action, uint64_t bodyBytes, bool newRequest) {
  const int64_t now = NowMilliseconds();
  std::lock_guard<std::mutex> lock(mutex_);
  ActionCounters& c = counters_[action];
  if (newRequest) ++c.requests;
  if (bodyBytes > 0) {
    c.bytesReceived += bodyBytes;
    // Zero means that no byte has been seen yet, so the first time is set once and then kept.
    if (c.firstByteMs == 0) c.firstByteMs = now;
    c.lastByteMs = now;
  }
}

void RequestLog::CountSent(const std::string& action, uint64_t bytes) {
  if (bytes == 0) return;
  const int64_t now = NowMilliseconds();
  std::lock_guard<std::mutex> lock(mutex_);
  ActionCounters& c = counters_[action];
  c.bytesSent += bytes;
  if (c.firstSentMs == 0) c.firstSentMs = now;
  c.lastSentMs = now;
}

std::map<std::string, ActionCounters> RequestLog::Counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

}  // namespace velo::testkit
