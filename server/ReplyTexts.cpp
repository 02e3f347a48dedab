/*
 * Puts together whole HTTP replies as text. Refusals that need no CORS lines are constants; the
 * replies to a page are built for each request around CorsLines, with the allowed method set by
 * the kind of route.
 */
#include "server/ReplyTexts.h"

const char kPlainFailureReplyText[] =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";
const char kMethodNotAllowedReplyText[] =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";
const char kNotFoundReplyText[] =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
const char kForbiddenHostReplyText[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";

namespace {

// Every line ends with its own CRLF, so callers can join more header lines directly. The empty
// line that ends the header is left to them.
std::string CorsLines(const std::string& corsOrigin, const char* method) {
  std::string lines;
  if (!corsOrigin.empty()) lines += "Access-Control-Allow-Origin: " + corsOrigin + "\r\n";
  lines += "Access-Control-Allow-Credentials: true\r\n";
  lines += std::string("Access-Control-Allow-Methods: ") + method + "\r\n";
  lines +=
      "Access-Control-Allow-Headers: Authorization,DNT,X-Mx-ReqToken,Keep-Alive,User-Agent,"
      "X-Requested-With,If-Modified-Since,Cache-Control,Content-Type\r\n";
  return lines;
}

}  // namespace

std::string SuccessReplyText(const std::string& corsOrigin, const std::string& body) {
  // The length is the body's size in bytes, not characters: "{}" gives 2, and a two-byte UTF-8
  // letter counts as 2.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + CorsLines(corsOrigin, "POST") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string PreflightReplyText(const std::string& corsOrigin) {
  // CorsLines has ended its last line already, so this single CRLF is the empty line that closes
  // the header.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + CorsLines(corsOrigin, "POST") + "\r\n";
}

std::string FailureReplyText(const std::string& corsOrigin) {
  return "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n" + CorsLines(corsOrigin, "POST") +
         "Content-Length: 0\r\n\r\n";
}

std::string FileFailureReplyText(const std::string& corsOrigin) {
  return "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n" + CorsLines(corsOrigin, "GET") +
         "Content-Length: 0\r\n\r\n";
}

// Only the header: the caller must send exactly contentLength bytes after it, or the client waits
// for more or cuts the file short.
std::string FileReplyHeader(const std::string& corsOrigin, const std::string& contentType,
                            std::uint64_t contentLength) {
  return "HTTP/1.1 200 OK\r\n" + CorsLines(corsOrigin, "GET") +
         "Accept-Range: bytes\r\nConnection: close\r\nCache-Control: no-cache, private\r\n"
         "Pragma: no-cache\r\nContent-Type: " +
         contentType + "\r\nContent-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

std::string PlainReplyText(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}
