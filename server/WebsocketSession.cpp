#include "server/WebsocketSession.h"

#include <algorithm>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/OriginPolicy.h"
#include "server/VeloWebsocketModule.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// The server name of the handshake response.
constexpr char kServerHeader[] = "velolink";
// The smallest write buffer the stream takes.
constexpr std::size_t kMinWriteBuffer = 8;

// Ends that are no fault: the page closed, the peer went away (a reset, or
// on a write the broken pipe that stands for it here), a socket that could
// not go on, or our own stop.
bool QuietEnd(const boost::system::error_code& error) {
  return error == websocket::error::closed || error == net::error::connection_reset ||
         error == net::error::connection_aborted || error == net::error::would_block ||
         error == net::error::broken_pipe || error == net::error::operation_aborted;
}

// The completion handler of a session's own read or write. Each one is
// started from the handler of the operation before it (or from a reply
// posted to the strand), so it continues that handler's chain: marked so,
// an operation that completes at once (a write that leaves in one send) is
// queued for the thread already running rather than waking another of the
// server's threads, which would then only wait for the strand.
template <class Function>
struct ContinuingHandler {
  Function function;
  void operator()(const boost::system::error_code& error, std::size_t bytes) { function(error, bytes); }
  friend bool asio_handler_is_continuation(ContinuingHandler*) { return true; }
};

template <class Function>
ContinuingHandler<Function> Continuing(Function function) {
  return ContinuingHandler<Function>{std::move(function)};
}

}  // namespace

void CWebsocketBaseSession::CompleteOriginAndReferer(std::string& origin, std::string& referer) {
  if (!origin.empty() && referer.empty())
    referer = origin;
  else if (origin.empty() && !referer.empty())
    origin = OriginOfReferer(referer);
}

CWebsocketBaseSession::CWebsocketBaseSession(boost::shared_ptr<CWebsocketServerCore> core,
                                             const WebsocketExecutor& executor, ConnectionEnds ends,
                                             std::string origin, std::string referer)
    : CWebsocketConnection(std::move(core)),
      referer_(std::move(referer)),
      origin_(std::move(origin)),
      owner_(std::make_shared<CConnectionOwner>(std::move(ends))),
      idleTimer_(executor) {
  CompleteOriginAndReferer(origin_, referer_);
}

void CWebsocketBaseSession::Reply(const std::string& text) {
  // The posted work holds the session weakly: a session that has ended, or
  // whose server stopped and no longer runs, keeps nothing alive.
  const boost::weak_ptr<CWebsocketBaseSession> weak(shared_from_this());
  Post([weak, text] {
    if (const auto self = weak.lock()) self->Queue(text, false);
  });
}

void CWebsocketBaseSession::OnAccept(const boost::system::error_code& error) {
  if (error) {
    if (!QuietEnd(error)) WebsocketFail("accept", error);
    End();
    return;
  }
  // An open session waits for its page's messages: idle, for the account's
  // bound.
  if (AccountSlot()) AccountSlot()->Set(CAccountConnections::State::kIdle);
  // Replies queued before the handshake was done go out now.
  accepted_ = true;
  if (!outgoing_.empty()) WriteNext();
  DoRead();
  WatchIdle(lastActive_ + core_->idlePing);
}

void CWebsocketBaseSession::DoRead() {
  if (ended_) return;
  MarkActive();
  AsyncRead();
}

void CWebsocketBaseSession::MarkActive() {
  lastActive_ = std::chrono::steady_clock::now();
  pinged_ = false;
}

void CWebsocketBaseSession::WatchIdle(std::chrono::steady_clock::time_point until) {
  idleTimer_.expires_at(until);
  const boost::weak_ptr<CWebsocketBaseSession> weak(shared_from_this());
  idleTimer_.async_wait([weak](const boost::system::error_code& error) {
    if (const auto self = weak.lock()) self->OnIdleTimer(error);
  });
}

