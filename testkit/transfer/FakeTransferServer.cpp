/*
 * Serves file transfer requests over HTTP/1.1 on loopback ports, with scripted faults that delay,
 * slow, cut or stall the exchange. AcceptLoop runs per listener and starts a thread per
 * connection; Serve sets up TLS if needed and ServeStream loops over the requests. Control routes
 * are answered directly by ServeControl, while other requests pass through a RequestProcessor that
 * is fed the body in pieces and builds the answer, which WriteAnswer sends when its body is
 * streamed. Stop sets stopping_, then joins the accept threads before the connection threads, and
 * destroys the listeners last.
 */
#include "testkit/transfer/FakeTransferServer.h"

#include <csignal>

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "testkit/transfer/PeerCipher.h"
#include "testkit/transfer/RequestProcessor.h"

namespace velo::testkit {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Body pieces: small until the request is resolved, so a scripted cut after
// N bytes lands where the script says; afterwards large enough that a
// receive and a file write move many socket sends at once, small enough to
// stay in the core's cache between the two. A streamed answer goes out
// through the same piece, read from its source and then copied into the
// socket while it is still in the cache.
constexpr size_t kBodyPiece = 256u * 1024;
constexpr size_t kResolvePiece = 4096;
// Beast reads a head at most as far as its buffer's free capacity.
constexpr size_t kHeadBuffer = 64u * 1024;
// A fault script may carry a whole answer up to the agent's 4 MiB caps.
constexpr size_t kMaxControlBody = 16u << 20;

// Codes unknown to Beast get the plain word "Status", so a scripted code such as 299 still yields
// a well-formed status line.
std::string Reason(int status) {
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text.empty() || text == "<unknown-status>" ? "Status" : std::string(text);
}

// The head and body of an answer; a streamed answer's head announces
// bodyLength and its body follows separately.
// withLength false: no Content-Length, the body ends with the connection.
std::string Serialize(const EncodedAnswer& answer, bool keepAlive, std::optional<uint64_t> bodyLength = std::nullopt,
                      bool withLength = true) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
  out += "Content-Type: " + answer.contentType + "\r\n";
  for (const auto& [n, v] : answer.headers) out += n + ": " + v + "\r\n";
  // bodyLength wins over the body's own size: a streamed answer comes with an empty body and, say,
  // 1000 here, and the head then announces 1000 bytes that are sent later.
  if (withLength) out += "Content-Length: " + std::to_string(bodyLength.value_or(answer.body.size())) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  out += answer.body;
  return out;
}

void Text(rapidjson::Writer<rapidjson::StringBuffer>& w, const std::string& text) {
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

constexpr char kRelayRoute[] = "/_control/relay/";

// A control route's answer to a change: {"ok":true}, or 400 with the reason.
void SetOutcome(EncodedAnswer& answer, bool ok, const std::string& error) {
  // On success the status keeps the default of EncodedAnswer; the error text is ignored.
  if (ok) {
    answer.body = "{\"ok\":true}";
    return;
  }
  answer.status = 400;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("error");
  Text(w, error);
  w.EndObject();
  answer.body = buffer.GetString();
}

}  // namespace

struct TlsContextHolder {
  asio::ssl::context context{asio::ssl::context::tls_server};
  std::filesystem::path certificatePath;
};

// The io_context is never run: accepts, reads and writes here are blocking calls. Connection
// sockets are built on it too, so a listener must outlive the connections it accepted.
struct FakeTransferServer::Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  bool tls = false;
  std::thread thread;
};

// Shared by the connection list and the connection's own thread. closed says that the socket's
// handle is gone, done that Serve has returned and the thread can be joined without a long wait.
struct FakeTransferServer::Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  bool tls = false;
  uint16_t localPort = 0;
  std::string peerAddress;
  uint16_t peerPort = 0;
  bool closed = false;  // under connectionsMutex_
  std::atomic<bool> done{false};
  std::thread thread;
};

FakeTransferServer::FakeTransferServer(FakeTransferServerOptions options)
    : options_(std::move(options)),
      store_(options_.root),
      keys_(options_.root / ".keys", options_.jobKey, options_.jobIv),
      log_(options_.root / "requests.log"),
      uploadContext_{store_, keys_, options_.upload},
      downloadContext_(std::make_unique<DownloadContext>(store_, keys_, options_.root, options_.download)) {
  RegisterUploadActions(registry_, uploadContext_);
  // After the upload actions: the download side wraps attachFile for
  // pre-signed and merged uploads.
  RegisterDownloadActions(registry_, *downloadContext_);
  if (!options_.faultScript.empty()) {
    std::string error;
    // A script that does not parse fails the construction, before a port is opened.
    if (!faults_.Set(options_.faultScript, error)) throw std::runtime_error("fault script: " + error);
  }
}

