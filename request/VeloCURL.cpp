/*
 * Sets up one libcurl easy handle for a request and reads back what the transfer left on it.
 * Setters either write an option straight to the handle or store a member (header list, form
 * fields, no-proxy hosts, timeouts) that the senders apply later, so both places together make up
 * the request. Reset wipes both and therefore comes first, then SetUrl and the other setters in
 * any order, then a sender, then the getters. Text that would become a header line is checked for
 * line breaks before it is used, and a refusal is reported by returning false.
 */
#include "request/VeloCURL.h"

#include <atomic>
#include <cctype>

#include <boost/format.hpp>

#include "common/StringConvert.h"
#include "common/UrlEscape.h"
#include "request/ResponseData.h"
#include "request/UrlBuilder.h"
#include "service/VelosvcConfig.h"

namespace {

// Atomic because it may be switched while other threads construct request objects; each object
// reads it once in its constructor.
std::atomic<bool> g_verifyTlsPeers{true};

// Either character alone counts, since a lone CR or a lone LF can end a header line for some
// receivers.
bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

bool HasLineBreak(const std::wstring& text) {
  return text.find_first_of(L"\r\n") != std::wstring::npos;
}

}  // namespace

void SetTlsPeerVerification(bool verify) {
  g_verifyTlsPeers = verify;
}

bool GetTlsPeerVerification() {
  return g_verifyTlsPeers;
}

// The refusal reason is kept per thread and cleared by the next request, so call this on the
// sending thread before it sends again.
std::wstring GetCurlErrorText(int code) {
  const std::wstring text = Utf8ToWide(curl_easy_strerror(static_cast<CURLcode>(code)));
  const std::wstring refused = RefusedConnectionText(code);
  return refused.empty() ? text : text + L" (" + refused + L")";
}

// TLS 1.2 suites with forward secrecy only (ECDHE key exchange, AEAD or
// SHA-2 MACs); no RC4, 3DES, MD5 or static-RSA suites.
const char* const CVeloCURL::kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384";
// TLS 1.3 suites, which OpenSSL takes from a list of their own.
const char* const CVeloCURL::kTls13CipherList =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
// The only schemes a request or a redirect may use: a page-given URL of any
// other scheme (gopher, dict, file, ...) must not reach a local service.
const char* const CVeloCURL::kAllowedProtocols = "http,https";

CVeloCURL::CVeloCURL(const std::string& browserInfo, int connectTimeout, int timeout,
                     bool useProxy, const std::string& proxyUserId,
                     const std::string& proxyPassword, bool multipart)
    : handle(curl_easy_init()),
      connectTimeout(connectTimeout),
      timeout(timeout),
      multipart(multipart),
      browserInfo(browserInfo),
      proxyUserId(proxyUserId),
      proxyPassword(proxyPassword),
      useProxy(useProxy) {
  const CVelosvcConfig::TlsSettings configured = CVelosvcConfig::ConfiguredTls();
  // Fixed for the object's lifetime: a later SetTlsPeerVerification affects only objects
  // constructed after it.
  verifyTls = GetTlsPeerVerification() && configured.verifyPeer;
  caBundle = configured.caBundle;
}

// Reset releases the form and header list while the handle they served still exists; the easy
// handle goes before the multi handle whose connection cache it used.
CVeloCURL::~CVeloCURL() {
  Reset();
  if (handle != nullptr) curl_easy_cleanup(handle);
  handle = nullptr;
  if (multi != nullptr) curl_multi_cleanup(multi);
  multi = nullptr;
}

void CVeloCURL::FreeForm() {
  if (form != nullptr) curl_mime_free(form);
  form = nullptr;
}

void CVeloCURL::Reset() {
  if (headerList != nullptr) curl_slist_free_all(headerList);
  headerList = nullptr;
  FreeForm();
  formBody.clear();
  formFields.Clear();
  noProxyHosts = kDefaultNoProxyHosts;
  sentHeaderText.clear();
  sentTextFields = 0;
  customHeaderNames.clear();
  url.clear();
  userAgent.clear();
  isPut = false;
  receiveBufferSize = kReceiveBufferSize;
  readFunction = nullptr;
  readData = nullptr;
  // Drops every option, including pointers to the list and form freed above, but libcurl keeps the
  // handle's live connections and DNS cache, so reuse stays cheap.
  if (handle != nullptr) curl_easy_reset(handle);
}

