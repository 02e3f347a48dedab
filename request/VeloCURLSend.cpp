// The senders of CVeloCURL: fixed options, the request body, the proxy loop.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/CryptoHelper.h"
#include "common/StringConvert.h"
#include "platform/OwnSockets.h"
#include "request/Redaction.h"
#include "request/SystemProxy.h"
#include "request/UrlBuilder.h"
#include "request/VeloCURL.h"

namespace {

// libcurl's own default for a stream without a read callback.
size_t ReadFileStream(char* buffer, size_t size, size_t count, void* stream) {
  return std::fread(buffer, size, count, static_cast<FILE*>(stream));
}

bool IsDecimal(const std::string& text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// AES-256-CBC with PKCS #7 padding, Base64. False when the cipher gives no
// ciphertext: the field must then not be sent at all.
bool EncryptField(const unsigned char* key, const unsigned char* iv, const std::string& plain,
                  std::string& encrypted) {
  try {
    AesKeyIv keyIv;
    std::memcpy(keyIv.key, key, sizeof keyIv.key);
    std::memcpy(keyIv.iv, iv, sizeof keyIv.iv);
    encrypted = AesEncryptToBase64(keyIv, CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING, plain);
  } catch (...) {
    return false;
  }
  // PKCS #7 always adds a block of padding at most, so a successful
  // encryption is never empty.
  return !encrypted.empty();
}

// A field's value as the request trace shows it.
std::wstring LoggedFieldValue(const std::wstring& name, const std::wstring& value) {
  return IsSecretFieldName(name) ? Utf8ToWide(kRedacted) : value;
}

// The key and IV that encrypt a request's text fields: none.
struct FieldKey {
  const unsigned char* key = nullptr;
  const unsigned char* iv = nullptr;
};

// The server's key once known, else the job's; none when the fields go in
// clear.
FieldKey ChooseFieldKey(bool encryptFields, const unsigned char* jobKey, const unsigned char* jobIv,
                        const unsigned char* serverKey, const unsigned char* serverIv) {
  if (!encryptFields) return {};
  if (serverKey != nullptr && serverIv != nullptr) return {serverKey, serverIv};
  if (jobKey != nullptr && jobIv != nullptr) return {jobKey, jobIv};
  return {};
}

// One file part of a multipart body, its bytes pulled by `read` from the
// field's stream. The speed check's stream request names every part "_file"
// and gives no file name.
void AddFilePart(curl_mime* form, const CurlFormField& field, bool stream, curl_read_callback read) {
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, stream ? "_file" : field.partName.c_str());
  if (!stream) curl_mime_filename(part, field.name.c_str());
  curl_mime_data_cb(part, static_cast<curl_off_t>(field.size), read, nullptr, nullptr, field.stream);
  curl_mime_type(part, field.contentType.c_str());
}

// One text part of a multipart body, encrypted under `key` when it has one
// (the encrypted form kept on the field for the request trace). False when
// it cannot be encrypted: it is then not added.
bool AddTextPart(curl_mime* form, CurlFormField& field, const FieldKey& key) {
  field.encryptedValue.clear();
  if (key.key != nullptr && !EncryptField(key.key, key.iv, field.value, field.encryptedValue)) return false;
  const std::string& value = key.key != nullptr ? field.encryptedValue : field.value;
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, field.name.c_str());
  curl_mime_data(part, value.data(), value.size());
  return true;
}

// The url-encoded body of the text fields (file parts have no place in it).
std::string UrlEncodedBody(const std::vector<CurlFormField>& fields, size_t& textFields) {
  std::string body;
  textFields = 0;
  for (const auto& field : fields) {
    if (field.isFile) continue;
    if (textFields++ > 0) body += "&";
    body += field.name.empty() ? field.value : field.name + "=" + field.value;
  }
  return body;
}

// Why this thread's last connection was refused; empty when it was not.
thread_local std::string t_refusedConnection;

// Every socket of a request is opened here: as the service's own, and never
// towards one of the service's own local servers (a page's URL, a server's
// redirect or a name that resolves to this machine may lead there).
curl_socket_t OpenRequestSocket(void* /*client*/, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr) return CURL_SOCKET_BAD;
  if (velo::platform::ReachesOwnListener(&address->addr, address->addrlen)) {
    t_refusedConnection = velo::platform::OwnListenerRefusal(&address->addr, address->addrlen);
    return CURL_SOCKET_BAD;
  }
  const int fd = velo::platform::OpenOwnSocket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int CloseRequestSocket(void* /*client*/, curl_socket_t fd) { return velo::platform::CloseOwnSocket(fd); }

}  // namespace

std::wstring RefusedConnectionText(int code) {
  if (code != CURLE_COULDNT_CONNECT || t_refusedConnection.empty()) return {};
  return Utf8ToWide("refused: " + t_refusedConnection);
}

std::wstring CVeloCURL::GetFieldText() const {
  std::wstring text;
  size_t traced = 0;
  for (const auto& field : formFields.fields) {
    if (field.isFile) continue;
    if (traced++ == sentTextFields) break;
    const std::wstring value = field.encryptedValue.empty() ? field.wideValue : Utf8ToWide(field.encryptedValue);
    text += field.wideName + L"\r\n" + LoggedFieldValue(field.wideName, value) + L"\r\n";
  }
  return text;
}

