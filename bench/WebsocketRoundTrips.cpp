// velo_ws_client <port> <sessions> <round trips per session> [--plain] [--threads N]
// Opens that many WebSocket sessions (TLS unless --plain, the certificate
// not checked) to 127.0.0.1:<port>, as pages do, and once all are open lets
// each send the page's "version" request and wait for its answer, over and
// over. Prints "<round trips per second>\t<p99 latency in ms>" for all
// sessions together; fails when a session cannot open or an answer is not
// the version envelope. The sessions stay open until every one is done.
//
// The sessions are driven asynchronously by a few threads (4 by default),
// each running the sessions of its own I/O context: a thread per session
// cost more CPU per round trip in its own wake-ups than the server did, so
// the figure measured the client's thread switching, not the server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kRequest = R"({"action":"version","uuid":"bench"})";
constexpr char kAnswerStart[] = R"({"uuid":"bench","action":"version","result":{"success":true,"value":")";

// What all sessions share: the end time is taken by the last one to finish.
struct Run {
  std::atomic<int> running{0};
  std::atomic<bool> failed{false};
  Clock::time_point end;
};

// One session's round trips, each started when the last answer is in; each
// latency in microseconds goes to `latencies`, read after the threads end.
template <class Stream>
class Session {
 public:
  Session(Stream ws, long count, Run& run) : ws_(std::move(ws)), count_(count), run_(run) {
    latencies_.reserve(static_cast<size_t>(count));
  }

  void Start() { Send(); }
  const std::vector<long>& latencies() const { return latencies_; }
  Stream& stream() { return ws_; }

 private:
  void Send() {
    start_ = Clock::now();
    ws_.async_write(net::buffer(kRequest), [this](beast::error_code error, std::size_t) {
      if (error) return Fail("write", error);
      buffer_.clear();
      ws_.async_read(buffer_, [this](beast::error_code error, std::size_t) { OnRead(error); });
    });
  }

  void OnRead(beast::error_code error) {
    if (error) return Fail("read", error);
    latencies_.push_back(
        static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count()));
    if (beast::buffers_to_string(buffer_.data()).rfind(kAnswerStart, 0) != 0) {
      std::fprintf(stderr, "velo_ws_client: not the version envelope: %s\n",
                   beast::buffers_to_string(buffer_.data()).c_str());
      return Finish(false);
    }
    if (static_cast<long>(latencies_.size()) < count_) return Send();
    Finish(true);
  }

  void Fail(const char* what, beast::error_code error) {
    std::fprintf(stderr, "velo_ws_client: %s: %s\n", what, error.message().c_str());
    Finish(false);
  }

  void Finish(bool ok) {
    if (!ok) run_.failed = true;
    if (run_.running.fetch_sub(1) == 1) run_.end = Clock::now();
  }

  Stream ws_;
  long count_;
  Run& run_;
  beast::flat_buffer buffer_;
  Clock::time_point start_;
  std::vector<long> latencies_;
};

// Opens every session (blocking, before the clock starts), then runs their
// round trips on `threads` threads, one I/O context each.
template <class Stream, class Open>
int Measure(int sessions, long count, int threads, Open open) {
  std::vector<std::unique_ptr<net::io_context>> contexts;
  for (int t = 0; t < threads; ++t) contexts.push_back(std::make_unique<net::io_context>(1));
  Run run;
  std::vector<std::unique_ptr<Session<Stream>>> all;
  for (int s = 0; s < sessions; ++s) {
    try {
      all.push_back(std::make_unique<Session<Stream>>(open(*contexts[static_cast<size_t>(s % threads)]), count, run));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "velo_ws_client: open: %s\n", error.what());
      return 1;
    }
  }
  run.running = sessions;
  for (auto& session : all) {
    net::post(session->stream().get_executor(), [s = session.get()] { s->Start(); });
  }
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (auto& context : contexts) workers.emplace_back([&io = *context] { io.run(); });
  for (std::thread& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(run.end - start).count();
  std::vector<long> latencies;
  latencies.reserve(static_cast<size_t>(sessions) * static_cast<size_t>(count));
  for (auto& session : all) {
    latencies.insert(latencies.end(), session->latencies().begin(), session->latencies().end());
  }
  if (run.failed || latencies.empty()) {
    std::fprintf(stderr, "velo_ws_client: a session failed\n");
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  const long p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  std::printf("%.1f\t%.3f\n", static_cast<double>(latencies.size()) / seconds, static_cast<double>(p99) / 1000.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: velo_ws_client <port> <sessions> <round trips per session> [--plain] [--threads N]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int sessions = std::atoi(argv[2]);
  const long count = std::atol(argv[3]);
  bool tls = true;
  int threads = 4;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plain") == 0) {
      tls = false;
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "velo_ws_client: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (sessions < 1 || count < 1) return 2;
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
  const std::string host = "127.0.0.1:" + std::to_string(port);

  if (!tls) {
    using Stream = websocket::stream<tcp::socket>;
    return Measure<Stream>(sessions, count, threads, [&](net::io_context& io) {
      Stream ws(io);
      ws.next_layer().connect(endpoint);
      ws.next_layer().set_option(tcp::no_delay(true));
      ws.handshake(host, "/");
      return ws;
    });
  }
  net::ssl::context context(net::ssl::context::tlsv12_client);
  context.set_verify_mode(net::ssl::verify_none);
  using Stream = websocket::stream<beast::ssl_stream<tcp::socket>>;
  return Measure<Stream>(sessions, count, threads, [&](net::io_context& io) {
    Stream ws(io, context);
    beast::get_lowest_layer(ws).connect(endpoint);
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
    ws.next_layer().handshake(net::ssl::stream_base::client);
    ws.handshake(host, "/");
    return ws;
  });
}
