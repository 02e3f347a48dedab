// One page session of the local WebSocket server held by the test, as the
// tray link holds it: replies from many threads while the session reads,
// and a page that goes away in the middle of a write; idle pages pinged.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/make_shared.hpp>
#include <future>
#include <map>
#include <thread>
#include <type_traits>

#include "server/WebsocketSession.h"
#include "tests/server/WebsocketTestClient.h"
#include "tests/support/TestSupport.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using velo::test::WebsocketTestClient;

namespace {

const std::string kVersionAsk = R"({"action":"version","uuid":"v"})";
const std::string kVersionAnswer = R"({"uuid":"v","action":"version","result":{"success":true,"value":"2.4.5.550"}})";

// A server core run by four threads, and sessions made from accepted
// connections as the upgrade does.
class SessionScene {
 public:
  explicit SessionScene(std::chrono::steady_clock::duration idlePing = std::chrono::seconds(150))
      : core_(boost::make_shared<CWebsocketServerCore>(std::vector<std::string>{})) {
    core_->idlePing = idlePing;
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { core_->io.run(); });
  }
  ~SessionScene() {
    core_->io.stop();
    for (std::thread& thread : threads_) thread.join();
    core_->CloseAll();
    core_->io.restart();
    while (core_->io.poll() != 0) {
    }
  }

  // A page connects; the session for it is made and accepts.
  boost::shared_ptr<CWebsocketSession> Open(std::unique_ptr<WebsocketTestClient>* page) {
    boost::shared_ptr<CWebsocketSession> session;
    *page = Open([](int port) { return std::make_unique<WebsocketTestClient>(port, false); }, &session);
    return session;
  }

  // The same for a client that connect(port) makes and upgrades.
  template <class Connect>
  std::invoke_result_t<Connect, int> Open(Connect connect, boost::shared_ptr<CWebsocketSession>* made) {
    const int port = acceptor_.local_endpoint().port();
    auto client = std::async(std::launch::async, [port, connect] { return connect(port); });
    WebsocketTcpStream::socket_type socket(net::make_strand(core_->io));
    acceptor_.accept(socket);
    WebsocketTcpStream stream(std::move(socket));
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    beast::http::read(stream, buffer, request);
    const ConnectionEnds ends{"127.0.0.1", stream.socket().remote_endpoint().port(), "127.0.0.1",
                              acceptor_.local_endpoint().port()};
    auto session = boost::make_shared<CWebsocketSession>(core_, std::move(stream), ends, "", "");
    session->Accept(request);
    *made = session;
    return client.get();
  }

 private:
  boost::shared_ptr<CWebsocketServerCore> core_;
  tcp::acceptor acceptor_{core_->io};
  net::executor_work_guard<net::io_context::executor_type> work_{core_->io.get_executor()};
  std::vector<std::thread> threads_;
};

TEST(WebsocketSession, RepliesOfEightThreadsArriveWholeAndInOrderWhileThePageIsAnswered) {
  constexpr int kThreads = 8;
  constexpr int kRepliesEach = 200;
  SessionScene scene;
  std::unique_ptr<WebsocketTestClient> page;
  const auto session = scene.Open(&page);
  ASSERT_TRUE(page->Open()) << page->UpgradeError();

  std::vector<std::thread> repliers;
  for (int t = 0; t < kThreads; ++t) {
    repliers.emplace_back([&session, t] {
      // Of several sizes, so that some writes take more than one send.
      for (int n = 0; n < kRepliesEach; ++n)
        session->Reply(std::to_string(t) + ":" + std::to_string(n) + ":" + std::string(static_cast<size_t>(n * 97), 'x'));
    });
  }
  std::map<int, int> nextOf;
  int versions = 0;
  int replies = 0;
  const auto take = [&](const std::string& text) {
    if (text == kVersionAnswer) {
      ++versions;
      return;
    }
    const size_t first = text.find(':');
    const size_t second = text.find(':', first + 1);
    ASSERT_NE(second, std::string::npos) << text.substr(0, 40);
    const int t = std::stoi(text.substr(0, first));
    const int n = std::stoi(text.substr(first + 1, second - first - 1));
    EXPECT_EQ(n, nextOf[t]++) << "thread " << t << "'s replies in order";
    EXPECT_EQ(text.size() - second - 1, static_cast<size_t>(n * 97)) << "whole";
    ++replies;
  };
  // The page keeps asking while the replies go out: a read is pending all
  // the time.
  for (int asked = 1; asked <= 20; ++asked) {
    ASSERT_TRUE(page->Send(kVersionAsk));
    while (versions < asked) {
      std::string text;
      ASSERT_TRUE(page->Read(&text)) << "answer " << asked;
      take(text);
    }
  }
  for (std::thread& replier : repliers) replier.join();
  while (replies < kThreads * kRepliesEach) {
    std::string text;
    ASSERT_TRUE(page->Read(&text)) << replies << " replies";
    take(text);
  }
  EXPECT_EQ(versions, 20);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextOf[t], kRepliesEach);
}