FakeTransferServer::~FakeTransferServer() { Stop(); }

void FakeTransferServer::Start() {
  // Files go out with sendfile, which raises SIGPIPE when the client has
  // gone (an agent aborting a wrong answer): inside a test process that
  // would end every test, so the signal is ignored as the program does.
  signal(SIGPIPE, SIG_IGN);
  const auto address = asio::ip::make_address(options_.bindAddress);
  if (!address.is_loopback()) throw std::runtime_error("the fake transfer server binds loopback addresses only");
  if (options_.tls) {
    tls_ = std::make_unique<TlsContextHolder>();
    const TlsIdentity identity = MakeSelfSignedIdentity();
    // Leaves TLS 1.2 and later.
    tls_->context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                              asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                              asio::ssl::context::no_tlsv1_1);
    tls_->context.use_certificate_chain(asio::buffer(identity.certificatePem));
    tls_->context.use_private_key(asio::buffer(identity.privateKeyPem), asio::ssl::context::pem);
    tls_->certificatePath = options_.root / ".keys" / "certificate.pem";
    std::string error;
    // Written before the ports open, so a client that can connect finds the certificate on disk.
    if (!ReplaceFile(tls_->certificatePath, identity.certificatePem, 0644, error)) throw std::runtime_error(error);
  }
  // Binds one listener and returns its real port, which for port 0 is the one the kernel chose.
  // The listener's thread is started later.
  auto open = [&](uint16_t port, bool tls) {
    auto listener = std::make_unique<Listener>();
    listener->tls = tls;
    const tcp::endpoint endpoint(address, port);
    listener->acceptor.open(endpoint.protocol());
    listener->acceptor.set_option(tcp::acceptor::reuse_address(true));
    listener->acceptor.bind(endpoint);
    listener->acceptor.listen(asio::socket_base::max_listen_connections);
    const uint16_t bound = listener->acceptor.local_endpoint().port();
    listeners_.push_back(std::move(listener));
    return bound;
  };
  try {
    // With TLS this makes three listeners: the main port, a plain twin and the storage port.
    // Without TLS the main port serves as the plain one, which leaves two.
    port_ = open(options_.port, options_.tls);
    plainPort_ = options_.tls ? open(0, false) : port_;
    storagePort_ = open(0, false);
  } catch (const boost::system::system_error& e) {
    // Closes the listeners opened before the failure; none has a thread yet, so there is nothing
    // to join.
    listeners_.clear();
    throw std::runtime_error(std::string("cannot listen: ") + e.what());
  }
  // The storage port is known only after its bind, and the accept threads start after this call,
  // so no request is handled before the address is set.
  downloadContext_->SetAddresses(options_.bindAddress, storagePort_);
  for (auto& listener : listeners_) {
    // The pointer stays valid because the Listener is heap-owned and Stop joins the thread before
    // it clears the list.
    Listener* l = listener.get();
    l->thread = std::thread([this, l] { AcceptLoop(*l); });
  }
}

void FakeTransferServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    // Set under stopMutex_ although it is atomic: Wait tests the flag under that mutex, and
    // without it the notify could fall between the test and the sleep and be lost. The exchange
    // makes a second Stop return at once.
    if (stopping_.exchange(true)) return;
  }
  stopCondition_.notify_all();
  // An accept loop polls for at most 100 ms at a time and so notices the flag soon. Joining these
  // threads first means that no connection is added after the reaping below.
  for (auto& listener : listeners_)
    if (listener->thread.joinable()) listener->thread.join();
  ReapConnections(true);
  // Comes after the reaping because connection sockets use the listeners' io_context.
  listeners_.clear();
}

std::string FakeTransferServer::baseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://" + options_.bindAddress + ":" + std::to_string(port_);
}

// Empty without TLS, and with TLS until Start has made the identity.
std::filesystem::path FakeTransferServer::certificatePath() const {
  return tls_ ? tls_->certificatePath : std::filesystem::path();
}

bool FakeTransferServer::SetFaults(const std::string& json, std::string& error) { return faults_.Set(json, error); }

void FakeTransferServer::ClearFaults() { faults_.Clear(); }

bool FakeTransferServer::SetRelayScript(const std::string& relayTransferId, const std::string& json,
                                        std::string& error) {
  return downloadContext_->SetRelayScript(relayTransferId, json, error);
}

