/*
 * Matches a page's origin against the domain text it names and turns a match into the key text of
 * its resume row. ResumeListDomain asks PageMayUseResumeDomain first, so a key is given only after
 * that test. Upper and lower case count as different and no default port is filled in.
 */
#include "transfer/model/ResumeListDomain.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr char kSchemeEnd[] = "://";

bool HasScheme(const std::string& text) { return text.find(kSchemeEnd) != std::string::npos; }

// "scheme://host[:port]" of a URL: the text before the first "/" after
// "://".
std::string OriginPart(const std::string& url) {
  // HasScheme must have held: without a scheme, npos + 3 wraps to 2 and the search starts inside
  // the host.
  const std::size_t slash = url.find('/', url.find(kSchemeEnd) + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// "host[:port]" of an origin.
std::string HostAndPort(const std::string& origin) {
  const std::string rest = origin.substr(origin.find(kSchemeEnd) + 3);
  return rest.substr(0, rest.find('/'));
}

// The host without its port ("[::1]" keeps its brackets).
std::string HostName(const std::string& hostAndPort) {
  const std::size_t colon = hostAndPort.rfind(':');
  // In "[::1]" a "]" follows the last colon, so nothing is cut; in "[::1]:8080" none does, and the
  // port goes.
  if (colon == std::string::npos || hostAndPort.find(']', colon) != std::string::npos) return hostAndPort;
  const bool port = colon + 1 < hostAndPort.size() &&
                    std::all_of(hostAndPort.begin() + static_cast<long>(colon) + 1, hostAndPort.end(),
                                [](unsigned char c) { return std::isdigit(c) != 0; });
  return port ? hostAndPort.substr(0, colon) : hostAndPort;
}

}  // namespace

bool PageMayUseResumeDomain(const std::string& origin, const std::string& domain) {
  if (origin.empty()) return true;
  if (domain.empty() || !HasScheme(origin)) return false;
  if (HasScheme(domain)) return OriginPart(domain) == origin;
  const std::string host = domain.substr(0, domain.find('/'));
  const std::string own = HostAndPort(origin);
  // With a page on port 8443, both "host:8443" and "host" match, but "host:9000" does not.
  return !host.empty() && (host == own || host == HostName(own));
}

std::string ResumeListDomain(const std::string& origin, const std::string& domain) {
  if (!PageMayUseResumeDomain(origin, domain)) return {};
  if (origin.empty() || HasScheme(domain)) return domain;
  return origin;
}
