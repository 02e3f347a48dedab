#include "request/ResponseData.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <new>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/locale/encoding.hpp>
#include <boost/locale/encoding_utf.hpp>

#include "common/CryptoHelper.h"
#include "common/StringConvert.h"

CResponseData::CResponseData(const std::string& charset, bool encrypted,
                             const unsigned char* aesKey, const unsigned char* aesIv)
    : charset(charset), encrypted(encrypted) {
  if (aesKey != nullptr) std::memcpy(this->aesKey, aesKey, sizeof this->aesKey);
  if (aesIv != nullptr) std::memcpy(this->aesIv, aesIv, sizeof this->aesIv);
}

CResponseData::CResponseData(const std::string& charset, bool encrypted, bool publicKeyEncrypted,
                             const CryptoPP::RSA::PrivateKey& privateKey)
    : charset(charset),
      encrypted(encrypted),
      publicKeyEncrypted(publicKeyEncrypted),
      privateKey(privateKey) {}

namespace {

std::wstring Lower(const std::wstring& text) {
  std::wstring out = text;
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

// A decimal Content-Length; false when missing or not a plain number.
bool ParseLength(const std::wstring& text, uint64_t& length) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<uint64_t>(c - L'0');
  }
  length = value;
  return true;
}

}  // namespace

std::wstring CResponseData::GetHeader(const std::wstring& name) const {
  const std::wstring wanted = Lower(name);
  for (const auto& [key, value] : headers)
    if (Lower(key) == wanted) return value;
  return {};
}

std::string CResponseData::DecryptedBody() const {
  if (!encrypted) return bodyText;
  try {
    if (publicKeyEncrypted) {
      bool failed = false;
      return RsaDecrypt(Base64Decode(bodyText), privateKey, false, failed);
    }
    AesKeyIv keyIv;
    std::memcpy(keyIv.key, aesKey, sizeof keyIv.key);
    std::memcpy(keyIv.iv, aesIv, sizeof keyIv.iv);
    return AesDecryptFromBase64(keyIv, CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING, bodyText);
  } catch (...) {
    // The raw body stays; callers then find none of their answer tags.
    return bodyText;
  }
}

std::wstring CResponseData::GetBody() const {
  const std::string text = DecryptedBody();
  try {
    return boost::locale::conv::to_utf<wchar_t>(text, charset, boost::locale::conv::skip);
  } catch (const std::exception&) {
    // A charset name the converter does not know: read the body as UTF-8.
    return Utf8ToWide(text);
  }
}

std::string CResponseData::GetBodyUtf8() const {
  // The plain body is read where it lies: no copy of it is made first.
  std::string decrypted;
  if (encrypted) decrypted = DecryptedBody();
  const std::string& text = encrypted ? decrypted : bodyText;
  try {
    // The converter GetBody uses, also for a UTF-8 body: invalid sequences
    // are left out at the same places.
    return boost::locale::conv::to_utf<char>(text, charset, boost::locale::conv::skip);
  } catch (const std::exception&) {
    // A charset name the converter does not know: read the body as UTF-8.
    try {
      return boost::locale::conv::utf_to_utf<char>(text.data(), text.data() + text.size(),
                                                   boost::locale::conv::skip);
    } catch (...) {
      return {};
    }
  }
}

void CResponseData::AppendBody(const char* data, size_t count) {
  const uint64_t needed = bodySize + count;
  if (!body || needed > bodyCapacity) {
    // Grow geometrically so a body arriving in many small pieces is copied
    // a bounded number of times.
    uint64_t capacity = std::max<uint64_t>(needed, bodyCapacity * 2);
    capacity = std::max<uint64_t>(capacity, 4096);
    // Doubling never passes the cap: a body that ends just under it must
    // not hold twice the cap while it grows.
    capacity = std::max<uint64_t>(needed, std::min<uint64_t>(capacity, maxBufferedBody));
    boost::shared_array<char> grown(new char[capacity]);
    if (bodySize > 0) std::memcpy(grown.get(), body.get(), bodySize);
    body = grown;
    bodyCapacity = capacity;
  }
  if (count > 0) std::memcpy(body.get() + bodySize, data, count);
  bodySize = needed;
}

void CResponseData::SetStatusText(const std::wstring& text) {
  try {
    statusCode = boost::lexical_cast<int>(text);
    statusSeen = true;
  } catch (const boost::bad_lexical_cast&) {
  }
}

