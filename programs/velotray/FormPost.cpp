/*
 * Builds a multipart/form-data body and sends it over plain HTTP to the loopback address with
 * Boost.Beast. PostForm assembles the request and hands it to a Post, which connects, writes and
 * reads the answer as a chain of asynchronous steps. A failed step ends the chain early, and both
 * ways out go through Finish, which reports to the callback.
 */
#include "programs/velotray/FormPost.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <random>

namespace velotray {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

class Post : public std::enable_shared_from_this<Post> {
 public:
  Post(boost::asio::io_context& io, std::function<void(int, const std::string&)> done)
      : stream_(io), done_(std::move(done)) {}

  void Start(unsigned short port, http::request<http::string_body> request, int timeoutMs) {
    request_ = std::move(request);
    // This one deadline covers connect, write and read together, as no step renews it: with 1000
    // ms, a connect of 300 ms leaves 700 ms for the rest.
    stream_.expires_after(std::chrono::milliseconds(timeoutMs));
    const tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port);
    // Each handler captures a shared pointer to this object; that alone keeps the stream, buffer
    // and request alive once PostForm has returned.
    stream_.async_connect(endpoint, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Finish(0, "connect: " + ec.message());
      http::async_write(self->stream_, self->request_,
                        [self](beast::error_code ec, std::size_t) {
                          if (ec) return self->Finish(0, "write: " + ec.message());
                          http::async_read(self->stream_, self->buffer_, self->response_,
                                           [self](beast::error_code ec, std::size_t) {
                                             if (ec) return self->Finish(0, "read: " + ec.message());
                                             // Any HTTP status counts as an answer, so a 404
                                             // arrives with an empty error text.
                                             self->Finish(self->response_.result_int(), "");
                                           });
                        });
    });
  }

 private:
  void Finish(int status, const std::string& error) {
    beast::error_code ignored;
    // The error is dropped because the socket may not be connected here, as after a refused
    // connect.
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    if (done_) done_(status, error);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  std::function<void(int, const std::string&)> done_;
};

}  // namespace

std::string MultipartBody(const FormFields& fields, const std::string& boundary) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    body += value + "\r\n";
  }
  // The closing delimiter carries two more dashes; with boundary B and no fields the body is just
  // "--B--" and a line end.
  body += "--" + boundary + "--\r\n";
  return body;
}

void PostForm(boost::asio::io_context& io, unsigned short port, const std::string& path,
              const FormFields& fields, int timeoutMs,
              std::function<void(int status, const std::string& error)> done) {
  std::random_device random;
  const std::string boundary = "----velotray" + std::to_string(random()) + std::to_string(random());
  http::request<http::string_body> request{http::verb::post, path, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::user_agent, "velotray");
  request.set(http::field::content_type, "multipart/form-data; boundary=" + boundary);
  request.body() = MultipartBody(fields, boundary);
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  request.prepare_payload();
  std::make_shared<Post>(io, std::move(done))->Start(port, std::move(request), timeoutMs);
}

}  // namespace velotray
