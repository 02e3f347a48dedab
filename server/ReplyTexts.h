#pragma once
// The local HTTP server's complete reply texts (status line, header lines,
// empty line, body), written on a connection as they stand.
//
// CORS lines: `corsOrigin` is what the "Access-Control-Allow-Origin" line
// names. The page server passes the request's own origin when it is listed in
// "allowed_origins" and an empty text for a local program that sent neither
// Origin nor Referer; an empty text leaves that one line out, the other three
// CORS lines stay. An unlisted origin gets kPlainFailureReplyText, which has
// no CORS lines at all.
#include <cstdint>
#include <string>

// "HTTP/1.1 500 Internal Server Error" without CORS lines: refused origins,
// and "/response" requests that fail (the tray is no browser page).
extern const char kPlainFailureReplyText[];
// "HTTP/1.1 405 Method Not Allowed": every DELETE.
extern const char kMethodNotAllowedReplyText[];
// Paths that are no route.
extern const char kNotFoundReplyText[];
// A Host header that names another host than this machine's loopback
// names: a page of another site reaching us through its own DNS name.
extern const char kForbiddenHostReplyText[];

// The success reply text with body.
std::string SuccessReplyText(const std::string& corsOrigin, const std::string& body);
// The CORS preflight answer: no body and no Content-Length line.
std::string PreflightReplyText(const std::string& corsOrigin);
// The failure reply text (500, "Content-Length: 0").
std::string FailureReplyText(const std::string& corsOrigin);
// The failure reply of the file routes: as FailureReplyText with
// "Access-Control-Allow-Methods: GET".
std::string FileFailureReplyText(const std::string& corsOrigin);
// The header of a file served from disk, up to and with the empty line.
std::string FileReplyHeader(const std::string& corsOrigin, const std::string& contentType,
                            std::uint64_t contentLength);
// The plain reply text with body (no CORS lines): "/response" only.
std::string PlainReplyText(const std::string& body);
