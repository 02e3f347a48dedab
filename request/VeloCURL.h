#pragma once
// CVeloCURL: one HTTP client over one libcurl easy handle. Every request the
// service sends to a server goes through one: construct (or reuse), Reset,
// SetUrl, headers/cookie/callbacks, form fields, a sender, then the answer
// object and the trace getters. The senders never reset the object.
//
// An object and its handle are used by one thread at a time; no locks.
// headerList, the form and the handle are owned by the object; streams,
// callback data and the answer object stay the caller's and must outlive the
// send. curl_global_init is the service start-up's job.
#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "request/CurlFormField.h"

class CResponseData;

// Whether new request objects verify TLS peers: certificate against the
// system store and host name. On by default. Every CVeloCURL constructor
// reads it together with velosvc.conf's settings (CVelosvcConfig::
// ConfiguredTls): a peer is verified unless either switches it off, and a
// configured CA bundle is trusted beside the system store.
void SetTlsPeerVerification(bool verify);
bool GetTlsPeerVerification();

// The curl_easy_strerror text of a libcurl code, for "Curl" error records;
// for the CURLE_COULDNT_CONNECT of a request this thread last sent to one of
// the service's own local servers, with RefusedConnectionText in brackets.
std::wstring GetCurlErrorText(int code);
// Why this thread's last request (CVeloCURL) could not connect when it was
// refused because it led to one of the service's own local servers
// (platform/OwnSockets.h): "refused: <address>:<port> is a local server of
// this agent"; empty otherwise. Each request the thread sends clears it.
std::wstring RefusedConnectionText(int code);

// CURLOPT_DEBUGFUNCTION of both senders: appends each outgoing header block
// (CURLINFO_HEADER_OUT) to the sentHeaderText of the CVeloCURL `client`
// points at, secret header values masked (request/Redaction.h). Always 0.
int TraceRequestHeaders(CURL* handle, curl_infotype type, char* data, size_t size, void* client);

// The receive buffer of every request (CURLOPT_BUFFERSIZE). libcurl's
// default of 16 KiB makes a large download take many more write calls and
// wake-ups than it needs; 512 KiB is within every libcurl's allowed range
// and lets a download keep pace with curl itself.
inline constexpr long kReceiveBufferSize = 512L * 1024;

// TCP keep-alive of the transfer requests (SetTcpKeepAlive).
inline constexpr long kKeepAliveIdleSeconds = 120;
inline constexpr long kKeepAliveIntervalSeconds = 60;

// What SendRequest returns when a text field that must be encrypted cannot
// be: the request is not sent, the field never goes out in clear.
inline constexpr int kFieldEncryptionFailed = CURLE_ABORTED_BY_CALLBACK;

class CVeloCURL {
 public:
  using ProxyUrlProvider = std::function<std::vector<std::wstring>(const std::wstring&)>;

  // The job threads pass the options' "browserInfo", "connectTimeoutSecond",
  // "socketTimeoutSecond", "useProxy", "proxyUserID", "proxyPassword" and,
  // for transfer-server requests, multipart true.
  CVeloCURL(const std::string& browserInfo, int connectTimeout, int timeout, bool useProxy,
            const std::string& proxyUserId, const std::string& proxyPassword, bool multipart);
  ~CVeloCURL();
  CVeloCURL(const CVeloCURL&) = delete;
  CVeloCURL& operator=(const CVeloCURL&) = delete;

  // Prepares the object for the next request: frees the header list and
  // form, empties the body, fields and texts, restores the no-proxy list and
  // the receive buffer size, clears isPut and the read callback, and resets
  // every option on the handle. Timeouts, multipart, useProxy, scheme,
  // isHttps, verifyTls and proxyUrlProvider survive.
  void Reset();

  // Normalises the URL (see NormalizeRequestUrl) and sets it; https URLs get
  // the TLS options. A non-empty `port` replaces the URL's.
  void SetUrl(bool keepEscapes, const std::wstring& url, const std::wstring& port);
  std::wstring GetUrl() const { return url; }
  // libcurl's redirect target of the last request; empty when none. The
  // senders never follow redirects; callers do it themselves.
  std::wstring GetRedirectUrl();
  // The URL libcurl last asked for (after its own normalisation), which a
  // redirect back to the same place names; empty before a request.
  std::wstring GetEffectiveUrl();

  // Header lines. A name or value holding CR or LF is refused (false) so no
  // text can add header lines of its own.
  bool AddHeader(const std::wstring& name, const std::wstring& value);
  // The job's custom headers: their values are masked in the trace.
  bool AddHeaders(const std::map<std::string, std::string>& headers);
  bool SetOrigin(const std::string& origin);
  bool SetReferer(const std::string& referer);
  bool SetUserAgent(const std::string& agent);
  // jsessionId when not empty, else cookie when not empty, else no cookie.
  bool SetCookie(const std::string& cookie, const std::string& jsessionId);
  void SetMaxSendSpeed(int64_t bytesPerSecond);
  void SetMaxRecvSpeed(int64_t bytesPerSecond);
  // Aborts a transfer slower than 1 byte per second for `seconds`.
  void SetLowSpeedTimeout(int seconds);
  void SetTimeout(int seconds) { timeout = seconds; }
  void AddNoProxyHosts(const std::set<std::string>& hosts);
  // The local interface or address the next request leaves from; empty
  // leaves the choice to the system.
  void SetLocalInterface(const std::wstring& address);
  // TCP keep-alive on the next request's connection: the first probe after
  // kKeepAliveIdleSeconds without traffic, then one every
  // kKeepAliveIntervalSeconds, so a long transfer through a silent middle
  // box keeps its connection.
  void SetTcpKeepAlive();
  // The read callback feeds PUT bodies and file parts; for a file part it is
  // called with the part's `stream` as its data. Without one, a stream is
  // read as a FILE*.
  void SetReadCallback(void* data, curl_read_callback function);
  void SetWriteCallback(void* data, curl_write_callback function);
  // Installs ParseHeaderLine with the answer object.
  void SetHeaderData(CResponseData* answer);

