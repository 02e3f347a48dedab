// The send operations of CWebsocketTrayClient (see WebsocketTrayClient.h):
// requests written on the user's session, and one-shot exchanges on a fresh
// connection made for one request.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/format.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/ssl.h>

#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "service/VelosvcConfig.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"
#include "tray/WebsocketTrayClientSession.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The close after a read answer: the answer is in, so a tray that does not
// answer the close is not waited for long.
constexpr auto kExchangeCloseWait = std::chrono::seconds(1);
// The answer is read in pieces of this size, each within the bound.
constexpr std::size_t kExchangeReadPiece = 1 << 20;

// One client context serves every exchange: making one costs about a
// millisecond, and a page's download makes three exchanges before its job
// starts and one for each of its state polls. It is not changed once made,
// so streams of several threads may be made from it at once.
asio::ssl::context& ExchangeTlsContext() {
  static asio::ssl::context context = MakeTrayClientTls();
  return context;
}

// The TLS session of the last exchange with each tray port. A handshake
// that resumes it skips the certificate and the key exchange on both sides:
// those were most of an exchange's processor time, and a page that follows
// a download makes one exchange per state poll. A tray that no longer knows
// the session (a new process at the port) answers with a full handshake;
// the tray is still checked as the port's listener before each exchange.
struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using KeptSession = std::shared_ptr<SSL_SESSION>;

// One per tray port reached; ports of trays long gone are let go at once.
constexpr size_t kKeptSessionsMax = 16;

struct KeptSessions {
  std::mutex mutex;
  std::map<int, KeptSession> byPort;  // guarded by mutex
};

// Made at its first use, after the library's own start: its sessions are
// freed before the library cleans up at exit.
KeptSessions& Kept() {
  static KeptSessions kept;
  return kept;
}

KeptSession FindKeptSession(int port) {
  KeptSessions& kept = Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  const auto found = kept.byPort.find(port);
  return found == kept.byPort.end() ? nullptr : found->second;
}

void KeepSession(int port, SSL* ssl) {
  KeptSession session(SSL_get1_session(ssl), SessionFree());
  KeptSessions& kept = Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  if (!session || !SSL_SESSION_is_resumable(session.get())) {
    kept.byPort.erase(port);
    return;
  }
  if (kept.byPort.size() >= kKeptSessionsMax && kept.byPort.count(port) == 0) kept.byPort.clear();
  kept.byPort[port] = std::move(session);
}

void ForgetKeptSession(int port) {
  KeptSessions& kept = Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  kept.byPort.erase(port);
}

void LogExchangeFailure(const std::wstring& userName, int port, const char* step,
                        const beast::error_code& ec) {
  CVeloLog log;
  log.WriteA(CVeloLog::kLine, (boost::format("tray exchange with %s at port %d failed at %s: %s\r\n") %
                               WideToUtf8(userName) % port % step % ec.message())
                                  .str());
}

}  // namespace

boost::shared_ptr<CWebsocketTrayClientSession> CWebsocketTrayClient::ReachSession(
    const std::wstring& userName) {
  boost::shared_ptr<CWebsocketTrayClientSession> session = GetSession(userName);
  if (!session || !session->IsOpen()) {
    Connect(userName);
    session = GetSession(userName);
  }
  return session;
}

bool CWebsocketTrayClient::SendSessionRequest(const std::wstring& userName, const std::wstring& uuid,
                                              const std::string& action,
                                              boost::shared_ptr<CTrayPageSession> session,
                                              const std::string& request) {
  const boost::shared_ptr<CWebsocketTrayClientSession> link = ReachSession(userName);
  if (!link) return false;
  // Recorded before the write, so the answer can never come first; a page
  // past the account's bound is not recorded, and nothing is sent.
  if (!link->Pending().AddPendingRequest(uuid, action, std::move(session))) return false;
  if (link->Write(request)) return true;
  link->Pending().DropPendingRequest(uuid);
  return false;
}

bool CWebsocketTrayClient::SendHttpRequest(const std::wstring& userName, const std::wstring& uuid,
                                           const std::string& action,
                                           boost::shared_ptr<CTrayParkedRequest> connection,
                                           const std::string& request) {
  const boost::shared_ptr<CWebsocketTrayClientSession> link = ReachSession(userName);
  if (!link) return false;
  if (!link->Pending().AddPendingHttpRequest(uuid, action, std::move(connection))) return false;
  if (link->Write(request)) return true;
  link->Pending().DropPendingHttpRequest(uuid);
  return false;
}

