#pragma once
// Helpers for the fake transfer server's tests: requests go out through the
// curl and openssl command lines, so the server is checked against tools
// that share none of its code.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testkit/transfer/FakeTransferServer.h"
#include "tests/support/TestSupport.h"

namespace velo::test {

struct HttpReply {
  int exitCode = -1;  // curl's
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string raw;

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A multipart form as curl -F sends it: text fields verbatim, file parts
// from files.
class CurlForm {
 public:
  CurlForm& Field(const std::string& name, const std::string& value);
  CurlForm& File(const std::string& name, const std::filesystem::path& path, const std::string& fileName);
  const std::vector<std::string>& args() const { return args_; }

 private:
  std::vector<std::string> args_;
};

std::filesystem::path FindProgram(const std::string& name);
HttpReply Curl(const std::vector<std::string>& args);
HttpReply PostForm(const std::string& url, const CurlForm& form, const std::vector<std::string>& extra = {});
// Runs openssl with the arguments; fails the test when it fails.
std::string OpenSsl(const std::vector<std::string>& args);
std::string Hex(const std::string& bytes);
// The value between <tag> and </tag> of a tagged answer, "<absent>" when
// the tag is missing.
std::string Tag(const std::string& body, const std::string& tag);
// A JSON string literal of the text.
std::string JsonQuote(const std::string& text);
std::string RandomText(size_t size, unsigned seed);

// An in-process server on a fresh root.
struct ServerUnderTest {
  explicit ServerUnderTest(velo::testkit::FakeTransferServerOptions options = {});
  TempDir dir;
  velo::testkit::FakeTransferServerOptions options;
  std::unique_ptr<velo::testkit::FakeTransferServer> server;
  std::filesystem::path root() const { return dir.path() / "root"; }
  // Stops the server and starts a new one on the same root.
  void Restart();
  // The request log, one JSON text per line.
  std::vector<std::string> LogLines() const;
};

// The files the server keeps for a transfer, by name; empty when none.
std::map<std::string, std::string> ServerFilesOf(const ServerUnderTest& server, const std::string& transferId);

// Of one request-log line: the field names in the order they arrived, and
// a field's (decrypted) value, "<absent>" when the request had no such field.
std::vector<std::string> LoggedFieldNames(const std::string& line);
std::string LoggedFieldValue(const std::string& line, const std::string& field);

}  // namespace velo::test
