/*
 * Accepts TLS WebSocket connections and answers their requests from the download runner or the
 * script. Each accepted socket becomes a TraySession, which stays alive through the shared
 * pointers its pending handlers hold. A message goes from Read to Handle, which builds the answer,
 * and through Queue to WriteNext, which sends one message at a time. Sessions share the
 * TrayContext and its request counts without a lock, as the handlers run on one I/O thread. The
 * context must outlive the server and its sessions, and Listen must succeed before Port or Accept
 * is called.
 */
#include "programs/velotray/TrayServer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <rapidjson/document.h>

#include "programs/velotray/FormPost.h"

namespace velotray {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr int kPostTimeoutMs = 10000;

// The request member's text: strings as they are, other values as JSON.
std::string MemberText(const rapidjson::Document& request, const std::string& name) {
  // A request that failed to parse is no object, so its members read as empty texts.
  if (!request.IsObject() || !request.HasMember(name.c_str())) return {};
  const rapidjson::Value& value = request[name.c_str()];
  if (value.IsString()) return std::string(value.GetString(), value.GetStringLength());
  // A uuid given as the number 7 becomes "7", so it can still prefix an answer.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// "${name}" stands for the request's member of that name.
std::string Substitute(std::string text, const rapidjson::Document& request) {
  // For "id=${uuid}" with uuid "ab", at is 3 and end is 9, the name is the 4 characters from 5,
  // and the text becomes "id=ab".
  for (size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at)) {
    const size_t end = text.find('}', at);
    // An opening without its closing brace stays in the text as it is.
    if (end == std::string::npos) break;
    const std::string value = MemberText(request, text.substr(at + 2, end - at - 2));
    text.replace(at, end - at + 1, value);
    // Stepping past the inserted value keeps a "${" inside it from being expanded in turn.
    at += value.size();
  }
  return text;
}

// One connection. It must be made with make_shared, because Start already calls shared_from_this;
// it goes away once no handler holds it.
class TraySession : public std::enable_shared_from_this<TraySession> {
 public:
  TraySession(TrayContext& context, tcp::socket socket, int id)
      : context_(context), stream_(std::move(socket), context.tls), id_(id) {}

