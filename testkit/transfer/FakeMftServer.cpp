/*
 * Runs an HTTP/1.1 server on a loopback address that answers from a script and records the
 * requests it reads. Start opens the listener and an accept thread; Accept gives a new connection
 * its own thread, which runs Serve and then the ServeStream loop over a plain or TLS stream. A
 * pass of that loop reads one request, collects its form fields, picks an answer, records the
 * request, waits out the delay and writes the answer. mutex_ guards answers, random source,
 * requests, log and stop flag, while connectionsMutex guards sockets and threads. Stop is final,
 * since nothing clears the flag.
 */
#include "testkit/transfer/FakeMftServer.h"

#include <sys/socket.h>

#include <utility>

#include <csignal>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdexcept>

#include "testkit/transfer/MultipartReader.h"
#include "testkit/transfer/PeerCipher.h"
#include "testkit/transfer/TlsServerContext.h"

namespace velo::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Collects the text fields of a form.
class FieldCollector : public MultipartListener {
 public:
  explicit FieldCollector(MftRequest& request) : request_(request) {}
  bool OnPartBegin(const MultipartPart& part) override {
    name_ = part.name;
    value_.clear();
    return true;
  }
  bool OnPartData(const char* data, size_t size) override {
    value_.append(data, size);
    return true;
  }
  bool OnPartEnd() override {
    // A name sent twice stands twice in fieldOrder, while fields keeps the last value: parts a=1
    // and a=2 leave the order a, a and the field a=2.
    request_.fieldOrder.push_back(name_);
    request_.fields[name_] = value_;
    return true;
  }

 private:
  MftRequest& request_;
  std::string name_, value_;
};

// Changes ASCII letters only, whatever the locale. Header names become map keys through it, so a
// lookup of "content-type" finds "Content-Type" too.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

struct FakeMftServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
  std::thread acceptThread;
  std::mutex connectionsMutex;
  // Entries are appended and stay in place, so an index remains valid; the unique_ptr keeps a
  // socket's address steady while the vector grows.
  std::vector<std::unique_ptr<tcp::socket>> sockets;  // connectionsMutex
  std::vector<std::thread> threads;                    // connectionsMutex
};

FakeMftServer::FakeMftServer(FakeMftServerOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()), answer_(options_.answer), random_(options_.seed) {}

FakeMftServer::~FakeMftServer() { Stop(); }

void FakeMftServer::Start() {
  // A client that gives up on a delayed answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Takes a numeric address; a host name such as "localhost" makes make_address throw.
  const auto address = asio::ip::make_address(options_.bindAddress);
  if (!address.is_loopback()) throw std::runtime_error("the fake MFT server binds loopback addresses only");
  if (!options_.logPath.empty()) {
    log_.open(options_.logPath, std::ios::app | std::ios::binary);
    if (!log_) throw std::runtime_error("cannot open the request log " + options_.logPath.string());
  }
  if (options_.tls) {
    const TlsIdentity identity = MakeSelfSignedIdentity();
    certificatePem_ = identity.certificatePem;
    impl_->tls = MakeTlsServerContext(identity);
  }
  const tcp::endpoint endpoint(address, options_.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  // With port 0 the kernel picks the port at bind, so it is read back from the socket.
  port_ = impl_->acceptor.local_endpoint().port();
  // Comes last because the thread uses the acceptor, the TLS context and the log set up above.
  impl_->acceptThread = std::thread([this] { Accept(); });
}

void FakeMftServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call returns here, so the destructor does nothing after an explicit Stop.
    if (stopping_) return;
    stopping_ = true;
  }
  boost::system::error_code ec;
  // shutdown wakes the blocked accept; close alone does not on Linux.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Once this thread has ended, no socket or thread is added, so the swap below takes them all;
  // closing the acceptor also waits until nobody accepts on it.
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(impl_->connectionsMutex);
    // Wakes connection threads blocked in a read or write.
    for (auto& socket : impl_->sockets) socket->shutdown(tcp::socket::shutdown_both, ec);
    // The threads are joined outside the lock: Serve takes connectionsMutex on its way out, so a
    // join under it would deadlock.
    threads.swap(impl_->threads);
  }
  // Ends the delays that connection threads are sleeping through, since their wait also watches
  // stopping_.
  requestArrived_.notify_all();
  for (auto& thread : threads) thread.join();
}

std::string FakeMftServer::Url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/mft";
}

void FakeMftServer::SetAnswer(const MftAnswer& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = answer;
}

void FakeMftServer::QueueAnswers(const std::vector<MftAnswer>& answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.insert(queued_.end(), answers.begin(), answers.end());
}

std::vector<MftRequest> FakeMftServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t FakeMftServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