// Call after Reset: the TLS options set here are not undone by a later http URL, only by Reset.
void CVeloCURL::SetUrl(bool keepEscapes, const std::wstring& url, const std::wstring& port) {
  if (url.compare(0, 8, L"https://") == 0) {
    isHttps = true;
    curl_easy_setopt(handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(handle, CURLOPT_SSL_CIPHER_LIST, kCipherList);
    curl_easy_setopt(handle, CURLOPT_TLS13_CIPHERS, kTls13CipherList);
    // This is a minimum, so TLS 1.3 can still be negotiated, which is why its suites are set as
    // well.
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, verifyTls ? 1L : 0L);
    // 2 demands that the certificate match the host name; 0 turns the check off.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, verifyTls ? 2L : 0L);
    if (verifyTls && !caBundle.empty()) {
      // The configured bundle is trusted beside the system's authorities:
      // CAINFO replaces the built-in bundle file, the built-in folder of
      // hashed certificates stays.
      curl_easy_setopt(handle, CURLOPT_CAINFO, caBundle.c_str());
      const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
      // The folder compiled into libcurl, which is null when the library was built without one.
      const char* systemFolder = info != nullptr && info->capath != nullptr ? info->capath : "/etc/ssl/certs";
      curl_easy_setopt(handle, CURLOPT_CAPATH, systemFolder);
    }
  } else {
    isHttps = false;
  }
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  // Kept as given because Perform looks up proxies by this text, not by the normalised URL.
  this->url = url;
  // Needs isHttps from above for the default port, and fills scheme, which the system proxy lookup
  // in Perform uses.
  const std::string normalized = NormalizeRequestUrl(keepEscapes, url, port, isHttps, scheme);
  curl_easy_setopt(handle, CURLOPT_URL, normalized.c_str());
}

std::wstring CVeloCURL::GetRedirectUrl() {
  char* redirect = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect) != CURLE_OK ||
      redirect == nullptr)
    return {};
  // The string belongs to the handle, so the caller gets a converted copy.
  return Utf8ToWide(redirect);
}

std::wstring CVeloCURL::GetEffectiveUrl() {
  char* effective = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || effective == nullptr)
    return {};
  return Utf8ToWide(effective);
}

void CVeloCURL::SetLocalInterface(const std::wstring& address) {
  if (address.empty()) return;
  curl_easy_setopt(handle, CURLOPT_INTERFACE, WideToUtf8(address).c_str());
}

void CVeloCURL::SetTcpKeepAlive() {
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
}

bool CVeloCURL::AddHeader(const std::wstring& name, const std::wstring& value) {
  if (HasLineBreak(name) || HasLineBreak(value)) return false;
  // libcurl does not copy the list, so it must live until the send is over. An empty value makes
  // libcurl omit the header.
  headerList = curl_slist_append(headerList, WideToUtf8(name + L": " + value).c_str());
  return true;
}

// A refused pair is skipped and the rest are still added, so false means a partial set, not an
// untouched list.
bool CVeloCURL::AddHeaders(const std::map<std::string, std::string>& headers) {
  bool all = true;
  for (const auto& [name, value] : headers) {
    if (HasLineBreak(name) || HasLineBreak(value)) {
      all = false;
      continue;
    }
    headerList = curl_slist_append(headerList, (name + ": " + value).c_str());
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Lower case because header names are case-insensitive; TraceRequestHeaders passes this set on
    // for masking.
    customHeaderNames.insert(lower);
  }
  return all;
}

bool CVeloCURL::SetOrigin(const std::string& origin) {
  if (origin.empty()) return true;
  if (HasLineBreak(origin)) return false;
  headerList = curl_slist_append(headerList, ("Origin: " + origin).c_str());
  return true;
}