size_t ParseHeaderLine(char* data, size_t size, size_t count, void* answerData) {
  auto* answer = static_cast<CResponseData*>(answerData);
  const size_t bytes = size * count;
  try {
    const std::wstring line = Utf8ToWide(std::string(data, bytes));
    answer->headerText += line;

    std::wstring bare = line;
    if (bare.size() >= 2 && bare.compare(bare.size() - 2, 2, L"\r\n") == 0)
      bare.erase(bare.size() - 2);
    else if (!bare.empty() && bare.back() == L'\n')
      bare.pop_back();

    if (bare.compare(0, 5, L"HTTP/") == 0) {
      // A status line begins a response. Interim answers (1xx) and a
      // proxy's reply to CONNECT come first; the last one read is the
      // final answer, and only its header lines are kept.
      std::vector<std::wstring> pieces;
      size_t start = 0;
      while (start < bare.size()) {
        auto blank = bare.find(L' ', start);
        if (blank == std::wstring::npos) blank = bare.size();
        if (blank > start) pieces.push_back(bare.substr(start, blank - start));
        start = blank + 1;
      }
      if (pieces.size() >= 2) {
        const int before = answer->statusCode;
        const bool seenBefore = answer->statusSeen;
        answer->statusSeen = false;
        answer->SetStatusText(pieces[1]);
        if (answer->statusSeen) {
          answer->headers.clear();
          answer->bodyLayoutKnown = false;
        } else {
          answer->statusCode = before;
          answer->statusSeen = seenBefore;
        }
      }
      return bytes;
    }

    const auto colon = bare.find(L':');
    std::wstring name = colon == std::wstring::npos ? line : bare.substr(0, colon);
    std::wstring value;
    if (colon == std::wstring::npos) {
      value = bare;
    } else {
      auto valueStart = colon + 1;
      while (valueStart < bare.size() && (bare[valueStart] == L' ' || bare[valueStart] == L'\t'))
        ++valueStart;
      value = bare.substr(valueStart);
    }
    answer->headers[name] = value;
  } catch (...) {
    // Out of memory: the line is lost, the transfer goes on.
  }
  return bytes;
}

size_t CResponseData::KeepErrorBody(const char* data, size_t count) {
  errorBodyRead += count;
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(kErrorBodyKept, maxBufferedBody));
  if (bodyText.size() < keep) bodyText.append(data, std::min(count, keep - bodyText.size()));
  if (errorBodyRead > kErrorBodyDrain) {
    errorBodyCut = true;
    return 0;
  }
  return count;
}

size_t WriteBodyToText(char* data, size_t size, size_t count, void* answerData) {
  auto* answer = static_cast<CResponseData*>(answerData);
  const size_t bytes = size * count;
  if (answer->statusSeen && !answer->IsStatusOk()) {
    try {
      return answer->KeepErrorBody(data, bytes);
    } catch (...) {
      return 0;
    }
  }
  // A text answer is held whole, so it has the same cap as a buffered one.
  if (answer->bodyText.size() + bytes > answer->maxBufferedBody) {
    answer->bodyCapReached = true;
    return 0;
  }
  try {
    // An announced length within the cap is taken at once: a large answer
    // is not held twice while its text grows.
    if (!answer->bodyLayoutKnown) {
      uint64_t announced = 0;
      if (answer->GetHeader(L"Transfer-Encoding") != L"chunked" &&
          ParseLength(answer->GetHeader(L"Content-Length"), announced) && announced <= answer->maxBufferedBody)
        answer->bodyText.reserve(static_cast<size_t>(announced));
      answer->bodyLayoutKnown = true;
    }
    answer->bodyText.append(data, bytes);
  } catch (...) {
    return 0;
  }
  return bytes;
}

size_t WriteBodyToBuffer(char* data, size_t size, size_t count, void* answerData) {
  auto* answer = static_cast<CResponseData*>(answerData);
  const size_t bytes = size * count;
  try {
    // The headers are complete before the first piece of the body, so the
    // body's layout is read from them once per answer, not once per piece.
    if (!answer->bodyLayoutKnown) {
      uint64_t announced = 0;
      const bool chunked = answer->GetHeader(L"Transfer-Encoding") == L"chunked";
      answer->bodyFixedLength = !chunked &&
                                ParseLength(answer->GetHeader(L"Content-Length"), announced) &&
                                announced <= answer->maxBufferedBody;
      answer->bodyAnnounced = announced;
      answer->bodyLayoutKnown = true;
    }
    if (answer->bodyFixedLength) {
      // The announced length is allocated once; bytes beyond it are dropped.
      const uint64_t announced = answer->bodyAnnounced;
      if (!answer->body) {
        answer->body.reset(new char[announced > 0 ? announced : 1]);
        answer->bodyCapacity = announced;
      }
      if (answer->bodySize + bytes <= answer->bodyCapacity) {
        std::memcpy(answer->body.get() + answer->bodySize, data, bytes);
        answer->bodySize += bytes;
      }
      return bytes;
    }
    // Chunked, unannounced or announced past the cap: grow with the data.
    if (answer->bodySize + bytes > answer->maxBufferedBody) {
      answer->bodyCapReached = true;
      return 0;
    }
    answer->AppendBody(data, bytes);
  } catch (...) {
    return 0;  // out of memory: abort the transfer rather than lose bytes
  }
  return bytes;
}
