#include "tests/tray/TrayTestClient.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace velo::test {

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TrayTestClient::State {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws{io, tls};
  beast::flat_buffer buffer;

  // Runs the I/O until `done` is set or the time is over; an unfinished
  // operation is cancelled by closing the socket.
  bool RunUntil(const bool& done, int timeoutMs) {
    // An io_context that ran out of work stays stopped; without the restart run_for would return
    // at once.
    io.restart();
    io.run_for(std::chrono::milliseconds(timeoutMs));
    if (!done) {
      beast::error_code ignored;
      // Closing makes the pending handler finish with an error. It refers to locals of the calling
      // method, so it should run before that method returns; the second run allows 500 ms for
      // this.
      beast::get_lowest_layer(ws).socket().close(ignored);
      io.restart();
      io.run_for(std::chrono::milliseconds(500));
    }
    return done;
  }
};

TrayTestClient::TrayTestClient() : state_(std::make_unique<State>()) {
  state_->tls.set_verify_mode(asio::ssl::verify_none);
}

TrayTestClient::~TrayTestClient() = default;

bool TrayTestClient::Connect(int port, int timeoutMs) {
  State& s = *state_;
  bool done = false, ok = false;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  // TCP connect, TLS handshake and websocket handshake follow one another; an error at any step
  // sets done and leaves ok false.
  beast::get_lowest_layer(s.ws).async_connect(endpoint, [&](beast::error_code ec) {
    if (ec) {
      done = true;
      return;
    }
    s.ws.next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code ec) {
      if (ec) {
        done = true;
        return;
      }
      s.ws.async_handshake("127.0.0.1:" + std::to_string(port), "/", [&](beast::error_code ec) {
        ok = !ec;
        done = true;
      });
    });
  });
  s.RunUntil(done, timeoutMs);
  return ok;
}

bool TrayTestClient::Send(const std::string& text, int timeoutMs) {
  State& s = *state_;
  bool done = false, ok = false;
  s.ws.text(true);
  s.ws.async_write(asio::buffer(text), [&](beast::error_code ec, std::size_t) {
    ok = !ec;
    done = true;
  });
  s.RunUntil(done, timeoutMs);
  return ok;
}

std::optional<TrayMessage> TrayTestClient::Read(int timeoutMs) {
  State& s = *state_;
  bool done = false, ok = false;
  // Drops the previous message, since async_read appends to the buffer.
  s.buffer.consume(s.buffer.size());
  s.ws.async_read(s.buffer, [&](beast::error_code ec, std::size_t) {
    ok = !ec;
    done = true;
  });
  s.RunUntil(done, timeoutMs);
  if (!ok) return std::nullopt;
  return TrayMessage{beast::buffers_to_string(s.buffer.data()), !s.ws.got_text()};
}

bool TrayTestClient::WaitClosed(int timeoutMs) {
  State& s = *state_;
  bool done = false, closed = false;
  s.buffer.consume(s.buffer.size());
  s.ws.async_read(s.buffer, [&](beast::error_code ec, std::size_t) {
    // A close frame, a plain end, a cut TLS stream and a reset all count as closed; a message or a
    // timeout does not.
    closed = ec == beast::websocket::error::closed || ec == asio::error::eof ||
             ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset;
    done = true;
  });
  s.RunUntil(done, timeoutMs);
  return closed;
}

}  // namespace velo::test