// An action with no entry yet gives default counters instead of an error.
ActionCounters FakeTransferServer::CountersOf(const std::string& action) const {
  const auto counters = log_.Counters();
  auto it = counters.find(action);
  return it == counters.end() ? ActionCounters() : it->second;
}

std::optional<FileReport> FakeTransferServer::FileReportOf(const std::string& transferId, const std::string& folder,
                                                           const std::string& name) {
  std::string error;
  auto record = store_.Open(transferId, folder, name, error);
  if (!record) return std::nullopt;
  // Held while the report is filled, so its numbers belong to one moment; ResumeObjectLocked is
  // called under it as well.
  std::lock_guard<std::mutex> lock(record->mutex);
  // A record that was opened but not announced is reported as absent, as CountersJson does by
  // skipping it.
  if (!record->announced) return std::nullopt;
  FileReport report;
  report.counters = record->counters;
  report.size = record->size;
  report.streamSize = record->streamSize;
  report.heldBytes = record->held.TotalBytes();
  report.completed = record->completed;
  report.resumeObject = record->ResumeObjectLocked();
  return report;
}

std::filesystem::path FakeTransferServer::FilePath(const std::string& transferId, const std::string& folder,
                                                   const std::string& name) const {
  return store_.FilePath(transferId, folder, name);
}

std::string FakeTransferServer::CountersJson() const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  auto number = [&w](const char* key, auto value) {
    w.Key(key);
    // Picks the writer by signedness, so a negative time keeps its sign and a large unsigned byte
    // count is not turned negative.
    if constexpr (std::is_signed_v<decltype(value)>)
      w.Int64(value);
    else
      w.Uint64(value);
  };
  auto text = [&w](const char* key, const std::string& value) {
    w.Key(key);
    Text(w, value);
  };
  w.StartObject();
  w.Key("actions");
  w.StartObject();
  for (const auto& [action, c] : log_.Counters()) {
    w.Key(action.c_str());
    w.StartObject();
    number("requests", c.requests);
    number("bytesReceived", c.bytesReceived);
    number("firstByteMs", c.firstByteMs);
    number("lastByteMs", c.lastByteMs);
    number("bytesSent", c.bytesSent);
    number("firstSentMs", c.firstSentMs);
    number("lastSentMs", c.lastSentMs);
    // Rates over the window from the first to the last byte moved.
    auto rate = [](uint64_t bytes, int64_t first, int64_t last) {
      // For 5000 bytes between 1000 ms and 3000 ms this gives 5000 * 1000 / 2000 = 2500 bytes per
      // second. A window of no length gives 0 and avoids a division by zero.
      return last > first ? bytes * 1000 / static_cast<uint64_t>(last - first) : 0;
    };
    number("receivedBytesPerSecond", rate(c.bytesReceived, c.firstByteMs, c.lastByteMs));
    number("sentBytesPerSecond", rate(c.bytesSent, c.firstSentMs, c.lastSentMs));
    w.EndObject();
  }
  w.EndObject();
  w.Key("files");
  w.StartArray();
  for (const auto& record : store_.Records()) {
    // Locked one record at a time: a file's numbers agree with each other, but two files may be
    // shown at slightly different moments.
    std::lock_guard<std::mutex> lock(record->mutex);
    if (!record->announced) continue;
    w.StartObject();
    text("transferId", record->transferId);
    text("folder", record->folder);
    text("fileName", record->name);
    number("fileSize", record->size);
    number("streamSize", record->streamSize);
    number("heldBytes", record->held.TotalBytes());
    w.Key("completed");
    w.Bool(record->completed);
    const FileCounters& c = record->counters;
    number("requests", c.requests);
    number("bytesReceived", c.bytesReceived);
    number("bytesReceivedTwice", c.bytesReceivedTwice);
    number("firstByteMs", c.firstByteMs);
    number("lastByteMs", c.lastByteMs);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return buffer.GetString();
}

// Sleeps, but wakes early for Stop: true when the full time has passed, false when the server is
// stopping, on which callers give up their work.
bool FakeTransferServer::Wait(uint64_t milliseconds) {
  std::unique_lock<std::mutex> lock(stopMutex_);
  return !stopCondition_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_.load(); });
}

