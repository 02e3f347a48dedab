#pragma once
// The URL libcurl last asked for on a request object (after its own
// normalisation), which a redirect back to the same place names.
#include <curl/curl.h>

#include <string>

#include "common/StringConvert.h"
#include "request/VeloCURL.h"

inline std::wstring EffectiveUrl(CVeloCURL& client) {
  char* effective = nullptr;
  if (curl_easy_getinfo(client.handle, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || effective == nullptr)
    return {};
  return Utf8ToWide(effective);
}
