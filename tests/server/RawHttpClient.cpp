/*
 * Sends request text as given over one loopback connection and cuts single replies out of the
 * bytes that come back; the free functions build page requests and probe ports. Each connect,
 * handshake, write and read of the client goes through State::Run, which drives the connection's
 * own io_context on the calling thread until the step ends or its timer closes the socket. The
 * constructor leaves the outcome in connected, which Exchange tests first. Bytes read past one
 * reply stay in the shared buffer and begin the next one.
 */
#include "tests/server/RawHttpClient.h"

#include "common/CryptoHelper.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "tests/server/MemoryConnection.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace velo::test {

// The constructor fills exactly one of plain and secure. The io_context and the TLS context are
// declared before them because members are destroyed in reverse order, and the streams must go
// first.
struct RawHttpClient::State {
  asio::io_context io;
  asio::ssl::context context{asio::ssl::context::tls_client};
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> secure;
  // Received bytes not yet handed out; they outlive a single Exchange.
  std::string buffer;
  bool connected = false;

  // Runs one operation with a 30 s bound (the socket is closed when it runs
  // out, so the operation ends with an error). A reply may wait on tray
  // programs the server starts, ends and starts again, which a loaded
  // machine makes slow; the bound only ends a test that would hang.
  template <class Start>
  boost::system::error_code Run(Start start, std::size_t* n = nullptr) {
    // Stands unless the operation's handler overwrites it.
    boost::system::error_code result = asio::error::timed_out;
    asio::steady_timer timer(io, std::chrono::seconds(30));
    bool done = false;
    // The handlers may hold references to these locals because io.run() returns only when both the
    // operation and the timer have finished.
    start([&](boost::system::error_code ec, std::size_t count) {
      result = ec;
      done = true;
      if (n != nullptr) *n = count;
      // Without the cancel, io.run() would go on waiting for the rest of the 30 s after a quick
      // operation.
      timer.cancel();
    });
    // A cancelled timer arrives with an error. The done flag covers a timer that had already
    // expired when the operation finished, whose handler still runs without an error.
    timer.async_wait([&](boost::system::error_code ec) {
      if (ec || done) return;
      boost::system::error_code ignored;
      Lowest().close(ignored);
    });
    // An io_context that ran out of work stays stopped, so without the restart the second
    // operation on a connection would not run at all.
    io.restart();
    io.run();
    return result;
  }
  // The TCP socket under either kind of stream, for connecting, closing and reading the address.
  tcp::socket& Lowest() { return secure ? secure->next_layer() : *plain; }
};

RawHttpClient::RawHttpClient(int port, bool tls) : state_(std::make_unique<State>()) {
  State& s = *state_;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  if (tls)
    s.secure.emplace(s.io, s.context);
  else
    s.plain.emplace(s.io);
  // Connect and handshake report only an error code, so a count of 0 is added to fit the
  // two-argument handler that Run supplies.
  auto ec = s.Run([&](auto handler) {
    s.Lowest().async_connect(endpoint, [handler](boost::system::error_code e) mutable { handler(e, 0); });
  });
  if (!ec && tls)
    ec = s.Run([&](auto handler) {
      s.secure->async_handshake(asio::ssl::stream_base::client,
                                [handler](boost::system::error_code e) mutable { handler(e, 0); });
    });
  s.connected = !ec;
}

RawHttpClient::~RawHttpClient() = default;

bool RawHttpClient::connected() const { return state_->connected; }

int RawHttpClient::LocalPort() const {
  if (!state_->connected) return 0;
  boost::system::error_code ec;
  const auto local = state_->Lowest().local_endpoint(ec);
  return ec ? 0 : local.port();
}

std::string RawHttpClient::Exchange(const std::string& request) {
  State& s = *state_;
  if (!s.connected) return {};
  auto write = [&](auto& stream) {
    return s.Run([&](auto handler) { asio::async_write(stream, asio::buffer(request), handler); });
  };
  // An error code converts to true when it holds an error, so this returns on a failed write.
  if ((s.secure ? write(*s.secure) : write(*s.plain))) return {};
  // Appends to the kept buffer. A header end already in it from an earlier read satisfies the
  // search without touching the network.
  auto dynamic = asio::dynamic_buffer(s.buffer);
  auto readUntil = [&](auto& stream, const std::string& delimiter) {
    return s.Run([&](auto handler) { asio::async_read_until(stream, dynamic, delimiter, handler); });
  };
  // A close or time-out before the header end hands back whatever had arrived, possibly nothing,
  // and leaves the buffer empty.
  if ((s.secure ? readUntil(*s.secure, "\r\n\r\n") : readUntil(*s.plain, "\r\n\r\n"))) {
    std::string partial = s.buffer;
    s.buffer.clear();
    return partial;
  }
  const std::size_t headerEnd = s.buffer.find("\r\n\r\n") + 4;
  const std::string head = s.buffer.substr(0, headerEnd);
  const std::size_t lengthAt = head.find("Content-Length: ");
  std::size_t total = headerEnd;
  // The 16 skips "Content-Length: " itself, matched in exactly this spelling. A 40-byte head
  // announcing 5 gives a total of 45; without the header the total stays at 40 and only the head
  // is returned.
  if (lengthAt != std::string::npos) total += std::stoul(head.substr(lengthAt + 16));
  while (s.buffer.size() < total) {
    auto readSome = [&](auto& stream) {
      return s.Run([&](auto handler) {
        // Asks for just the missing bytes: with 42 of 45 buffered it reads 3, so it does not wait
        // for data beyond the reply.
        asio::async_read(stream, dynamic, asio::transfer_exactly(total - s.buffer.size()), handler);
      });
    };
    if ((s.secure ? readSome(*s.secure) : readSome(*s.plain))) break;
  }
  // The buffer is shorter than the total when the body broke off, and the part that came is
  // returned.
  const std::string reply = s.buffer.substr(0, std::min(total, s.buffer.size()));
  s.buffer.erase(0, reply.size());
  return reply;
}

std::string RawHttpClient::PeerCertificatePem() {
  if (!state_->secure) return {};
  // This call hands over a reference of its own, hence the X509_free below.
  X509* certificate = SSL_get1_peer_certificate(state_->secure->native_handle());
  if (certificate == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The data pointer leads into the BIO's memory, so the text is copied before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_free(certificate);
  return pem;
}

// The parameters are a fixed empty object. The boundary named in the header has to be the one
// FormBody writes into the body.
std::string WebpagePost(const std::string& action, const std::string& headers, const std::string& extraField) {
  std::vector<std::pair<std::string, std::string>> fields = {{"_action", action}, {"_param", "{}"}};
  if (!extraField.empty()) fields.emplace_back("extra", extraField);
  const std::string body = FormBody(fields);
  return "POST /webpage HTTP/1.1\r\n" + headers +
         "Content-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string PageActionPost(const std::string& action, const std::string& param, const std::string& origin) {
  const std::string body = FormBody({{"_action", action}, {"_param", param}});
  return "POST /webpage HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
         "\r\nContent-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Makes a blocking connect on a socket of its own, which closes again on return.
bool CanConnect(int port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  return !ec;
}

// In a query a plus sign can be read as a space and the equals sign separates names from values,
// so these Base64 characters are percent-escaped. The path "a" encodes to "YQ==" and becomes
// "YQ%3D%3D".
std::string FileRouteId(const std::string& path) {
  std::string id;
  for (const char c : Base64Encode(path)) {
    if (c == '+')
      id += "%2B";
    else if (c == '/')
      id += "%2F";
    else if (c == '=')
      id += "%3D";
    else
      id += c;
  }
  return id;
}

}  // namespace velo::test