bool CWebsocketTrayClient::SendServiceRequest(const std::wstring& userName, const std::wstring& uuid,
                                              const std::wstring& action, const std::wstring& request) {
  const boost::shared_ptr<CWebsocketTrayClientSession> link = ReachSession(userName);
  if (!link) return false;
  link->Pending().AddPendingRequest(uuid, WideToUtf8(action), nullptr);
  if (link->Write(WideToUtf8(request))) return true;
  link->Pending().DropPendingRequest(uuid);
  return false;
}

bool CWebsocketTrayClient::SendNotice(const std::wstring& userName, const std::string& request) {
  const boost::shared_ptr<CWebsocketTrayClientSession> link = ReachSession(userName);
  return link && link->Write(request);
}

bool CWebsocketTrayClient::SendAndWait(const std::wstring& userName, const std::string& request,
                                       std::string& answer) {
  int port = GetPort(userName);
  if (port == 0 || !IsOpen(userName)) {
    Connect(userName);
    port = GetPort(userName);
  }
  return port != 0 && Exchange(userName, port, request, &answer, nullptr);
}

bool CWebsocketTrayClient::SendWideAndWait(const std::wstring& userName, const std::wstring& request,
                                           std::string& answer) {
  return SendAndWait(userName, WideToUtf8(request), answer);
}

bool CWebsocketTrayClient::SendWideAndWaitWide(const std::wstring& userName, const std::wstring& request,
                                               std::wstring& answer) {
  std::string text;
  const bool done = SendAndWait(userName, WideToUtf8(request), text);
  answer = Utf8ToWide(text);
  return done;
}

bool CWebsocketTrayClient::FetchBinary(const std::wstring& userName, const std::string& request,
                                       beast::flat_buffer& buffer) {
  int port = GetPort(userName);
  if (port == 0 || !IsOpen(userName)) {
    Connect(userName);
    port = GetPort(userName);
  }
  return port != 0 && Exchange(userName, port, request, nullptr, &buffer);
}

bool CWebsocketTrayClient::SendAndWaitKnownPort(const std::wstring& userName, int port,
                                                const std::string& request, std::string& answer,
                                                std::chrono::milliseconds bound) {
  const int known = GetPort(userName);
  return Exchange(userName, known != 0 ? known : port, request, &answer, nullptr, bound);
}