bool FakeMftServer::WaitForRequests(size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count is tested before the first wait, so requests that came earlier satisfy the call at
  // once.
  return requestArrived_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

// Queued answers go first in, first out, shared by all connections: with 500 and 503 queued, three
// requests get 500, 503 and then the default. The random delay is drawn under the same lock, and
// delayMinMs must not exceed delayMaxMs, as the distribution requires.
MftAnswer FakeMftServer::NextAnswer(int& extraDelayMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  extraDelayMs = 0;
  if (options_.delayMaxMs > 0)
    extraDelayMs = std::uniform_int_distribution<int>(options_.delayMinMs, options_.delayMaxMs)(random_);
  if (queued_.empty()) return answer_;
  MftAnswer answer = queued_.front();
  queued_.pop_front();
  return answer;
}

// A field that was not sent is written as an empty string, so the line does not tell the two
// apart.
std::string FakeMftServer::LogLine(const MftRequest& request, int status) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  auto text = [&](const char* name, const std::string& value) {
    writer.Key(name);
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  writer.StartObject();
  text("target", request.target);
  text("action", request.Field("_action"));
  text("jsonData", request.Field("_jsonData"));
  text("fileList", request.Field("_fileList"));
  text("virtualFileList", request.Field("_virtualFileList"));
  writer.Key("status");
  writer.Int(status);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void FakeMftServer::Record(MftRequest& request, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  request.answeredStatus = status;
  if (log_.is_open()) {
    log_ << LogLine(request, status) << '\n';
    log_.flush();
  }
  // Follows the log write, so a thread woken by WaitForRequests finds the line already flushed.
  requests_.push_back(request);
  requestArrived_.notify_all();
}

void FakeMftServer::Accept() {
  for (;;) {
    auto socket = std::make_unique<tcp::socket>(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(*socket, ec);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Tested before ec, because Stop makes the accept fail and the flag is what ends the loop. A
      // connection accepted during the stop is closed as its socket goes out of scope.
      if (stopping_) return;
    }
    if (ec) continue;
    // Held until the thread is stored, so Stop sees a socket and its thread together.
    std::lock_guard<std::mutex> lock(impl_->connectionsMutex);
    impl_->sockets.push_back(std::move(socket));
    const int index = static_cast<int>(impl_->sockets.size()) - 1;
    impl_->threads.emplace_back([this, index] { Serve(index); });
  }
}

namespace {

template <class Stream>
void ServeStream(Stream& stream, const std::function<MftAnswer(int&)>& next,
                 const std::function<void(MftRequest&, int)>& record,
                 const std::function<bool(int)>& sleepUnlessStopping) {
  // Lives across requests: bytes read beyond the end of one request are the start of the next.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // A body above 64 MiB fails the read and ends the connection with no request recorded.
    parser.body_limit(64u * 1024 * 1024);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    const auto& message = parser.get();
    MftRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.headers[Lower(std::string(field.name_string()))] = std::string(field.value());
    std::string boundary;
    if (MultipartReader::BoundaryOf(request.Header("content-type"), boundary)) {
      FieldCollector collector(request);
      MultipartReader reader(boundary, collector);
      // Fields collected before a failure stay in the request; multipart then remains false.
      request.multipart = reader.Feed(message.body().data(), message.body().size()) && reader.complete();
    }
    int extraDelay = 0;
    const MftAnswer answer = next(extraDelay);
    // Recorded ahead of the delay, so a test can see the request while its answer is still held
    // back.
    record(request, answer.close ? 0 : answer.status);
    if (!sleepUnlessStopping(answer.delayMs + extraDelay)) return;
    if (answer.close) return;
    http::response<http::string_body> response{static_cast<http::status>(answer.status), message.version()};
    response.set(http::field::content_type, "application/json; charset=UTF-8");
    response.body() = answer.body;
    response.keep_alive(message.keep_alive());
    // Sets Content-Length from the body, so it has to follow the body assignment.
    response.prepare_payload();
    http::write(stream, response, ec);
    if (ec || !message.keep_alive()) return;
  }
}

}  // namespace

void FakeMftServer::Serve(int index) {
  tcp::socket* socket = nullptr;
  {
    std::lock_guard<std::mutex> lock(impl_->connectionsMutex);
    socket = impl_->sockets[index].get();
  }
  auto next = [this](int& extra) { return NextAnswer(extra); };
  auto record = [this](MftRequest& request, int status) { Record(request, status); };
  auto sleep = [this](int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // True when the full time passed, false once the server stops. Record notifies the same
    // condition; such a wake tests the flag again and sleeps on.
    return !requestArrived_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
  };
  try {
    if (impl_->tls) {
      // The TLS stream refers to the stored socket, so a shutdown from Stop reaches it as well.
      asio::ssl::stream<tcp::socket&> stream(*socket, *impl_->tls);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) ServeStream(stream, next, record, sleep);
    } else {
      ServeStream(*socket, next, record, sleep);
    }
  } catch (const std::exception&) {
  }
  boost::system::error_code ec;
  // The lock keeps Stop from shutting the socket down while it is being closed.
  std::lock_guard<std::mutex> lock(impl_->connectionsMutex);
  socket->shutdown(tcp::socket::shutdown_both, ec);
  socket->close(ec);
}

}  // namespace velo::testkit
