/*
 * Runs curl and openssl as child processes and turns their output into values a test can compare.
 * A CurlForm collects arguments, PostForm adds the URL, and Curl runs the program and splits the
 * printed answer into status, headers and body. ServerUnderTest owns the server those requests go
 * to, and its request log is read back line by line and taken apart by the LoggedField functions.
 * The program paths are looked up once and kept for the life of the process.
 */
#include "tests/testkit/FakeServerTestSupport.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <sstream>

namespace velo::test {

namespace fs = std::filesystem;

CurlForm& CurlForm::Field(const std::string& name, const std::string& value) {
  // Unlike -F, this option gives no meaning to a leading @ or < or to a semicolon in the value.
  args_.push_back("--form-string");
  args_.push_back(name + "=" + value);
  return *this;
}

CurlForm& CurlForm::File(const std::string& name, const fs::path& path, const std::string& fileName) {
  args_.push_back("-F");
  // The @ makes curl upload the file's content. Semicolons separate options here, so neither the
  // path nor the file name may contain one.
  args_.push_back(name + "=@" + path.string() + ";filename=" + fileName);
  return *this;
}

// Takes the first executable match in PATH order. When there is none, the path returned is a guess
// that hasn't been checked, and running it is what fails.
fs::path FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return fs::path("/usr/bin") / name;
}

HttpReply Curl(const std::vector<std::string>& args) {
  // -i prints the head that is parsed below, -S keeps error messages despite -s, and --noproxy
  // stops proxy settings in the environment from diverting requests to the local server.
  std::vector<std::string> all = {"-s", "-S", "-i", "--max-time", "60", "--noproxy", "*"};
  all.insert(all.end(), args.begin(), args.end());
  static const fs::path curl = FindProgram("curl");
  const ProcessResult result = RunProcess(curl, all);
  HttpReply reply;
  reply.exitCode = result.exitCode;
  reply.raw = result.output;
  std::string rest = result.output;
  // curl's own complaint about a cut answer may come before its head.
  while (rest.rfind("curl: ", 0) == 0 && rest.find('\n') != std::string::npos) rest.erase(0, rest.find('\n') + 1);
  // Interim answers (100 Continue) come first, each with its own head.
  for (;;) {
    const size_t end = rest.find("\r\n\r\n");
    // Without a complete head the status stays 0 and the body empty; raw still has the whole
    // output.
    if (end == std::string::npos || rest.rfind("HTTP/", 0) != 0) break;
    const std::string head = rest.substr(0, end);
    rest = rest.substr(end + 4);
    // "HTTP/1.1 204 No Content" is cut after its first space, and atoi stops at the next one,
    // giving 204.
    reply.status = std::atoi(head.substr(head.find(' ') + 1).c_str());
    if (reply.status == 100) continue;
    std::stringstream lines(head);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Header() looks names up in lower case. A header that is sent twice keeps its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    reply.body = rest;
    break;
  }
  return reply;
}

HttpReply PostForm(const std::string& url, const CurlForm& form, const std::vector<std::string>& extra) {
  std::vector<std::string> args = extra;
  args.insert(args.end(), form.args().begin(), form.args().end());
  args.push_back(url);
  return Curl(args);
}

std::string OpenSsl(const std::vector<std::string>& args) {
  static const fs::path openssl = FindProgram("openssl");
  const ProcessResult result = RunProcess(openssl, args);
  // EXPECT rather than ASSERT, which can't be used in a function that returns a value. The output
  // is returned after a failure too.
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return result.output;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte such as 0xE9 would be negative as a signed char and index
  // outside the digits. Here it gives "e9".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Tag(const std::string& body, const std::string& tag) {
  const size_t open = body.find("<" + tag + ">");
  const size_t close = body.find("</" + tag + ">");
  if (open == std::string::npos || close == std::string::npos) return "<absent>";
  // The 2 stands for the angle brackets. In "<id>42</id>" the tags are found at 0 and 6, so two
  // characters are taken from position 4: "42".
  return body.substr(open + tag.size() + 2, close - open - tag.size() - 2);
}

// Escapes quotes and backslashes only, so the text must hold no control characters such as
// newlines.
std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string RandomText(size_t size, unsigned seed) {
  // The standard fixes this generator's sequence, so a seed gives the same bytes on each run. They
  // can include zeros and line breaks.
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

ServerUnderTest::ServerUnderTest(velo::testkit::FakeTransferServerOptions options_) : options(std::move(options_)) {
  options.root = dir.path() / "root";
  server = std::make_unique<velo::testkit::FakeTransferServer>(options);
  server->Start();
}

// The old server is destroyed before the new one is built, so the two never work on the root
// together. Pointers to the old server and its address must be fetched again afterwards.
void ServerUnderTest::Restart() {
  server->Stop();
  server.reset();
  options.port = 0;
  server = std::make_unique<velo::testkit::FakeTransferServer>(options);
  server->Start();
}

// Keyed by the bare file name, even for files in subfolders, so of two files with the same name
// only one is kept.
std::map<std::string, std::string> ServerFilesOf(const ServerUnderTest& server, const std::string& transferId) {
  std::map<std::string, std::string> files;
  const std::filesystem::path folder = server.root() / transferId / "files";
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = ReadFile(entry.path());
  return files;
}

std::vector<std::string> ServerUnderTest::LogLines() const {
  std::vector<std::string> lines;
  std::stringstream text(ReadFile(server->logPath()));
  std::string line;
  while (std::getline(text, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> LoggedFieldNames(const std::string& line) {
  std::vector<std::string> names;
  const auto fields = line.find("\"fields\":[");
  const auto parts = line.find("\"parts\":[");
  if (fields == std::string::npos || parts == std::string::npos) return names;
  static const std::regex name("\\{\"name\":\"([^\"]*)\"");
  // Cut off before the parts so that their names aren't taken for fields; this relies on the log
  // writing fields first. Quotes inside a logged value are escaped, so a JSON value can't match
  // the pattern.
  const std::string span = line.substr(fields, parts - fields);
  for (auto it = std::sregex_iterator(span.begin(), span.end(), name); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  return names;
}

std::string LoggedFieldValue(const std::string& line, const std::string& field) {
  // Parsed, not matched: a value may hold escaped quotes (a JSON text).
  rapidjson::Document entry;
  entry.Parse(line.c_str(), line.size());
  if (entry.HasParseError() || !entry.IsObject() || !entry.HasMember("fields") || !entry["fields"].IsArray())
    return "<absent>";
  // The first field of that name wins. The value is copied by length, so a zero byte inside it
  // doesn't cut it short.
  for (const auto& f : entry["fields"].GetArray())
    if (f.IsObject() && f.HasMember("name") && f["name"].IsString() && f["name"].GetString() == field &&
        f.HasMember("value") && f["value"].IsString())
      return std::string(f["value"].GetString(), f["value"].GetStringLength());
  return "<absent>";
}

}  // namespace velo::test
