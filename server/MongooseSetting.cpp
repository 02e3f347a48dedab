/*
 * Turns the JSON text of server.conf into setting fields, and those fields into the name/value
 * array a server is started with. Loading comes first, since BuildOptions uses whatever the fields
 * hold at that moment. The array receives pointers into numThreads and joinedPorts, so changing
 * either text, or calling BuildOptions again, can leave an array filled earlier pointing at stale
 * text.
 */
#include "server/MongooseSetting.h"

#include <rapidjson/document.h>

#include "common/JsonValue.h"
#include "common/SystemHelper.h"
#include "server/ServerConf.h"

namespace {

// Members are read from the document only when it is a JSON object; a
// member that is missing or gives no text keeps the field.
void TakeText(const rapidjson::Document& document, const char* key, std::string& field) {
  const std::string value = JsonValueToString(JsonMember(document, key), "");
  if (!value.empty()) field = value;
}

void LoadTexts(const rapidjson::Document& document, CMongooseSettingBase& setting) {
  TakeText(document, kOptionNumThreads, setting.numThreads);
  TakeText(document, kOptionListeningPorts, setting.listeningPorts);
  TakeText(document, kOptionSslPort, setting.sslPort);
}

void AppendEntry(std::string& joined, const std::string& entry) {
  if (!joined.empty()) joined += ", ";
  joined += entry;
}

// Writes the "listening_ports" and "enable_keep_alive" pairs from index i.
void PutPortOptions(const char** options, int i, const std::string& joined) {
  // With no port at all the keep-alive pair is left out as well, and the array ends after the
  // thread pair.
  if (joined.empty()) return;
  options[i] = kOptionListeningPorts;
  options[i + 1] = joined.c_str();
  options[i + 2] = kOptionEnableKeepAlive;
  options[i + 3] = "yes";
}

// Returns the index where the next pair goes, so the pairs stay contiguous: ports start at 2 after
// a thread pair, at 0 without one.
int PutThreadOption(const char** options, const std::string& numThreads) {
  if (numThreads.empty()) return 0;
  options[0] = kOptionNumThreads;
  options[1] = numThreads.c_str();
  return 2;
}

}  // namespace

void CMongooseSettingBase::LoadFromFile(const std::string& path) {
  rapidjson::Document document;
  if (!ReadServerConf(path, document)) return;
  try {
    LoadTexts(document, *this);
    // Unlike the texts, a number that is missing is set to the fallback given here, whatever the
    // field held before.
    websocketServerPort = JsonValueToInt(JsonMember(document, kOptionWebsocketServerPort), 31124);
  } catch (...) {
    // A conversion failure keeps what was read so far.
  }
}

void CMongooseSettingBase::BuildOptions(const char** options) {
  const int i = PutThreadOption(options, numThreads);
  joinedPorts.clear();
  if (!listeningPorts.empty()) joinedPorts = listeningPorts;
  if (!sslPort.empty()) AppendEntry(joinedPorts, sslPort + "s");
  PutPortOptions(options, i, joinedPorts);
}

// Runs after the base's initializers and replaces the plain port 38080; with a TLS port set, a TLS
// entry is listed even without a file.
CMongooseSetting::CMongooseSetting() {
  listeningPorts = "5033";
  sslPort = "5543";
}

void CMongooseSetting::LoadFromFile(const std::string& path) {
  rapidjson::Document document;
  if (!ReadServerConf(path, document)) return;
  try {
    LoadTexts(document, *this);
    trayPort = JsonValueToInt(JsonMember(document, kOptionVelotrayPort), 0);
    fallbackPorts = JsonValueToBool(JsonMember(document, kOptionFallbackPorts), true);
    lanAddress = JsonValueToString(JsonMember(document, kOptionLanAddress), "");
    upnpGatewayUrl = JsonValueToString(JsonMember(document, kOptionUpnpGatewayUrl), "");
    const auto& origins = JsonMember(document, kOptionAllowedOrigins);
    // An array replaces the whole list, so an empty one clears it; any other type leaves the list
    // alone. Elements that are empty or no strings are skipped.
    if (origins.IsArray()) {
      allowedOrigins.clear();
      for (const auto& origin : origins.GetArray())
        if (origin.IsString() && origin.GetStringLength() != 0)
          allowedOrigins.emplace_back(origin.GetString(), origin.GetStringLength());
    }
  } catch (...) {
    // A conversion failure keeps what was read so far.
  }
}

void CMongooseSetting::BuildOptions(const char** options) {
  const int i = PutThreadOption(options, numThreads);
  joinedPorts.clear();
  // The configured port goes in without an availability test, so a busy one makes the start fail
  // instead of silently dropping out.
  if (!listeningPorts.empty()) joinedPorts = listeningPorts;
  if (fallbackPorts) {
    // The configured port is already joined and must not appear twice. With the defaults and only
    // 5055 taken, the plain part becomes "5033, 5056, 5057, 36033".
    for (const std::string& candidate : plainPortCandidates)
      if (candidate != listeningPorts && IsPortAvailable(candidate)) AppendEntry(joinedPorts, candidate);
  }
  if (!sslPort.empty()) AppendEntry(joinedPorts, sslPort + "s");
  if (fallbackPorts) {
    for (const std::string& candidate : tlsPortCandidates)
      if (candidate != sslPort && IsPortAvailable(candidate)) AppendEntry(joinedPorts, candidate + "s");
  }
  PutPortOptions(options, i, joinedPorts);
}