TEST(WebsocketSession, APageGoneInTheMiddleOfAWriteEndsOnlyItsSession) {
  SessionScene scene;
  std::unique_ptr<WebsocketTestClient> gone, staying;
  auto goneSession = scene.Open(&gone);
  const auto stayingSession = scene.Open(&staying);
  ASSERT_TRUE(gone->Open() && staying->Open());

  // More than the sockets hold: the write waits for a page that reads
  // nothing, and then the page is gone.
  goneSession->Reply(std::string(32 << 20, 'x'));
  gone->Reset();
  // Replies after its end go nowhere and harm nothing.
  goneSession->Reply("late");
  const boost::weak_ptr<CWebsocketSession> watch = goneSession;
  goneSession.reset();
  EXPECT_TRUE(velo::test::WaitUntil([&] { return watch.expired(); }, std::chrono::seconds(10)))
      << "the session ended and nothing holds it";

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(staying->Send(kVersionAsk));
    EXPECT_EQ(staying->Next(), kVersionAnswer);
  }
  stayingSession->Reply("still here");
  EXPECT_EQ(staying->Next(), "still here");
}

TEST(WebsocketSession, APageThatLeavesItsAnswersUnreadIsReadAgainOnceTheyAreOut) {
  SessionScene scene;
  std::unique_ptr<WebsocketTestClient> page;
  const auto session = scene.Open(&page);
  const std::string large(CWebsocketBaseSession::kMaxQueuedBytes * 4, 'y');
  session->Reply(large);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(page->Send(kVersionAsk));
  EXPECT_TRUE(page->Next() == large);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(page->Next(), kVersionAnswer) << i;
}

TEST(WebsocketSession, AnEmptyReplyWritesNothing) {
  SessionScene scene;
  std::unique_ptr<WebsocketTestClient> page;
  const auto session = scene.Open(&page);
  session->Reply("");
  session->Reply("one");
  EXPECT_EQ(page->Next(), "one");
}

TEST(WebsocketSession, AnIdlePageIsPingedAndOnlyAPageThatAnswersNoPingTimesOut) {
  constexpr auto kIdle = std::chrono::milliseconds(150);
  SessionScene scene(kIdle);
  // The silent page reads nothing, so no ping of the session is answered.
  std::unique_ptr<WebsocketTestClient> silent;
  const boost::weak_ptr<CWebsocketSession> silentSession = scene.Open(&silent);
  ASSERT_TRUE(silent->Open());
  // The live page keeps a read pending, as a browser does, and Beast answers
  // the pings that come meanwhile.
  net::io_context io;
  boost::shared_ptr<CWebsocketSession> liveSession;
  const auto live = scene.Open(
      [&io](int port) {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
        ws->next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
        ws->handshake("127.0.0.1", "/");
        return ws;
      },
      &liveSession);
  int pings = 0;
  live->control_callback([&pings](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings;
  });
  beast::flat_buffer buffer;
  bool read = false;
  boost::system::error_code readError;
  live->async_read(buffer, [&](const boost::system::error_code& error, std::size_t) {
    readError = error;
    read = true;
  });
  const auto serveLiveUntil = [&io](auto done) {
    return velo::test::WaitUntil(
        [&] {
          io.run_for(std::chrono::milliseconds(10));
          return done();
        },
        std::chrono::seconds(10));
  };

  EXPECT_TRUE(serveLiveUntil([&] { return silentSession.expired(); })) << "the silent page timed out";
  std::string text;
  EXPECT_FALSE(silent->Read(&text, nullptr, std::chrono::seconds(5))) << "its connection is closed";
  // Three pings answered span more than the two windows a silent page has.
  EXPECT_TRUE(serveLiveUntil([&] { return pings >= 3; }));
  EXPECT_FALSE(read) << readError.message();

  live->async_write(net::buffer(kVersionAsk), [](const boost::system::error_code&, std::size_t) {});
  ASSERT_TRUE(serveLiveUntil([&] { return read; }));
  EXPECT_FALSE(readError) << readError.message();
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), kVersionAnswer);
}

}  // namespace