void FakeTransferServer::AcceptLoop(Listener& listener) {
  while (!stopping_) {
    pollfd p{listener.acceptor.native_handle(), POLLIN, 0};
    // The 100 ms bound lets the loop look at stopping_ again and reap ended connections even when
    // nobody connects.
    const int ready = ::poll(&p, 1, 100);
    ReapConnections(false);
    if (ready <= 0) continue;
    auto connection = std::make_shared<Connection>(listener.io);
    boost::system::error_code ec;
    listener.acceptor.accept(connection->socket, ec);
    if (ec) continue;
    connection->tls = listener.tls;
    const auto local = connection->socket.local_endpoint(ec);
    const auto remote = connection->socket.remote_endpoint(ec);
    connection->localPort = local.port();
    connection->peerAddress = remote.address().to_string();
    connection->peerPort = remote.port();
    // Small writes go out at once instead of waiting to be merged with later ones.
    connection->socket.set_option(tcp::no_delay(true), ec);
    // Covers both the list entry and the thread assignment. Another listener's loop may reap at
    // the same time, and it must not find a connection that is done while its thread handle is
    // still being stored.
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    if (stopping_) {
      connection->socket.close(ec);
      break;
    }
    connections_.push_back(connection);
    connection->thread = std::thread([this, connection] {
      Serve(connection);
      // Set after Serve has returned, so whoever sees it waits only for the thread's last steps.
      connection->done = true;
    });
  }
  boost::system::error_code ec;
  listener.acceptor.close(ec);
}

size_t FakeTransferServer::OpenConnectionCount() {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  // Ended connections that still wait to be reaped are left out.
  return static_cast<size_t>(
      std::count_if(connections_.begin(), connections_.end(), [](const auto& connection) { return !connection->done; }));
}

// Takes connections off the list under the lock and joins them outside it, because Serve ends in
// CloseConnection, which needs the same lock. With all set, live sockets are shut down first,
// which wakes threads blocked on them.
void FakeTransferServer::ReapConnections(bool all) {
  std::list<std::shared_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      // A closed socket has no handle left to shut down, hence the check of closed, which is read
      // under the lock that CloseConnection sets it under.
      if (all && !(*it)->closed) ::shutdown((*it)->socket.native_handle(), SHUT_RDWR);
      if (all || (*it)->done) {
        finished.push_back(*it);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : finished)
    if (connection->thread.joinable()) connection->thread.join();
}

void FakeTransferServer::CloseConnection(Connection& connection, bool reset) {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  // Makes a second call harmless: a scripted cut closes the connection inside ServeStream, and
  // Serve calls this again on its way out.
  if (connection.closed) return;
  boost::system::error_code ec;
  // Linger with a zero timeout makes close send a reset and drop unsent data; otherwise the
  // shutdown ends the connection in the normal way.
  if (reset) connection.socket.set_option(asio::socket_base::linger(true, 0), ec);
  else connection.socket.shutdown(tcp::socket::shutdown_both, ec);
  connection.socket.close(ec);
  connection.closed = true;
}

void FakeTransferServer::Serve(const std::shared_ptr<Connection>& connection) {
  try {
    if (connection->tls) {
      asio::ssl::stream<tcp::socket&> stream(connection->socket, tls_->context);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) ServeStream(stream, *connection);
    } else {
      ServeStream(connection->socket, *connection);
    }
  } catch (const std::exception& e) {
    LogEntry entry;
    // An exception ends this connection alone: it is logged and the socket is closed below, while
    // the server goes on.
    entry.action = "(connection)";
    entry.outcome = "closed";
    entry.error = e.what();
    log_.Write(entry);
  }
  CloseConnection(*connection, false);
}

// Answers one control request whose body has been read whole. Returns false when the write failed,
// which tells ServeStream to end the connection; a refusal or an unknown route still returns true.
template <class Stream>
bool FakeTransferServer::ServeControl(Stream& stream, Connection& connection, const RequestHead& head,
                                      const std::string& body, bool keepAlive) {
  EncodedAnswer answer;
  answer.contentType = "application/json";
  boost::system::error_code ec;
  const auto peer = asio::ip::make_address(connection.peerAddress, ec);
  // Drops the query: "/_control/counters?x=1" matches as "/_control/counters". Without a "?" find
  // gives npos and the whole target is kept.
  const std::string path = head.target.substr(0, head.target.find('?'));
  if (ec || !peer.is_loopback()) {
    answer.status = 403;
    answer.body = "{\"error\":\"control routes answer loopback peers only\"}";
  } else if (path == "/_control/counters" && head.method == "GET") {
    answer.body = CountersJson();
  } else if (path == "/_control/faults" && head.method == "GET") {
    answer.body = faults_.Describe();
  } else if (path == "/_control/faults" && head.method == "POST") {
    std::string error;
    SetOutcome(answer, faults_.Set(body, error), error);
  } else if (path.rfind(kRelayRoute, 0) == 0 && head.method == "POST") {
    std::string error;
    // sizeof counts the terminating zero, so 17 - 1 = 16 characters are skipped:
    // "/_control/relay/a%20b" leaves "a%20b" to decode.
    const std::string id = PercentDecode(path.substr(sizeof kRelayRoute - 1));
    SetOutcome(answer, downloadContext_->SetRelayScript(id, body, error), error);
  } else if (path == "/_control/faults/clear" && head.method == "POST") {
    faults_.Clear();
    answer.body = "{\"ok\":true}";
  } else {
    answer.status = 404;
    answer.body = "{\"error\":\"no such control route\"}";
  }
  const std::string bytes = Serialize(answer, keepAlive);
  asio::write(stream, asio::buffer(bytes), ec);
  return !ec;
}

