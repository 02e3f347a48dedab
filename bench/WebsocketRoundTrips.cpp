// velo_ws_client <port> <sessions> <round trips per session> [--plain]
// Opens that many WebSocket sessions (TLS unless --plain, the certificate
// not checked) to 127.0.0.1:<port>, as pages do, and once all are open lets
// each send the page's "version" request and wait for its answer, over and
// over. Prints "<round trips per second>\t<p99 latency in ms>" for all
// sessions together; fails when a session cannot open or an answer is not
// the version envelope. The sessions stay open until every one is done.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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

// One session's round trips; each latency in microseconds goes to `latencies`.
template <class Stream>
bool RoundTrips(Stream& ws, long count, std::vector<long>& latencies) {
  beast::flat_buffer buffer;
  for (long i = 0; i < count; ++i) {
    const auto start = Clock::now();
    ws.write(net::buffer(kRequest));
    buffer.clear();
    ws.read(buffer);
    latencies.push_back(
        static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    if (beast::buffers_to_string(buffer.data()).rfind(kAnswerStart, 0) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: velo_ws_client <port> <sessions> <round trips per session> [--plain]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int sessions = std::atoi(argv[2]);
  const long count = std::atol(argv[3]);
  const bool tls = !(argc > 4 && std::strcmp(argv[4], "--plain") == 0);
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);

  net::io_context io;
  net::ssl::context context(net::ssl::context::tlsv12_client);
  context.set_verify_mode(net::ssl::verify_none);
  std::atomic<bool> failed{false};
  std::mutex latenciesMutex;
  std::vector<long> all;
  Clock::time_point start, end;
  // All sessions open, then the clock starts; all done, then they close.
  std::barrier opened(sessions, [&]() noexcept { start = Clock::now(); });
  std::barrier done(sessions, [&]() noexcept { end = Clock::now(); });
  std::vector<std::thread> threads;
  for (int s = 0; s < sessions; ++s) {
    threads.emplace_back([&] {
      std::vector<long> latencies;
      latencies.reserve(static_cast<size_t>(count));
      std::optional<websocket::stream<tcp::socket>> plain;
      std::optional<websocket::stream<beast::ssl_stream<tcp::socket>>> secure;
      bool ok = true;
      try {
        if (tls) {
          secure.emplace(io, context);
          beast::get_lowest_layer(*secure).connect(endpoint);
          secure->next_layer().handshake(net::ssl::stream_base::client);
          secure->handshake("127.0.0.1:" + std::to_string(port), "/");
        } else {
          plain.emplace(io);
          plain->next_layer().connect(endpoint);
          plain->handshake("127.0.0.1:" + std::to_string(port), "/");
        }
      } catch (const std::exception& error) {
        std::fprintf(stderr, "velo_ws_client: open: %s\n", error.what());
        ok = false;
      }
      opened.arrive_and_wait();
      try {
        if (ok) ok = tls ? RoundTrips(*secure, count, latencies) : RoundTrips(*plain, count, latencies);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "velo_ws_client: %s\n", error.what());
        ok = false;
      }
      if (!ok) failed = true;
      {
        std::lock_guard<std::mutex> lock(latenciesMutex);
        all.insert(all.end(), latencies.begin(), latencies.end());
      }
      done.arrive_and_wait();
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(end - start).count();
  if (failed || all.empty()) {
    std::fprintf(stderr, "velo_ws_client: a session failed\n");
    return 1;
  }
  std::sort(all.begin(), all.end());
  const long p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  std::printf("%.1f\t%.3f\n", static_cast<double>(all.size()) / seconds, static_cast<double>(p99) / 1000.0);
  return 0;
}
