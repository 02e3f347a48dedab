#pragma once
// Where a server may send a request of the service, and what follows it
// there. One decision for every transfer-server request:
//   - only http and https URLs are followed (the request objects also limit
//     libcurl to them, see CVeloCURL::kAllowedProtocols);
//   - a redirect from https to http is refused: the request, its fields and
//     any answer would then travel in the clear;
//   - the job's cookie (the Cookie header and the "_cookie" field) and its
//     custom headers go only to the scheme, host and port the request was
//     first sent to; another origin gets the request without them.
#include <string>

// Scheme (lower case), host (lower case) and port of an absolute URL; a URL
// without a scheme counts as http. False when the text is not an http or
// https URL.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  long port = 0;
};
bool GetUrlOrigin(const std::wstring& url, UrlOrigin& origin);
// Both URLs are http or https URLs of one scheme, host and port.
bool IsSameOrigin(const std::wstring& a, const std::wstring& b);

struct RedirectDecision {
  bool follow = false;       // the target may be requested
  bool credentials = false;  // cookie and custom headers go with it
  std::wstring refusal;      // why not, when follow is false
};
// originalUrl: where the request was first sent; currentUrl: the attempt
// that was answered with the redirect; target: the server's redirect URL.
RedirectDecision DecideRedirect(const std::wstring& originalUrl, const std::wstring& currentUrl,
                                const std::wstring& target);