int TraceRequestHeaders(CURL* /*handle*/, curl_infotype type, char* data, size_t size,
                        void* client) {
  if (type != CURLINFO_HEADER_OUT || client == nullptr) return 0;
  try {
    CVeloCURL& curl = *static_cast<CVeloCURL*>(client);
    curl.sentHeaderText += Utf8ToWide(RedactHeaderBlock(std::string(data, size), curl.customHeaderNames));
  } catch (...) {
  }
  return 0;
}

void CVeloCURL::SetFixedOptions() {
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(timeout));
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &TraceRequestHeaders);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, static_cast<void*>(this));
  curl_easy_setopt(handle, CURLOPT_AUTOREFERER, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  curl_easy_setopt(handle, CURLOPT_NOPROXY, noProxyHosts.c_str());
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, receiveBufferSize);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &OpenRequestSocket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &CloseRequestSocket);
}

int CVeloCURL::PrepareBody(bool stream, bool encryptFields, const unsigned char* jobKey,
                           const unsigned char* jobIv, const unsigned char* serverKey,
                           const unsigned char* serverIv) {
  auto& fields = formFields.fields;
  if (isPut && !stream) {
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    // Announced even for no bytes, so the body is never sent chunked.
    for (const auto& field : fields)
      if (field.isFile && field.size >= 0)
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(field.size));
    headerList = curl_slist_append(headerList, "Expect:");
    return CURLE_OK;
  }

  // A request without fields (a download's GET) makes no form: making one
  // draws its boundary from the TLS library's random source, whose lock the
  // sessions of a job would take for every slice.
  if (multipart && !fields.empty()) {
    FreeForm();
    const FieldKey key =
        stream ? FieldKey{} : ChooseFieldKey(encryptFields, jobKey, jobIv, serverKey, serverIv);
    const curl_read_callback read = readFunction != nullptr ? readFunction : &ReadFileStream;
    form = curl_mime_init(handle);
    int parts = 0;
    for (auto& field : fields) {
      if (field.isFile) {
        if (!stream && (field.size < 0 || (field.size == 0 && !field.sendWhenEmpty))) continue;
        AddFilePart(form, field, stream, read);
      } else if (AddTextPart(form, field, key)) {
        ++sentTextFields;
      } else {
        FreeForm();
        return kFieldEncryptionFailed;
      }
      ++parts;
    }
    if (parts > 0) {
      headerList = curl_slist_append(headerList, "Expect:");
      curl_easy_setopt(handle, CURLOPT_MIMEPOST, form);
    } else {
      FreeForm();
    }
    return CURLE_OK;
  }

  if (!fields.empty()) {
    formBody = UrlEncodedBody(fields, sentTextFields);
    headerList = curl_slist_append(headerList, "Expect:");
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, formBody.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(formBody.size()));
  }
  return CURLE_OK;
}

int CVeloCURL::PerformOnce() {
  if (!stopRequested) return curl_easy_perform(handle);
  if (stopRequested()) return CURLE_ABORTED_BY_CALLBACK;
  if (multi == nullptr) multi = curl_multi_init();
  if (multi == nullptr || curl_multi_add_handle(multi, handle) != CURLM_OK) return CURLE_FAILED_INIT;
  // libcurl's own progress callback runs only about once a second while a
  // server is silent; this loop looks at the stop between short waits.
  constexpr int kStopPollMs = 100;
  int result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued))
      if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
        result = message->data.result;
        done = true;
      }
    if (done) break;
    if (stopRequested()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, kStopPollMs, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, handle);
  return result;
}

int CVeloCURL::Perform() {
  t_refusedConnection.clear();
  if (headerList != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList);

  // libcurl would otherwise pick a proxy from the environment on its own,
  // past the no-proxy list and the useProxy switch.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  if (!useProxy) return PerformOnce();

  std::vector<std::wstring> proxies;
  if (proxyUrlProvider) {
    proxies = GetProxyUrlList(url);
  } else {
    CSystemProxy system(Utf8ToWide(userAgent));
    if (system.LoadIEProxyConfig() && system.settings.hasSettings)
      proxies = system.ResolveProxies(url, Utf8ToWide(scheme));
  }

  for (const auto& entry : proxies) {
    if (entry.empty()) continue;  // a scheme the settings name no proxy for
    std::string portText;
    const std::string proxyUrl = RebuildProxyUrl(entry, isHttps, portText);
    curl_easy_setopt(handle, CURLOPT_PROXY, proxyUrl.c_str());
    if (IsDecimal(portText)) curl_easy_setopt(handle, CURLOPT_PROXYPORT, std::stol(portText));
    curl_easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    if (PerformOnce() == CURLE_OK) return CURLE_OK;
  }
  // No proxy, or every proxy failed: go direct.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  return PerformOnce();
}

int CVeloCURL::SendRequest(bool encryptFields, const unsigned char* jobKey,
                           const unsigned char* jobIv, const unsigned char* serverKey,
                           const unsigned char* serverIv) {
  sentHeaderText.clear();
  sentTextFields = 0;
  SetFixedOptions();
  const int prepared = PrepareBody(false, encryptFields, jobKey, jobIv, serverKey, serverIv);
  if (prepared != CURLE_OK) return prepared;
  return Perform();
}

int CVeloCURL::SendStreamRequest() {
  sentHeaderText.clear();
  sentTextFields = 0;
  SetFixedOptions();
  PrepareBody(true, false, nullptr, nullptr, nullptr, nullptr);
  return Perform();
}
