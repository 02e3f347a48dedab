/*
 * Reads scheme, host and port out of a URL with libcurl's parser and decides from them whether a
 * redirect is followed and whether credentials go along. DecideRedirect first parses the target,
 * then looks for a step down from https, and last compares the target with the original URL. A URL
 * that cannot be parsed is never of the same origin as another.
 */
#include "request/RedirectPolicy.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "common/StringConvert.h"

namespace {

struct UrlHandleFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool GetPart(CURLU* handle, CURLUPart part, unsigned flags, std::string& value) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return false;
  value = text;
  curl_free(text);
  return true;
}

}  // namespace

bool GetUrlOrigin(const std::wstring& url, UrlOrigin& origin) {
  std::unique_ptr<CURLU, UrlHandleFree> handle(curl_url());
  if (!handle) return false;
  // A URL without a scheme is an http URL, as the request objects send it
  // (libcurl's own default scheme would be https).
  std::string text = WideToUtf8(url);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  std::string scheme, host, port;
  // CURLU_DEFAULT_PORT supplies the scheme's port when the URL names none, so an https URL without
  // a port equals one that spells out 443.
  if (!GetPart(handle.get(), CURLUPART_SCHEME, 0, scheme) || !GetPart(handle.get(), CURLUPART_HOST, 0, host) ||
      !GetPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, port))
    return false;
  scheme = Lower(scheme);
  if (scheme != "http" && scheme != "https") return false;
  origin.scheme = scheme;
  origin.host = Lower(host);
  try {
    origin.port = std::stol(port);
  } catch (...) {
    return false;
  }
  return true;
}

bool IsSameOrigin(const std::wstring& a, const std::wstring& b) {
  UrlOrigin x, y;
  if (!GetUrlOrigin(a, x) || !GetUrlOrigin(b, y)) return false;
  return x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

RedirectDecision DecideRedirect(const std::wstring& originalUrl, const std::wstring& currentUrl,
                                const std::wstring& target) {
  RedirectDecision decision;
  UrlOrigin to;
  if (!GetUrlOrigin(target, to)) {
    decision.refusal = L"redirect refused: not an http or https URL";
    return decision;
  }
  UrlOrigin from;
  // The hop just answered counts here, not the first URL: in a chain http, https, http the last
  // step is refused.
  if (GetUrlOrigin(currentUrl, from) && from.scheme == "https" && to.scheme == "http") {
    decision.refusal = L"redirect refused: https to http";
    return decision;
  }
  decision.follow = true;
  // Measured against the first URL, so in a chain A, B, A the credentials are withheld at B and go
  // along again at A.
  decision.credentials = IsSameOrigin(originalUrl, target);
  return decision;
}