bool CWebsocketTrayClient::Exchange(const std::wstring& userName, int port, const std::string& request,
                                    std::string* answer, beast::flat_buffer* binary,
                                    std::chrono::milliseconds stepBound) {
  if (port <= 0 || port >= 0xFFFF) return false;
  if (!CVelotrayManager::IsTrayListener(userName, port)) {
    LogExchangeFailure(userName, port, "the listener check",
                       beast::error_code(asio::error::connection_refused));
    return false;
  }
  try {
    asio::io_context io;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> stream(io, ExchangeTlsContext());
    beast::tcp_stream& tcpStream = beast::get_lowest_layer(stream);
    // Every step, and every piece of the answer, must come within the bound:
    // a tray that accepts and never answers fails the exchange instead of
    // holding the caller (and every lock it holds) for ever, while a large
    // answer that keeps coming is not cut off.
    const std::chrono::milliseconds bound =
        stepBound > std::chrono::milliseconds::zero()
            ? stepBound
            : std::chrono::milliseconds(CVelosvcConfig::GetInstance()->trayExchangeTimeoutMs.load());

    beast::error_code ec;
    const auto run = [&] {
      io.run();
      io.restart();
      tcpStream.expires_after(bound);
    };
    tcpStream.expires_after(bound);
    // The tray listens on 127.0.0.1 only: nothing to resolve (a look-up
    // would start a resolver thread for each exchange).
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    tcpStream.async_connect(endpoint, [&](beast::error_code e) { ec = e; });
    run();
    if (ec) return LogExchangeFailure(userName, port, "connect", ec), false;
    // The exchange writes small records one after the other (a resumed
    // handshake's end, then the upgrade request) and waits for each answer:
    // with Nagle's delay, the second waited for the tray's delayed ACK.
    // Without it the exchange only runs slower: a failure is not an error.
    beast::error_code noDelayError;
    tcpStream.socket().set_option(tcp::no_delay(true), noDelayError);
    const std::string host = "127.0.0.1:" + std::to_string(endpoint.port());

    SSL* ssl = stream.next_layer().native_handle();
    // SSL_set_session takes a reference of its own.
    const KeptSession kept = FindKeptSession(port);
    if (kept) SSL_set_session(ssl, kept.get());
    stream.next_layer().async_handshake(asio::ssl::stream_base::client,
                                        [&](beast::error_code e) { ec = e; });
    run();
    if (ec) {
      ForgetKeptSession(port);
      return LogExchangeFailure(userName, port, "the TLS handshake", ec), false;
    }
    // The tray answered the handshake, so it has accepted: the socket
    // connected must be its, not another account's that took the port after
    // the listener was checked. Nothing is sent before.
    beast::error_code local;
    const int localPort = tcpStream.socket().local_endpoint(local).port();
    if (local || !CVelotrayManager::IsTrayConnection(userName, port, localPort)) {
      ForgetKeptSession(port);
      return LogExchangeFailure(userName, port, "the connection check",
                                beast::error_code(asio::error::connection_refused)),
             false;
    }
    KeepSession(port, ssl);

    const char* agent = binary != nullptr ? kTrayFetchUserAgent : kTrayExchangeUserAgent;
    stream.set_option(websocket::stream_base::decorator(
        [agent](websocket::request_type& req) { req.set(beast::http::field::user_agent, agent); }));
    stream.async_handshake(host, "/", [&](beast::error_code e) { ec = e; });
    run();
    if (ec) return LogExchangeFailure(userName, port, "the WebSocket handshake", ec), false;

    stream.text(true);
    stream.async_write(asio::buffer(request), [&](beast::error_code e, std::size_t) { ec = e; });
    run();
    if (ec) return LogExchangeFailure(userName, port, "the write", ec), false;

    beast::flat_buffer textBuffer;
    beast::flat_buffer& buffer = binary != nullptr ? *binary : textBuffer;
    // 0 lifts the limit: images and previews come in one message of any
    // size. Otherwise the stream's own 16 MiB limit stands.
    if (binary != nullptr) stream.read_message_max(0);
    do {
      stream.async_read_some(buffer, kExchangeReadPiece, [&](beast::error_code e, std::size_t) { ec = e; });
      run();
      if (ec) return LogExchangeFailure(userName, port, "the read", ec), false;
    } while (!stream.is_message_done());
    if (answer != nullptr) *answer = beast::buffers_to_string(buffer.data());

    // The answer is in: a close that fails changes nothing.
    tcpStream.expires_after(kExchangeCloseWait);
    stream.async_close(websocket::close_code::normal, [](beast::error_code) {});
    run();
    return true;
  } catch (const std::exception& e) {
    CVeloLog log;
    log.WriteA(CVeloLog::kLine, std::string("tray exchange failed: ") + e.what() + "\r\n");
    return false;
  }
}

bool CWebsocketTrayClient::ExistPendingHttpRequest(const std::wstring& userName, const std::wstring& uuid) {
  const boost::shared_ptr<CWebsocketTrayClientSession> session = GetSession(userName);
  return session && session->Pending().ExistPendingHttpRequest(WideToUtf8(uuid));
}

void CWebsocketTrayClient::AddPendingHttpRequest(const std::wstring& userName, const std::wstring& uuid,
                                                 const std::string& action,
                                                 boost::shared_ptr<CTrayParkedRequest> connection) {
  if (const boost::shared_ptr<CWebsocketTrayClientSession> session = GetSession(userName))
    session->Pending().AddPendingHttpRequest(uuid, action, std::move(connection));
}

bool CWebsocketTrayClient::ReplyPending(const std::wstring& userName, const std::wstring& uuid,
                                        const std::string& payload) {
  const boost::shared_ptr<CWebsocketTrayClientSession> session = GetSession(userName);
  return session && session->Pending().ReplyPending(WideToUtf8(uuid), payload);
}

void CWebsocketTrayClient::RemovePendingRequest(const std::wstring& userName, const std::wstring& uuid) {
  if (const boost::shared_ptr<CWebsocketTrayClientSession> session = GetSession(userName))
    session->Pending().RemovePendingRequest(uuid);
}