  // Text fields: escaped with EscapeUrlChars first when `escape` and the
  // object sends an url-encoded body.
  void AddFormField(bool escape, const std::wstring& name, const std::wstring& value);
  void AddFormFieldA(const std::wstring& name, const std::string& value, bool escape);
  void AddFormFields(const std::map<std::wstring, std::wstring>& fields, bool escape);
  void AddFormFile(const std::wstring& fileName, void* stream, int64_t size);

  // Performs the request and returns the CURLcode of the last perform (0 =
  // success; HTTP statuses are read from the answer object). With
  // `encryptFields`, text fields of a multipart request are AES-encrypted
  // with the server's key and IV when both are given, else with the job's;
  // a field that cannot be encrypted fails the request with
  // kFieldEncryptionFailed before anything is sent.
  int SendRequest(bool encryptFields, const unsigned char* jobKey, const unsigned char* jobIv,
                  const unsigned char* serverKey, const unsigned char* serverIv);
  // The speed check's variant: no PUT, no encryption, every file part
  // streamed as "_file" without a file name, whatever its size.
  int SendStreamRequest();

  // The header blocks sent, then the text fields as sent (encrypted ones in
  // their encrypted form), secret values masked (request/Redaction.h): what
  // callers write to the HTTP log. Made when asked, so a request whose
  // exchange is not logged spends nothing on it.
  std::wstring GetRequestText() const;
  // The text fields of the last request as sent: name CR LF value CR LF,
  // secret values masked; empty before a request and for a PUT.
  std::wstring GetFieldText() const;
  // (total time - pre-transfer time) in ms, at least 1.
  int GetTransferTimeMs();
  // proxyUrlProvider's list for the URL, empty when none is installed.
  std::vector<std::wstring> GetProxyUrlList(const std::wstring& url) const;

  CURL* handle = nullptr;
  curl_slist* headerList = nullptr;
  std::wstring sentHeaderText;  // header blocks sent by the last request, redacted
  // How many of formFields' text fields, from the first, the last request
  // sent (GetFieldText).
  size_t sentTextFields = 0;
  std::set<std::string> customHeaderNames;  // lower case, of AddHeaders; until Reset
  int connectTimeout = 0;       // seconds
  int timeout = 0;              // seconds, 0 = no limit
  curl_mime* form = nullptr;    // the multipart body of the last request
  bool multipart = false;
  CurlFormFieldList formFields;
  std::string formBody;  // url-encoded body of the last request
  std::wstring url;      // as given to SetUrl
  std::string scheme;    // of that URL, "http" when it has none
  std::string userAgent;
  std::string browserInfo;                         // kept, sent by no request
  std::string proxyUserId, proxyPassword;          // kept, sent by no request
  std::string noProxyHosts = kDefaultNoProxyHosts;  // CURLOPT_NOPROXY
  bool isHttps = false;
  // Send the next request as a PUT of one file part, its size announced as
  // Content-Length even when 0 (never chunked).
  bool isPut = false;
  // CURLOPT_BUFFERSIZE of the next request; Reset restores kReceiveBufferSize.
  long receiveBufferSize = kReceiveBufferSize;
  bool useProxy = false;
  bool verifyTls = true;  // from GetTlsPeerVerification and the configuration
  std::string caBundle;   // further authorities from the configuration
  ProxyUrlProvider proxyUrlProvider;
  // When set, asked about every 100 ms while a request runs: true ends the
  // request at once with CURLE_ABORTED_BY_CALLBACK (a job's stop), however
  // silent or slow the server is. Survives Reset. Called on the sending
  // thread.
  std::function<bool()> stopRequested;
  curl_read_callback readFunction = nullptr;  // SetReadCallback's, for file parts
  void* readData = nullptr;

  static constexpr const char* kDefaultNoProxyHosts = "127.0.0.1,localhost";
  // TLS 1.2 cipher suites offered to https servers (forward secrecy only),
  // and the TLS 1.3 suites apart from them.
  static const char* const kCipherList;
  static const char* const kTls13CipherList;
  // Schemes a request or a redirect may use.
  static const char* const kAllowedProtocols;

 private:
  // The body options of SendRequest (stream false) or SendStreamRequest.
  int PrepareBody(bool stream, bool encryptFields, const unsigned char* jobKey,
                  const unsigned char* jobIv, const unsigned char* serverKey,
                  const unsigned char* serverIv);
  void SetFixedOptions();
  // Steps shared by both senders after the body: headers, proxies, perform.
  int Perform();
  // One transfer of the handle: curl_easy_perform, or with stopRequested a
  // loop over this object's multi handle that looks at it between waits.
  int PerformOnce();
  void FreeForm();

  // Created at the first stoppable request and kept, so that its
  // connection cache keeps the session's connection open between requests.
  CURLM* multi = nullptr;
};