  void Start() {
    // This limit covers the TLS handshake only. It is lifted afterwards because the WebSocket
    // stream brings its own timeouts, and the two should not run together.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    stream_.next_layer().async_handshake(
        asio::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
          if (ec) return;
          beast::get_lowest_layer(self->stream_).expires_never();
          self->stream_.set_option(
              websocket::stream_base::timeout::suggested(beast::role_type::server));
          self->stream_.async_accept([self](beast::error_code ec) {
            if (!ec) self->Read();
          });
        });
  }

 private:
  // The flags take effect after this message has been written, so Handle sets them on an answer's
  // last message.
  struct Outgoing {
    std::string data;
    bool binary = false;
    bool closeAfter = false;
    bool dropAfter = false;
    bool terminateAfter = false;
  };

  // The next read starts when Handle returns, not when the answer is sent, so a request can be
  // answered before an earlier one whose answer is delayed.
  void Read() {
    stream_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;  // closed by the service, broken, or too large
      const std::string text = beast::buffers_to_string(self->buffer_.data());
      const bool binary = !self->stream_.got_text();
      // Without this, the next message would be appended to the one already handled.
      self->buffer_.consume(self->buffer_.size());
      self->Handle(text, binary);
      if (!self->closing_) self->Read();
    });
  }

  void Handle(const std::string& text, bool binary) {
    context_.log.Line("request", [&](TrayLog::Writer& w) {
      w.Key("connection");
      w.Int(id_);
      w.Key("binary");
      w.Bool(binary);
      w.Key("resumed");
      w.Bool(SSL_session_reused(stream_.next_layer().native_handle()) == 1);
      w.Key("text");
      w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    });
    rapidjson::Document request;
    request.Parse(text.c_str(), text.size());
    const std::string action = MemberText(request, "action");
    const bool hasUuid = request.IsObject() && request.HasMember("uuid");
    const std::string prefix = hasUuid ? MemberText(request, "uuid") + "#" : std::string();
    const bool terminate = action == "terminate";
    // A scripted action keeps the test's control; the runner answers the
    // downloads it runs; everything else gets the script's default.
    std::optional<std::string> ran;
    if (context_.run && context_.script.actions.count(action) == 0) ran = context_.run(action, request);
    Answer runnerAnswer;
    if (ran) runnerAnswer.payloads = {*ran};
    // The count goes up only when the script answers, and it is shared by all connections, so an
    // action's list carries on from one connection to the next.
    const Answer& answer = ran ? runnerAnswer : context_.script.For(action, context_.answered[action]++);
    // A copy, because the substitution below is for this request only and the script must stay
    // unchanged.
    ScriptedPost post = answer.post;
    for (auto& field : post.form) field.second = Substitute(field.second, request);
    // A silent answer may still post its result to the service, as a tray
    // whose dialog answers through "/response" does.
    if (answer.silent) {
      // Nothing is queued here, so a silent answer's delay, close and drop have no effect, nor
      // does a terminate.
      if (!post.path.empty()) Post(post);
      return;
    }

    std::vector<Outgoing> messages;
    if (!answer.file.empty()) {
      std::ifstream in(answer.file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A file takes the place of the payloads. Binary bytes go out without the uuid prefix; a
      // text file gets it.
      messages.push_back({answer.binary ? bytes : prefix + bytes, answer.binary});
    } else {
      for (const std::string& payload : answer.payloads) messages.push_back({prefix + payload});
    }
    // An empty payload list still sends one message, the bare prefix, which also gives the flags
    // below a message to sit on.
    if (messages.empty()) messages.push_back({prefix});
    messages.back().closeAfter = answer.close;
    messages.back().dropAfter = answer.drop;
    messages.back().terminateAfter = terminate;

    // Owns its messages and post and holds the session, since it may run after Handle has
    // returned; answer may refer to a local by then gone. The post starts without waiting for the
    // writes.
    auto send = [self = shared_from_this(), messages = std::move(messages), post]() {
      for (const Outgoing& message : messages) self->Queue(message);
      if (!post.path.empty()) self->Post(post);
    };
    if (answer.delayMs <= 0) return send();
    auto timer = std::make_shared<asio::steady_timer>(context_.io);
    timer->expires_after(std::chrono::milliseconds(answer.delayMs));
    // The handler holds the timer, which would otherwise be destroyed on return and cancel the
    // wait.
    timer->async_wait([timer, send](beast::error_code) { send(); });
  }

  void Post(const ScriptedPost& post) {
    TrayContext& context = context_;
    const std::string path = post.path;
    // The callback captures the context and a copied path, not the session, so the result is
    // logged even when the connection is gone.
    PostForm(context.io, context.httpPort, path, post.form, kPostTimeoutMs,
             [&context, path](int status, const std::string& error) {
               context.log.Line("post", [&](TrayLog::Writer& w) {
                 w.Key("path");
                 w.String(path.c_str());
                 w.Key("status");
                 w.Int(status);
                 if (!error.empty()) {
                   w.Key("error");
                   w.String(error.c_str());
                 }
               });
             });
  }

  void Queue(Outgoing message) {
    if (closing_) return;
    queue_.push_back(std::move(message));
    // A size of 1 means no write was under way. Of two messages queued together, the first starts
    // writing and the second waits for its handler, as the stream allows one write at a time.
    if (queue_.size() == 1) WriteNext();
  }

  void WriteNext() {
    // The message stays at the front until its write ends, because async_write does not copy the
    // bytes.
    const Outgoing& next = queue_.front();
    stream_.binary(next.binary);
    stream_.async_write(asio::buffer(next.data),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          const Outgoing done = std::move(self->queue_.front());
                          self->queue_.pop_front();
                          if (ec) {
                            self->queue_.clear();
                            return;
                          }
                          // Checked first, so a terminate wins over a drop or close on the same
                          // message, and it runs only after the answer was written.
                          if (done.terminateAfter && self->context_.terminate) {
                            self->context_.terminate();
                            return;
                          }
                          if (done.dropAfter) {
                            self->closing_ = true;
                            self->queue_.clear();
                            // Closes the TCP socket under TLS and WebSocket, so the peer gets no
                            // close frame; a pending read ends with an error.
                            beast::get_lowest_layer(self->stream_).close();
                            return;
                          }
                          if (done.closeAfter) {
                            self->closing_ = true;
                            self->queue_.clear();
                            self->stream_.async_close(websocket::close_code::normal,
                                                      [self](beast::error_code) {});
                            return;
                          }
                          if (!self->queue_.empty()) self->WriteNext();
                        });
  }

  TrayContext& context_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> stream_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  // Once set it stays set: Queue then ignores messages, such as a delayed answer, and Read is not
  // started again.
  bool closing_ = false;
  const int id_;
};

}  // namespace

TrayServer::TrayServer(TrayContext& context) : context_(context), acceptor_(context.io) {}

bool TrayServer::Listen(std::string* error) {
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure.
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) *error = "cannot listen on 127.0.0.1: " + ec.message();
  return !ec;
}

// Throws if the acceptor is not open.
unsigned short TrayServer::Port() const { return acceptor_.local_endpoint().port(); }

void TrayServer::Accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // Connection numbers start at 1 and are used up only by accepted sockets. A failed accept does
    // not end the chain while the acceptor is open.
    if (!ec) std::make_shared<TraySession>(context_, std::move(socket), nextConnection_++)->Start();
    if (acceptor_.is_open()) Accept();
  });
}

}  // namespace velotray