void CWebsocketBaseSession::OnIdleTimer(const boost::system::error_code& error) {
  if (error || ended_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < lastActive_ + core_->idlePing) {
    // The page showed life meanwhile: a new window from then.
    WatchIdle(lastActive_ + core_->idlePing);
  } else if (!pinged_) {
    pinged_ = true;
    if (!pinging_) {
      pinging_ = true;
      AsyncPing();
    }
    WatchIdle(now + core_->idlePing);
  } else {
    // Silent since the ping: the pending operation fails as timed out.
    timedOut_ = true;
    Shut();
  }
}

void CWebsocketBaseSession::OnPingSent() { pinging_ = false; }

boost::system::error_code CWebsocketBaseSession::Reported(const boost::system::error_code& error) {
  if (!error || !timedOut_) return error;
  timedOut_ = false;
  return beast::error::timeout;
}

void CWebsocketBaseSession::OnRead(const boost::system::error_code& result, std::size_t) {
  if (const boost::system::error_code error = Reported(result)) {
    if (!QuietEnd(error)) WebsocketFail("read", error);
    End();
    return;
  }
  MarkActive();
  if (core_->Stopping()) {
    End();
    return;
  }
  const bool binary = !LastReadWasText();
  std::string message = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  // A message read while the one before waits on the lane waits for its
  // answer; no more is read meanwhile.
  if (laneTicket_) {
    stashed_ = Stashed{std::move(message), binary};
    return;
  }
  Handle(std::move(message), binary);
}

void CWebsocketBaseSession::Handle(std::string message, bool binary) {
  lastBinary_ = binary;
  std::string answer;
  {
    CVeloWebsocketModule module(origin_, referer_, owner_);
    module.Read(message);
    if (module.AsksTray() && core_->Lanes() != nullptr) {
      if (AskTray(std::move(message))) {
        // The read goes on meanwhile, so that a page that goes away is
        // seen, and its request taken back from the lane.
        DoRead();
        return;
      }
      // The account's lane is full: refused at once.
      answer = module.MakeBusyAnswer();
    } else {
      answer = module.Run(shared_from_this());
    }
  }
  Queue(std::move(answer), true);
}

void CWebsocketBaseSession::NextMessage() {
  if (!stashed_) return DoRead();
  Stashed next = std::move(*stashed_);
  stashed_.reset();
  Handle(std::move(next.text), next.binary);
}

bool CWebsocketBaseSession::AskTray(std::string message) {
  const boost::shared_ptr<CWebsocketBaseSession> self = shared_from_this();
  laneTicket_ = core_->Lanes()->Post(
      CAccountConnections::AccountOf(owner_->Get()),
      [self, message = std::move(message)] {
        // A stop drops a message still waiting here: its page is gone.
        if (self->core_->Stopping()) return;
        std::string answer;
        {
          CVeloWebsocketModule module(self->origin_, self->referer_, self->owner_);
          answer = module.Process(message, self);
        }
        self->Post([self, answer = std::move(answer)]() mutable {
          self->laneTicket_.reset();
          self->Queue(std::move(answer), true, true);
        });
      },
      nullptr);
  return laneTicket_ != nullptr;
}

void CWebsocketBaseSession::Queue(std::string text, bool answer, bool fromLane) {
  if (ended_) return;
  if (!text.empty()) {
    queuedBytes_ += text.size();
    outgoing_.push_back(Outgoing{std::move(text), lastBinary_});
    if (!writing_ && accepted_) WriteNext();
  }
  // The page's next message: read now (also after an answer that stays
  // empty), unless the page has left too much unread. After a lane's
  // answer a read is pending already, unless a message came meanwhile.
  if (!answer || (fromLane && !stashed_)) return;
  if (queuedBytes_ <= kMaxQueuedBytes)
    NextMessage();
  else
    readWaits_ = true;
}

void CWebsocketBaseSession::WriteNext() {
  writing_ = true;
  const Outgoing& next = outgoing_.front();
  AsyncWrite(next.text, next.binary);
}