// Handles the requests of one connection in turn. A return ends the connection, and continue goes
// on to the next request. For most requests a pass reads the head, feeds the body to the processor
// under the fault's limits, builds the answer, logs it and sends it.
template <class Stream>
void FakeTransferServer::ServeStream(Stream& stream, Connection& connection) {
  boost::beast::flat_buffer buffer;
  // Beast reads at most the buffer's free capacity per receive; a buffer
  // left at its small initial size would make a receive per 512 bytes.
  buffer.reserve(kHeadBuffer);
  // Not zeroed: every byte handed on was received into it first.
  const std::unique_ptr<char[]> piece(new char[kBodyPiece]);
  while (!stopping_) {
    // A parser serves one message, so each pass makes a new one, while buffer lives on and may
    // already hold the start of the next request.
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    // Boost 1.74 compares the length with an unset limit as "exceeded",
    // so "no limit" is the largest one.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      // A peer that just goes away, between requests or mid-head, is passed over in silence; other
      // failures are logged and answered with 400 before the connection ends.
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::ssl::error::stream_truncated && !stopping_) {
        LogEntry entry;
        entry.action = "(unparsed)";
        entry.status = 400;
        entry.outcome = "refused";
        entry.error = "request head: " + ec.message();
        log_.Write(entry);
        EncodedAnswer bad;
        bad.status = 400;
        bad.contentType = "text/plain; charset=UTF-8";
        bad.body = "bad request: " + ec.message() + "\n";
        const std::string bytes = Serialize(bad, false);
        asio::write(stream, asio::buffer(bytes), ec);
      }
      return;
    }
    auto& message = parser.get();
    RequestHead head;
    head.method = std::string(message.method_string());
    head.target = std::string(message.target());
    for (const auto& field : message) head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    head.peerAddress = connection.peerAddress;
    head.peerPort = connection.peerPort;
    head.localPort = connection.localPort;
    head.tls = connection.tls;
    const bool keepAlive = message.keep_alive();
    // After the head alone, a parser that is not done still expects a body.
    const bool hasBody = !parser.is_done();
    // Such a client holds its body back until it gets this interim answer, so it must go out
    // before the first body read.
    if (hasBody && boost::beast::iequals(head.Header("Expect"), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(stream, asio::buffer(kContinue), ec);
      if (ec) return;
    }

    // A body of known length is read past the parser: the bytes already
    // buffered with the head, then straight from the stream into the piece,
    // which is handed on as it is. Chunked bodies go through the parser.
    const bool known = hasBody && parser.content_length() && !parser.chunked();
    // With Content-Length 10000 and 3000 bytes already buffered, the first read hands on those
    // 3000 from the buffer and the other 7000 come from the stream.
    uint64_t remaining = known ? *parser.content_length() : 0;
    auto bodyDone = [&] { return known ? remaining == 0 : parser.is_done(); };
    // Reads at most `want` body bytes; returns where they are and how many.
    auto readBody = [&](size_t want, boost::system::error_code& ec) -> std::pair<const char*, size_t> {
      if (!known) {
        message.body().data = piece.get();
        message.body().size = want;
        http::read(stream, buffer, parser, ec);
        // need_buffer reports that the piece is full while more body follows, which is the normal
        // case here.
        if (ec == http::error::need_buffer) ec = {};
        // The parser lowers size as it fills the piece, so it ends as the space left: 4096 wanted
        // with 1000 left means 3096 bytes read.
        return {piece.get(), want - message.body().size};
      }
      want = static_cast<size_t>(std::min<uint64_t>(want, remaining));
      size_t got = 0;
      const char* at = piece.get();
      if (buffer.size() > 0) {
        got = std::min(want, buffer.size());
        // Points into the head's buffer without a copy, so the bytes must stay there until release
        // is called after their use.
        at = static_cast<const char*>(buffer.data().data());
      } else if constexpr (std::is_same_v<Stream, tcp::socket>) {
        // One receive fills the piece: fewer wake-ups and larger file
        // writes than taking each socket send on its own.
        got = stream.receive(asio::buffer(piece.get(), want), MSG_WAITALL, ec);
        // Without an error here the body loop would go on forever, since remaining would stop
        // shrinking.
        if (!ec && got == 0) ec = asio::error::eof;
      } else {
        got = stream.read_some(asio::buffer(piece.get(), want), ec);
      }
      remaining -= got;
      return {at, got};
    };
    // Bytes handed on from the head's buffer leave it once used.
    auto release = [&](const char* at, size_t got) {
      if (known && at != piece.get()) buffer.consume(got);
    };

    // Branches off before a processor exists, so scripted faults do not touch control requests,
    // and they are neither counted nor logged.
    if (head.target.rfind("/_control/", 0) == 0) {
      std::string body;
      while (!bodyDone()) {
        const auto [at, got] = readBody(kBodyPiece, ec);
        body.append(at, got);
        release(at, got);
        if (ec) return;
        // Checked after a piece is added, so the body may exceed the limit by up to one piece
        // before the connection is dropped.
        if (body.size() > kMaxControlBody) return;
      }
      if (!ServeControl(stream, connection, head, body, keepAlive) || !keepAlive) return;
      continue;
    }

    RequestProcessor processor(head, registry_, keys_, faults_);
    processor.Begin();
    LogEntry entry;
    // Points into the processor, so the entry has to be written while this pass's processor is
    // alive.
    entry.request = &processor.request();
    bool counted = false;
    // Nothing is counted until the action is known; the first count then carries all body bytes so
    // far. If the action resolves in the third piece of 4096 bytes, the counts are 12288 first and
    // single pieces after that.
    auto count = [&](uint64_t bytes) {
      if (!processor.resolved() || processor.action().empty()) return;
      log_.Count(processor.action(), counted ? bytes : processor.bodyBytes(), !counted);
      counted = true;
    };
    const auto started = std::chrono::steady_clock::now();
    std::optional<uint64_t> cutAt;
    bool reset = false;
    while (!bodyDone()) {
      const std::optional<FaultRule>& fault = processor.fault();
      // A rule can turn up in the middle of the body, so it is looked for on each round until a
      // cut is set. A reset wins over a close when the rule has both.
      if (fault && !cutAt) {
        if (fault->resetAfterRequestBytes) {
          cutAt = *fault->resetAfterRequestBytes;
          reset = true;
        } else if (fault->closeAfterRequestBytes) {
          cutAt = *fault->closeAfterRequestBytes;
        }
      }
      // Larger pieces are used once the action is resolved or the processor has reported an error.
      size_t want = processor.resolved() || !processor.error().empty() ? kBodyPiece : kResolvePiece;
      if (cutAt) {
        if (processor.bodyBytes() >= *cutAt) break;
        // Shortens the last piece so the cut is exact: a cut at 10000 with pieces of 4096 reads
        // 4096, 4096 and 1808 bytes.
        want = static_cast<size_t>(std::min<uint64_t>(want, *cutAt - processor.bodyBytes()));
      }
      if (fault && fault->rateBytesPerSecond > 0) {
        // A piece covers at most a tenth of a second, 100000 bytes at 1000000 per second. The
        // minimum of 1 keeps rates below 10 from asking for nothing.
        want = static_cast<size_t>(std::min<uint64_t>(want, std::max<uint64_t>(fault->rateBytesPerSecond / 10, 1)));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The time the bytes so far should have taken. At 1000000 bytes per second, 500000 bytes
        // are due at 0.5 s; if 0.3 s have passed, the loop sleeps 200 ms.
        const double due = static_cast<double>(processor.bodyBytes()) / static_cast<double>(fault->rateBytesPerSecond);
        if (due > elapsed && !Wait(static_cast<uint64_t>((due - elapsed) * 1000))) break;
      }
      const auto [at, got] = readBody(want, ec);
      if (got > 0) {
        // Feed goes before count, since these bytes may be the ones that resolve the action.
        processor.Feed(at, got);
        count(got);
      }
      // Comes after Feed, which reads the bytes in place in the buffer.
      release(at, got);
      if (ec || stopping_) {
        processor.Cut();
        // Adds no bytes, but counts the request if it has resolved and was not counted before.
        count(0);
        entry.action = processor.action();
        entry.bodyBytes = processor.bodyBytes();
        entry.outcome = "closed";
        entry.error = ec ? "body ended early: " + ec.message() : "server stopping";
        log_.Write(entry);
        return;
      }
    }
    // A cut at or beyond the end of the body does not apply: the body is then done and the request
    // is answered.
    if (cutAt && !bodyDone()) {
      processor.Cut();
      count(0);
      entry.action = processor.action();
      entry.bodyBytes = processor.bodyBytes();
      entry.outcome = reset ? "reset" : "cut";
      entry.fault = (reset ? "reset after " : "close after ") + std::to_string(*cutAt) + " request-body bytes";
      // Logged before the close, so a peer that sees the connection drop finds the entry in place.
      log_.Write(entry);
      CloseConnection(connection, reset);
      return;
    }
    if (!processor.EndBody() && !processor.error().empty()) entry.error = processor.error();
    // A request without a body skips the loop above and is counted here.
    count(0);
    entry.action = processor.action();
    entry.bodyBytes = processor.bodyBytes();
    const std::string scheme = connection.tls ? "https" : "http";
    // Built from the port this connection came in on, so a request to the storage port gets a base
    // with that port, while plainBase names the plain port whichever listener was used.
    const std::string base = scheme + "://" + options_.bindAddress + ":" + std::to_string(connection.localPort);
    const std::string plainBase = "http://" + options_.bindAddress + ":" + std::to_string(plainPort_);
    const EncodedAnswer answer = processor.BuildAnswer(base, plainBase);
    if (answer.status == 400 && entry.error.empty()) entry.error = answer.body;
    entry.status = answer.status;
    entry.answerCode = answer.code;
    entry.answerForm = answer.form;
    const std::optional<FaultRule>& fault = processor.fault();
    if (fault) entry.fault = "rule for " + fault->action;
    if (fault && fault->delayMs > 0 && !Wait(fault->delayMs)) return;
    if (fault && fault->stall) {
      entry.outcome = "stalled";
      // Written before the wait, which may last until the server stops.
      log_.Write(entry);
      // No answer: wait until the peer gives up or the server stops.
      char probe;
      while (!stopping_) {
        pollfd p{connection.socket.native_handle(), POLLIN | POLLRDHUP, 0};
        // A peek that returns 0 means that the peer has closed its side. Peeking leaves any bytes
        // in the socket, and the 100 ms bound brings stopping_ back into view.
        if (::poll(&p, 1, 100) > 0 &&
            ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) ||
             ::recv(connection.socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0))
          break;
      }
      return;
    }
    // A 400 ends the connection even when the client asked to keep it.
    const bool keepOpen = keepAlive && answer.status != 400;
    if (answer.stream) {
      if (!WriteAnswer(stream, processor.action(), answer, keepOpen, fault ? &*fault : nullptr, entry, piece.get()))
        return;
      continue;
    }
    std::string bytes = Serialize(answer, keepOpen);
    bool cutAnswer = false;
    if (fault && fault->closeBeforeBody) {
      // The head as it would go, its Content-Length the whole body's.
      const size_t head = bytes.find("\r\n\r\n");
      // An answer with an empty body has nothing to cut off, so it goes out whole and is logged as
      // answered.
      if (head != std::string::npos && head + 4 < bytes.size()) {
        bytes.resize(head + 4);
        cutAnswer = true;
      }
    }
    // Counts head and body together: with a head of 150 and a body of 200 bytes, a limit of 200
    // lets 50 body bytes through. A limit at or above the full size changes nothing.
    if (fault && fault->closeAfterAnswerBytes && *fault->closeAfterAnswerBytes < bytes.size()) {
      bytes.resize(static_cast<size_t>(*fault->closeAfterAnswerBytes));
      cutAnswer = true;
    }
    // The entry goes to the log before the answer, so a peer that has its
    // answer finds the request logged.
    entry.outcome = cutAnswer ? "answer cut" : "answered";
    log_.Write(entry);
    asio::write(stream, asio::buffer(bytes), ec);
    if (ec || cutAnswer || !keepOpen) return;
  }
}

