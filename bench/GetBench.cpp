// get_bench serve <folder>      serves the folder's files on 127.0.0.1 (a
//                               free port, printed as "port N") until its
//                               standard input closes
// get_bench get <url> <file>    one GET through our client (CVeloCURL with a
//                               write callback into the file), as a download
//                               writes a slice; exits 0 on a 2xx answer
// bench/run.sh puts the "get" time beside `curl -o` of the same file from the
// same server.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "common/StringConvert.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// One GET per connection: the file below the folder named by the path
// (no ".."), sent with sendfile, or 404.
void ServeOne(tcp::socket socket, const std::string& folder) {
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  boost::system::error_code ec;
  http::read(socket, buffer, request, ec);
  if (ec) return;
  const std::string target(request.target());
  const std::string path = folder + "/" + target.substr(0, target.find('?'));
  const int fd = target.find("..") == std::string::npos ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")), ec);
    return;
  }
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(info.st_size) + "\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(head), ec);
  off_t offset = 0;
  while (!ec && offset < info.st_size)
    if (::sendfile(socket.native_handle(), fd, &offset, static_cast<size_t>(info.st_size - offset)) <= 0) break;
  ::close(fd);
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

int Serve(const std::string& folder) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
  std::thread accepting([&] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;
      std::thread(ServeOne, std::move(socket), folder).detach();
    }
  });
  // Runs until the caller closes our standard input.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  boost::system::error_code ignored;
  acceptor.cancel(ignored);
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  accepting.join();
  return 0;
}

size_t WriteToFile(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

int Get(const std::string& url, const std::string& path) {
  curl_global_init(CURL_GLOBAL_ALL);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 1;
  int status = 0;
  int code = 0;
  {
    CVeloCURL client("", 30, 0, false, "", "", false);
    client.Reset();
    client.SetUrl(false, Utf8ToWide(url), L"");
    CResponseData answer("UTF-8", false, nullptr, nullptr);
    client.SetHeaderData(&answer);
    client.SetWriteCallback(file, &WriteToFile);
    code = client.SendStreamRequest();
    status = answer.GetStatusCode();
  }
  const bool closed = std::fclose(file) == 0;
  curl_global_cleanup();
  if (code != 0 || status / 100 != 2 || !closed) {
    std::cerr << "GET failed: curl " << code << ", status " << status << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return Serve(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "get") == 0) return Get(argv[2], argv[3]);
  std::cerr << "usage: get_bench serve <folder> | get_bench get <url> <file>\n";
  return 2;
}