bool CVeloCURL::SetReferer(const std::string& referer) {
  if (referer.empty()) return true;
  if (HasLineBreak(referer)) return false;
  curl_easy_setopt(handle, CURLOPT_REFERER, referer.c_str());
  return true;
}

bool CVeloCURL::SetUserAgent(const std::string& agent) {
  if (HasLineBreak(agent)) return false;
  // Also kept as a member because Perform hands it to the system proxy lookup.
  userAgent = agent;
  curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.c_str());
  return true;
}

bool CVeloCURL::SetCookie(const std::string& cookie, const std::string& jsessionId) {
  const std::string& chosen = !jsessionId.empty() ? jsessionId : cookie;
  if (chosen.empty()) return true;
  if (HasLineBreak(chosen)) return false;
  curl_easy_setopt(handle, CURLOPT_COOKIE, chosen.c_str());
  return true;
}

void CVeloCURL::SetMaxSendSpeed(int64_t bytesPerSecond) {
  curl_easy_setopt(handle, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(bytesPerSecond));
}

void CVeloCURL::SetMaxRecvSpeed(int64_t bytesPerSecond) {
  curl_easy_setopt(handle, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(bytesPerSecond));
}

void CVeloCURL::SetLowSpeedTimeout(int seconds) {
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds));
}

void CVeloCURL::AddNoProxyHosts(const std::set<std::string>& hosts) {
  for (const auto& host : hosts)
    if (!host.empty()) noProxyHosts = (boost::format("%s,%s") % noProxyHosts % host).str();
}

void CVeloCURL::SetReadCallback(void* data, curl_read_callback function) {
  readData = data;
  // Stored as well as set, since each multipart file part needs the function itself; the handle
  // option serves PUT bodies.
  readFunction = function;
  curl_easy_setopt(handle, CURLOPT_READDATA, data);
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, function);
}

void CVeloCURL::SetWriteCallback(void* data, curl_write_callback function) {
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, data);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, function);
}

void CVeloCURL::SetHeaderData(CResponseData* answer) {
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, static_cast<void*>(answer));
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &ParseHeaderLine);
}

void CVeloCURL::AddFormField(bool escape, const std::wstring& name, const std::wstring& value) {
  // A multipart part carries its value raw, so escaping is skipped there. The url-encoded body is
  // joined with "&" and "=" as is, so values must be escaped here; names are added unchanged.
  formFields.Add(name, !multipart && escape ? EscapeUrlChars(value) : value);
}

void CVeloCURL::AddFormFieldA(const std::wstring& name, const std::string& value, bool escape) {
  AddFormField(escape, name, Utf8ToWide(value));
}

void CVeloCURL::AddFormFields(const std::map<std::wstring, std::wstring>& fields, bool escape) {
  for (const auto& [name, value] : fields) AddFormField(escape, name, value);
}

// Only records the stream, which is read during the send. SendRequest leaves a part of negative
// size out of a multipart body.
void CVeloCURL::AddFormFile(const std::wstring& fileName, void* stream, int64_t size) {
  formFields.AppendFileFormField(fileName, stream, size);
}

std::wstring CVeloCURL::GetRequestText() const {
  return sentHeaderText + L"\r\n" + GetFieldText() + L"\r\n";
}

// Example: total 0.5 s and pre-transfer 0.25 s give 250. Fractions are cut off, and the floor of 1
// also covers a failed query, which leaves both at 0.
int CVeloCURL::GetTransferTimeMs() {
  double total = 0, pretransfer = 0;
  curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &total);
  curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME, &pretransfer);
  const double ms = (total - pretransfer) * 1000.0;
  return ms < 1.0 ? 1 : static_cast<int>(ms);
}

std::vector<std::wstring> CVeloCURL::GetProxyUrlList(const std::wstring& url) const {
  // Calling an empty std::function would throw.
  if (!proxyUrlProvider) return {};
  return proxyUrlProvider(url);
}