// Sends an answer whose body comes from a source, piece by piece, with the
// faults that shape a streamed body: another Content-Length, a cut after N
// body bytes, a slow link. The caller's entry goes to the log (with its
// outcome) before the first byte. The body passes through the connection's
// piece of kBodyPiece bytes. False when the connection is to close.
template <class Stream>
bool FakeTransferServer::WriteAnswer(Stream& stream, const std::string& action, const EncodedAnswer& answer,
                                     bool keepOpen, const FaultRule* fault, LogEntry& entry, char* piece) {
  const uint64_t length = answer.stream->length;
  // announced is what the head says, sendBody how many body bytes may go, and sendTotal the limit
  // on head and body together.
  uint64_t announced = length, sendBody = length;
  uint64_t sendTotal = std::numeric_limits<uint64_t>::max();
  if (fault && fault->contentLength) {
    announced = *fault->contentLength;
    // For a body of 1000 bytes, a scripted length of 1500 announces 1500 and sends 1000, while 600
    // announces and sends 600. Neither counts as whole, so the connection closes afterwards.
    sendBody = std::min(announced, length);
  }
  if (fault && fault->cutBodyAfterBytes) sendBody = std::min(sendBody, *fault->cutBodyAfterBytes);
  if (fault && fault->closeBeforeBody) sendBody = 0;
  const bool withLength = !(fault && (fault->noContentLength || fault->endlessBody));
  const bool whole = sendBody == announced && announced == length;
  // Without a true length the client could not tell where the next answer starts, so the
  // connection is kept for whole answers alone.
  keepOpen = keepOpen && whole && withLength;
  EncodedAnswer head = answer;
  head.body.clear();
  const std::string bytes = Serialize(head, keepOpen, announced, withLength);
  if (fault && fault->closeAfterAnswerBytes) sendTotal = *fault->closeAfterAnswerBytes;
  // Settled before sending, since the entry is logged first: with a head of 200 and 1000 body
  // bytes, a limit of 1200 is "answered" and 1199 is "answer cut".
  entry.outcome = whole && sendTotal >= bytes.size() + sendBody ? "answered" : "answer cut";
  log_.Write(entry);
  boost::system::error_code ec;
  const size_t headBytes = static_cast<size_t>(std::min<uint64_t>(bytes.size(), sendTotal));
  asio::write(stream, asio::buffer(bytes.data(), headBytes), ec);
  // A limit that falls inside the head ends the answer here.
  if (ec || headBytes < bytes.size()) return false;
  sendTotal -= headBytes;
  // The head has used part of the limit: 700 allowed and 200 spent leave 500 for the body.
  sendBody = std::min(sendBody, sendTotal);
  const uint64_t rate = fault ? fault->rateBytesPerSecond : 0;
  uint64_t done = 0;
  // TLS bytes are encrypted in this process, so this path is compiled for plain sockets only.
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    // A file's bytes go from the page cache to the socket with no copy
    // through this process (a paced answer goes piece by piece below).
    const int file = answer.stream->fileDescriptor;
    while (file >= 0 && rate == 0 && done < sendBody && !stopping_) {
      // Worked out anew from done, so a retry resumes at the right byte. Passing an offset also
      // leaves the descriptor's own file position alone.
      off_t at = static_cast<off_t>(answer.stream->fileOffset + done);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kBodyPiece, sendBody - done));
      const ssize_t sent = ::sendfile(stream.native_handle(), file, &at, want);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Waits for room in the socket at most 100 ms, so the loop condition can see a stop.
        pollfd p{stream.native_handle(), POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      // Zero means that the file ended before the bytes meant to go were sent, so the connection
      // cannot be used further.
      if (sent <= 0) return false;
      done += static_cast<uint64_t>(sent);
      log_.CountSent(action, static_cast<uint64_t>(sent));
    }
  }
  const auto started = std::chrono::steady_clock::now();
  // Serves TLS, bodies without a file descriptor and paced answers. After a complete sendfile,
  // done equals sendBody and the loop does not run.
  while (done < sendBody && !stopping_) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kBodyPiece, sendBody - done));
    if (rate > 0) {
      // Paced like the request body: a tenth of a second per piece, then a sleep until the bytes
      // sent so far are due.
      want = static_cast<size_t>(std::min<uint64_t>(want, std::max<uint64_t>(rate / 10, 1)));
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const double due = static_cast<double>(done) / static_cast<double>(rate);
      if (due > elapsed && !Wait(static_cast<uint64_t>((due - elapsed) * 1000))) return false;
    }
    // done is the offset within the body. A failed read closes the connection, because the head
    // has already gone out and the status can no longer change.
    if (!answer.stream->read(done, piece, want)) return false;
    asio::write(stream, asio::buffer(piece, want), ec);
    if (ec) return false;
    done += want;
    log_.CountSent(action, want);
  }
  // A stop can end either loop early, so a kept connection also needs the full body to have gone
  // out.
  return keepOpen && done == sendBody && !stopping_;
}

}  // namespace velo::testkit
