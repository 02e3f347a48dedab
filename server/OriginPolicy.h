#pragma once
// Which web pages may use the local page servers. Browsers let any page send
// requests to 127.0.0.1, so a request is judged before anything runs:
// - a Host header naming another host than 127.0.0.1 or localhost is
//   refused first: a page of another site that reaches us through its own
//   DNS name (DNS rebinding) sends its own name there;
// - a request with an Origin header, or else a Referer, comes from a page:
//   its origin (the Referer cut to scheme://host:port) must be listed in
//   server.conf "allowed_origins", compared exactly; "null" never matches;
// - a request with neither is a local program, unless "Sec-Fetch-Site" says
//   cross-site or same-site: a page that hides its referrer is unlisted.
#include <optional>
#include <string>
#include <vector>

class CHttpConnection;

enum class OriginVerdict { kLocalProgram, kListed, kUnlisted };

struct RequestOrigin {
  OriginVerdict verdict = OriginVerdict::kLocalProgram;
  // The "Origin" header, or the origin cut from the "Referer".
  std::string origin;
  // The "Referer" header, or the "Origin" header when there is none.
  std::string referer;
  // What the reply's "Access-Control-Allow-Origin" line names: the listed
  // origin, empty for a local program (no such line).
  std::string corsOrigin;
};

// The referer text cut before the first "/" that follows "://" (with no
// "://", before its first "/"; with no such "/", the whole text).
std::string OriginOfReferer(const std::string& referer);
// True for no Host header and for 127.0.0.1 or localhost (any case), with or
// without a port.
bool IsLoopbackHost(const std::optional<std::string>& host);
// True for no Host header and for exactly the address, with or without a
// port; false for an empty address.
bool IsAddressHost(const std::optional<std::string>& host, const std::string& address);
RequestOrigin JudgeOrigin(const CHttpConnection& connection, const std::vector<std::string>& allowedOrigins);
