/*
 * Decides from a request's headers whether it was addressed to this machine and what kind of
 * sender it has. The host checks compare the bare name that HostName extracts, while JudgeOrigin
 * looks up the sender's origin in the caller's list and returns the verdict with the texts a reply
 * needs. Nothing is stored between calls.
 */
#include "server/OriginPolicy.h"

#include <algorithm>
#include <cctype>

#include "server/HttpConnection.h"

std::string OriginOfReferer(const std::string& referer) {
  const std::size_t scheme = referer.find("://");
  const std::size_t slash = referer.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? referer : referer.substr(0, slash);
}

namespace {

// The Host header's name without its port, in lower case.
std::string HostName(const std::string& host) {
  std::string name = host;
  const std::size_t colon = name.rfind(':');
  // Only digits after the last colon count as a port, so "[::1]" stays whole while "[::1]:80"
  // loses ":80". A bare trailing colon is cut too.
  if (colon != std::string::npos &&
      std::all_of(name.begin() + static_cast<long>(colon) + 1, name.end(),
                  [](unsigned char c) { return std::isdigit(c) != 0; }))
    name.resize(colon);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

}  // namespace

bool IsLoopbackHost(const std::optional<std::string>& host) {
  if (!host) return true;
  const std::string name = HostName(*host);
  return name == "127.0.0.1" || name == "localhost";
}

bool IsAddressHost(const std::optional<std::string>& host, const std::string& address) {
  // Tested before the missing header, so an unset address matches no request, not even one without
  // a Host.
  if (address.empty()) return false;
  return !host || HostName(*host) == address;
}

RequestOrigin JudgeOrigin(const CHttpConnection& connection, const std::vector<std::string>& allowedOrigins) {
  RequestOrigin result;
  const std::optional<std::string> origin = connection.Header("Origin");
  const std::optional<std::string> referer = connection.Header("Referer");
  if (!origin && !referer) {
    const std::optional<std::string> site = connection.Header("Sec-Fetch-Site");
    if (site && (*site == "cross-site" || *site == "same-site")) result.verdict = OriginVerdict::kUnlisted;
    return result;
  }
  result.referer = referer ? *referer : *origin;
  // The return above guarantees that one of the two headers exists, so the one dereferenced here
  // is present.
  result.origin = origin ? *origin : OriginOfReferer(*referer);
  const bool listed = result.origin != "null" &&
                      std::find(allowedOrigins.begin(), allowedOrigins.end(), result.origin) != allowedOrigins.end();
  result.verdict = listed ? OriginVerdict::kListed : OriginVerdict::kUnlisted;
  if (listed) result.corsOrigin = result.origin;
  return result;
}
