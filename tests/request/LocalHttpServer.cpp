#include "tests/request/LocalHttpServer.h"

#include <civetweb.h>

#include <cctype>
#include <stdexcept>

namespace velo::test {

namespace {

std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct LibraryInit {
  LibraryInit() { mg_init_library(0); }
};

void InitLibrary() {
  static LibraryInit init;
}

}  // namespace

std::string ReceivedRequest::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

LocalHttpServer& LocalHttpServer::Shared() {
  static LocalHttpServer server;
  return server;
}

LocalHttpServer::LocalHttpServer() {
  InitLibrary();
  const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "4", nullptr};
  mg_callbacks callbacks{};
  context_ = mg_start(&callbacks, this, options);
  if (context_ == nullptr) throw std::runtime_error("cannot start the test HTTP server");
  mg_set_request_handler(context_, "/", &LocalHttpServer::Handle, this);
  mg_server_port info[4];
  const int count = mg_get_server_ports(context_, 4, info);
  if (count < 1) throw std::runtime_error("the test HTTP server has no port");
  port_ = info[0].port;
}

LocalHttpServer::~LocalHttpServer() {
  if (context_ != nullptr) mg_stop(context_);
}

std::string LocalHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LocalHttpServer::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  status_ = 200;
  body_ = "ok";
}

void LocalHttpServer::SetAnswer(int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
  body_ = body;
}

std::vector<ReceivedRequest> LocalHttpServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int LocalHttpServer::Handle(mg_connection* connection, void* selfData) {
  auto* self = static_cast<LocalHttpServer*>(selfData);
  const mg_request_info* info = mg_get_request_info(connection);
  ReceivedRequest request;
  request.method = info->request_method ? info->request_method : "";
  request.uri = info->request_uri ? info->request_uri : "";
  request.query = info->query_string ? info->query_string : "";
  for (int i = 0; i < info->num_headers; ++i)
    request.headers[Lower(info->http_headers[i].name)] = info->http_headers[i].value;
  char buffer[16384];
  int n;
  while ((n = mg_read(connection, buffer, sizeof buffer)) > 0)
    request.body.append(buffer, static_cast<size_t>(n));

  int status;
  std::string body;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->requests_.push_back(std::move(request));
    status = self->status_;
    body = self->body_;
  }
  mg_printf(connection,
            "HTTP/1.1 %d Answer\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
            "Connection: close\r\n\r\n",
            status, body.size());
  mg_write(connection, body.data(), body.size());
  return status;
}

std::vector<FormPart> ParseMultipart(const std::string& contentType, const std::string& body) {
  std::vector<FormPart> parts;
  const auto at = contentType.find("boundary=");
  if (at == std::string::npos) return parts;
  std::string boundary = contentType.substr(at + 9);
  if (!boundary.empty() && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  const std::string delimiter = "--" + boundary;

  size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    pos += 2;                                     // CR LF after the delimiter
    const auto headerEnd = body.find("\r\n\r\n", pos);
    if (headerEnd == std::string::npos) break;
    const auto next = body.find("\r\n" + delimiter, headerEnd + 4);
    if (next == std::string::npos) break;

    FormPart part;
    size_t line = pos;
    while (line < headerEnd) {
      auto end = body.find("\r\n", line);
      if (end == std::string::npos || end > headerEnd) end = headerEnd;
      const std::string text = body.substr(line, end - line);
      const auto colon = text.find(':');
      if (colon != std::string::npos) {
        std::string value = text.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        part.headers[Lower(text.substr(0, colon))] = value;
      }
      line = end + 2;
    }
    const std::string disposition = part.headers["content-disposition"];
    auto quoted = [&disposition](const std::string& key, bool& found) {
      const auto k = disposition.find(key + "=\"");
      found = k != std::string::npos;
      if (!found) return std::string();
      const auto start = k + key.size() + 2;
      return disposition.substr(start, disposition.find('"', start) - start);
    };
    bool found = false;
    // "filename" contains "name", so look for the name after a "; " first.
    part.fileName = quoted("filename", part.hasFileName);
    const auto nameAt = disposition.find("; name=\"");
    if (nameAt != std::string::npos) {
      const auto start = nameAt + 8;
      part.name = disposition.substr(start, disposition.find('"', start) - start);
    } else {
      part.name = quoted("name", found);
    }
    part.content = body.substr(headerEnd + 4, next - headerEnd - 4);
    parts.push_back(std::move(part));
    pos = next + 2;
  }
  return parts;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace velo::test