void CWebsocketBaseSession::OnWrite(const boost::system::error_code& result, std::size_t) {
  writing_ = false;
  if (ended_) {
    outgoing_.clear();
    return;
  }
  if (const boost::system::error_code error = Reported(result)) {
    if (!QuietEnd(error)) WebsocketFail("write", error);
    End();
    return;
  }
  queuedBytes_ -= outgoing_.front().text.size();
  outgoing_.pop_front();
  if (readWaits_ && queuedBytes_ <= kMaxQueuedBytes) {
    readWaits_ = false;
    NextMessage();
  }
  if (!outgoing_.empty()) WriteNext();
}

void CWebsocketBaseSession::End() {
  if (ended_) return;
  ended_ = true;
  gone_ = true;
  // A write in flight still reads its text: that one goes when it ends.
  if (!writing_) outgoing_.clear();
  idleTimer_.cancel();
  // A message still waiting on its account's lane no longer runs: the
  // lane's room is the account's again.
  if (laneTicket_) laneTicket_->Cancel();
  laneTicket_.reset();
  // A read may still be pending: closing the socket ends it, so that the
  // session goes with its last holder.
  Shut();
}

template <class NextLayer>
CWebsocketStreamSession<NextLayer>::CWebsocketStreamSession(boost::shared_ptr<CWebsocketServerCore> core,
                                                            NextLayer&& stream, ConnectionEnds ends,
                                                            std::string origin, std::string referer)
    : CWebsocketBaseSession(std::move(core), beast::get_lowest_layer(stream).get_executor(), std::move(ends),
                            std::move(origin), std::move(referer)),
      ws_(std::move(stream)) {}

template <class NextLayer>
void CWebsocketStreamSession<NextLayer>::Accept(const Request& request) {
  Register(shared_from_this());
  // The WebSocket stream keeps its own time-outs; the TCP stream's expiry
  // must be off.
  beast::get_lowest_layer(ws_).expires_never();
  // Beast keeps the handshake and closing time-outs; the idle one is the
  // session's own (see WebsocketSession.h).
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = websocket::stream_base::none();
  ws_.set_option(timeouts);
  // Pongs (and the page's own pings) are signs of life too.
  ws_.control_callback([this](websocket::frame_type, beast::string_view) { MarkActive(); });
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(beast::http::field::server, kServerHeader); }));
  const boost::shared_ptr<CWebsocketBaseSession> self = shared_from_this();
  ws_.async_accept(request, [self](const boost::system::error_code& error) { self->OnAccept(error); });
}

template <class NextLayer>
void CWebsocketStreamSession<NextLayer>::CloseSocket() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

template <class NextLayer>
void CWebsocketStreamSession<NextLayer>::AsyncRead() {
  const boost::shared_ptr<CWebsocketBaseSession> self = shared_from_this();
  ws_.async_read(buffer_, Continuing([self](const boost::system::error_code& error, std::size_t bytes) {
                   self->OnRead(error, bytes);
                 }));
}

template <class NextLayer>
void CWebsocketStreamSession<NextLayer>::AsyncWrite(const std::string& text, bool binary) {
  // One frame per message: the buffer is as large as the text.
  ws_.write_buffer_bytes(std::max(kMinWriteBuffer, text.size()));
  ws_.binary(binary);
  const boost::shared_ptr<CWebsocketBaseSession> self = shared_from_this();
  ws_.async_write(net::buffer(text), Continuing([self](const boost::system::error_code& error, std::size_t bytes) {
                    self->OnWrite(error, bytes);
                  }));
}

template <class NextLayer>
void CWebsocketStreamSession<NextLayer>::AsyncPing() {
  const boost::weak_ptr<CWebsocketBaseSession> weak(shared_from_this());
  ws_.async_ping({}, [weak](const boost::system::error_code&) {
    if (const auto self = weak.lock()) self->OnPingSent();
  });
}

template <class NextLayer>
void CWebsocketStreamSession<NextLayer>::Post(std::function<void()> work) {
  net::dispatch(ws_.get_executor(), std::move(work));
}

template class CWebsocketStreamSession<WebsocketTcpStream>;
template class CWebsocketStreamSession<beast::ssl_stream<WebsocketTcpStream>>;
