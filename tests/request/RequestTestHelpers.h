#pragma once
// Small pieces shared by the request tests: an in-memory stream for file
// parts and PUT bodies, and a request object wired to an answer.
#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/StringConvert.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"

namespace velo::test {

// Bytes a read callback hands out, counting how many were pulled.
struct MemoryStream {
  std::string data;
  size_t offset = 0;
};

inline size_t ReadMemoryStream(char* buffer, size_t size, size_t count, void* streamData) {
  auto* stream = static_cast<MemoryStream*>(streamData);
  const size_t n = std::min(size * count, stream->data.size() - stream->offset);
  std::memcpy(buffer, stream->data.data() + stream->offset, n);
  stream->offset += n;
  return n;
}

inline std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

// A reset request object for `url` whose answer arrives in `answer`.
inline void Prepare(CVeloCURL& curl, CResponseData& answer, const std::string& url,
                    bool binaryBody = false) {
  curl.Reset();
  curl.SetUrl(false, Utf8ToWide(url), L"");
  curl.SetHeaderData(&answer);
  curl.SetWriteCallback(&answer, binaryBody ? &WriteBodyToBuffer : &WriteBodyToText);
}

inline std::unique_ptr<CVeloCURL> NewRequest(bool multipart, bool useProxy = false) {
  return std::make_unique<CVeloCURL>("browser", 5, 30, useProxy, "", "", multipart);
}

}  // namespace velo::test
