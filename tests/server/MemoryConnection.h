#pragma once
// An in-memory request for the parser and module tests: headers, a body that
// is handed out in reads of at most `readLimit` bytes (or fails after
// `failAfter` bytes), and what was written back.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "server/HttpConnection.h"

namespace velo::test {

class MemoryConnection : public CHttpConnection {
 public:
  std::string method = "POST";
  std::string uri = "/webpage";
  std::string query;
  std::map<std::string, std::string> headers;  // names as the test writes them
  std::string body;
  std::size_t readLimit = static_cast<std::size_t>(-1);
  std::size_t failAfter = static_cast<std::size_t>(-1);
  std::string written;
  std::string remoteAddress = "127.0.0.1";
  int remotePort = 40000;
  int localPort = 5033;

  const std::string& Method() const override { return method; }
  const std::string& Uri() const override { return uri; }
  const std::string& QueryString() const override { return query; }
  std::optional<std::string> Header(const std::string& name) const override {
    for (const auto& [key, value] : headers)
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return value;
    return std::nullopt;
  }
  long long Read(char* buffer, std::size_t size) override {
    const std::size_t end = std::min(body.size(), failAfter);
    if (offset_ >= end) return -1;
    const std::size_t n = std::min({size, end - offset_, readLimit});
    std::memcpy(buffer, body.data() + offset_, n);
    offset_ += n;
    return static_cast<long long>(n);
  }
  bool Write(const char* data, std::size_t size) override {
    written.append(data, size);
    return true;
  }
  std::string RemoteAddress() const override { return remoteAddress; }
  int RemotePort() const override { return remotePort; }
  int LocalPort() const override { return localPort; }

 private:
  std::size_t offset_ = 0;
};

// A multipart body of text fields with the delimiter "--B0undary".
inline std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields)
    body += "--B0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  return body + "--B0undary--\r\n";
}

}  // namespace velo::test
