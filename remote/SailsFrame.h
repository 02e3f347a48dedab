#pragma once
// The dispatch link's texts, apart from any connection: how a server URL
// becomes host, port and scheme, which socket.io packet a received message
// is, how an acknowledgement array reads, the event frame the agent writes,
// and the masking of secrets before a message reaches a log. The session
// (remote/WebsocketSailsClientSession.h) applies them; keeping them free of
// I/O lets tests and the fuzz target reach every branch.
#include <string>
#include <vector>

#include <rapidjson/document.h>

// Where a dispatch-server URL leads. "https://" means TLS and port 443,
// "http://" port 80, and anything else is taken unchanged with port 80. A
// ":" splits host and port (the port cut before a following "/"); without
// one a path stays in the host text.
struct SailsUrl {
  std::string host;
  std::string port;
  bool tls = false;
};
SailsUrl ParseSailsUrl(const std::string& url);

// The socket.io upgrade target and the agent's User-Agent.
inline constexpr char kSailsRequestTarget[] = "/socket.io/?__sails_io_sdk_version=1.2.1&EIO=3&transport=websocket";
inline constexpr char kSailsUserAgent[] = "velodispatch";

// One event as the Sails virtual request the server routes: socket.io EVENT
// with acknowledgement id 0, name "get", to "/dispatch/register/socket".
std::string SailsEventFrame(const std::string& json);

// What a received message is, tested in this order.
enum class SailsFrameKind {
  kOpen,         // "0{...}": Engine.IO open packet, object parsed
  kAck,          // "430[...]": acknowledgement of packet 0, array parsed
  kEvent,        // "42[...]": event, array parsed
  kConnect,      // exactly "40"
  kIgnored,      // anything else, or JSON of another shape than named
};
struct SailsFrame {
  SailsFrameKind kind = SailsFrameKind::kIgnored;
  rapidjson::Document json;  // the parsed part for kOpen, kAck, kEvent
};
SailsFrame ParseSailsFrame(const std::string& text);

// The open packet's "pingInterval" when it is a positive integer (or text
// holding one); 0 otherwise, which keeps the last interval.
int OpenPacketPingInterval(const rapidjson::Value& open);

// One element of an acknowledgement array that counts: its status code
// divided by 100 is 2 and its body is an object. Elements that are not
// objects, other codes and bodies of another type are left out.
std::vector<const rapidjson::Value*> SuccessfulAckBodies(const rapidjson::Value& acknowledgements);

// A JSON text with the values (of any type) of the named members replaced by
// "***", at any depth; text that is no JSON is given as "(unparsed, N bytes)"
// so that nothing of it reaches the log.
std::string MaskJsonMembers(const std::string& json, const std::vector<std::string>& names);
