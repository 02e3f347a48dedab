#pragma once
// Reading "server.conf", the local servers' settings in the data folder: one
// JSON object, read by the HTTP and WebSocket servers and by the firewall
// registration of the service start-up.
#include <rapidjson/document.h>
#include <string>

// Parses the file into `document`. False when the path is empty, the file
// cannot be opened, or it is not a JSON object; the caller keeps its
// defaults then.
bool ReadServerConf(const std::string& path, rapidjson::Document& document);
