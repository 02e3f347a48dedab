/*
 * Drives a WebSocket connection with calls that block the test but are bounded in time. The
 * constructor connects, does the TLS handshake if asked for and sends the upgrade; later calls
 * write, read or close on the same stream. Each of these starts one asynchronous operation through
 * State::Step, which runs the io_context on the calling thread until the operation ends or its
 * limit passes. A step that runs out of time closes the socket, so the connection is of no use
 * afterwards.
 */
#include "tests/server/WebsocketTestClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <optional>

namespace velo::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

struct WebsocketTestClient::State {
  net::io_context io;
  net::ssl::context tls{net::ssl::context::tlsv12_client};
  // The constructor fills exactly one of the two streams before anything calls Socket() or
  // WithStream, which take the secure one whenever this is empty. Both streams are declared after
  // io, so they are destroyed before it.
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
  websocket::response_type response;
  std::string error;
  bool open = false;
  int localPort = 0;

  tcp::socket& Socket() {
    return plain ? beast::get_lowest_layer(*plain).socket() : beast::get_lowest_layer(*secure).socket();
  }

  template <class F>
  void WithStream(F f) {
    if (plain)
      f(*plain);
    else
      f(*secure);
  }

  // Runs one asynchronous step for at most the limit; a step that does not
  // end in time is cut off by closing the socket.
  template <class Start>
  boost::system::error_code Step(Start start, std::chrono::milliseconds limit) {
    // The io_context counts as stopped once an earlier step has run out of work; without the
    // restart run_for would return at once.
    io.restart();
    bool done = false;
    boost::system::error_code result;
    // The trailing pack lets one handler serve every operation: reads and writes also pass a byte
    // count, connects and handshakes only the error.
    start([&](const boost::system::error_code& error, auto&&...) {
      done = true;
      result = error;
    });
    // Returns as soon as no work is left, so a quick step does not use up its limit.
    io.run_for(limit);
    if (!done) {
      boost::system::error_code ignored;
      Socket().close(ignored);
      // Runs the cancelled operation's handler while done, result and the caller's buffer, which
      // it refers to, still exist. The error it stores is dropped in favour of timed_out.
      io.restart();
      io.run();
      return net::error::timed_out;
    }
    return result;
  }
};

WebsocketTestClient::WebsocketTestClient(int port, bool tls, const Headers& headers)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.tls.set_verify_mode(net::ssl::verify_none);
  if (tls)
    s.secure.emplace(s.io, s.tls);
  else
    s.plain.emplace(s.io);
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  constexpr auto kLimit = std::chrono::seconds(10);
  boost::system::error_code error = s.Step(
      [&](auto handler) { s.Socket().async_connect(endpoint, handler); }, kLimit);
  if (!error) {
    boost::system::error_code ignored;
    // Read while the socket is open, since a closed one has no local endpoint to ask; it stays 0
    // when the connect failed.
    s.localPort = s.Socket().local_endpoint(ignored).port();
  }
  if (!error && tls)
    error = s.Step([&](auto handler) { s.secure->next_layer().async_handshake(net::ssl::stream_base::client, handler); },
                   kLimit);
  std::string host = "127.0.0.1:" + std::to_string(port);
  // The handshake call takes the host as its own argument, so a "Host" entry goes there and the
  // decorator skips it. The match is case-sensitive and the last such entry wins.
  for (const auto& [name, value] : headers)
    if (name == "Host") host = value;
  if (!error) {
    s.WithStream([&](auto& ws) {
      // The stream keeps the decorator, so the headers are captured by copy. As set() replaces a
      // field, a name given twice goes out with its last value.
      ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers)
          if (name != "Host") request.set(name, value);
      }));
      error = s.Step([&](auto handler) { ws.async_handshake(s.response, host, "/", handler); }, kLimit);
    });
  }
  s.error = error ? error.message() : std::string();
  // Records how the upgrade ended and is not changed later: Open() stays true after Close(),
  // Reset() or a failed Read().
  s.open = !error;
}

WebsocketTestClient::~WebsocketTestClient() {
  boost::system::error_code ignored;
  state_->Socket().close(ignored);
}

bool WebsocketTestClient::Open() const { return state_->open; }
std::string WebsocketTestClient::UpgradeError() const { return state_->error; }
int WebsocketTestClient::LocalPort() const { return state_->localPort; }

std::string WebsocketTestClient::ServerHeader() const {
  const auto found = state_->response.find(beast::http::field::server);
  return found == state_->response.end() ? std::string() : std::string(found->value());
}

bool WebsocketTestClient::Send(const std::string& text, bool binary) {
  State& s = *state_;
  boost::system::error_code error;
  s.WithStream([&](auto& ws) {
    ws.binary(binary);
    error = s.Step([&](auto handler) { ws.async_write(net::buffer(text), handler); }, std::chrono::seconds(10));
  });
  return !error;
}

bool WebsocketTestClient::Read(std::string* text, bool* binary, std::chrono::milliseconds limit) {
  State& s = *state_;
  beast::flat_buffer buffer;
  boost::system::error_code error;
  s.WithStream([&](auto& ws) {
    // Completes with one whole message, however many frames carried it; the buffer is new for each
    // call, so nothing of an earlier message is left in it.
    error = s.Step([&](auto handler) { ws.async_read(buffer, handler); }, limit);
    if (!error && binary != nullptr) *binary = ws.got_binary();
  });
  if (error) {
    // Next() puts this text into its "<no message: ...>" reply.
    s.error = error.message();
    return false;
  }
  *text = beast::buffers_to_string(buffer.data());
  return true;
}

std::string WebsocketTestClient::Next(std::chrono::milliseconds limit) {
  std::string text;
  if (!Read(&text, nullptr, limit)) return "<no message: " + state_->error + ">";
  return text;
}

void WebsocketTestClient::Close() {
  State& s = *state_;
  s.WithStream([&](auto& ws) {
    s.Step([&](auto handler) { ws.async_close(websocket::close_code::normal, handler); }, std::chrono::seconds(5));
  });
}

void WebsocketTestClient::Reset() {
  boost::system::error_code ignored;
  // With a linger time of zero the close drops unsent data and sends a reset instead of the normal
  // end of the connection, so the option has to be set first.
  state_->Socket().set_option(net::socket_base::linger(true, 0), ignored);
  state_->Socket().close(ignored);
}

}  // namespace velo::test
