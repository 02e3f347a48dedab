#pragma once
// The URL libcurl last asked for on a request object (after its own
// normalisation), which a redirect back to the same place names.
#include <string>

#include "request/VeloCURL.h"

inline std::wstring EffectiveUrl(CVeloCURL& client) { return client.GetEffectiveUrl(); }
