/*
 * Plays a home router's port-mapping side over HTTP. Each connection runs Serve, which answers the
 * description request itself and hands SOAP posts to Control. Control parses the body, lets Act
 * work on the mapping table, has Record keep the call with its outcome, and builds the XML answer.
 * Tests steer it through FailAction and watch it through Calls, WaitForCalls and Mappings from
 * other threads, so that state is shared under mutex_. Start has to come first, as it fixes the
 * port that the URLs carry.
 */
#include "testkit/igd/FakeIgd.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace velo::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace pt = boost::property_tree;
using tcp = asio::ip::tcp;

namespace {

// Used both in the description and as the namespace of every success answer, so clients see one
// service version throughout. The two paths below are likewise what Serve compares request targets
// with.
constexpr char kServiceType[] = "urn:schemas-upnp-org:service:WANIPConnection:2";
constexpr char kControlPath[] = "/ctl/IPConn";
constexpr char kDescriptionPath[] = "/rootDesc.xml";

constexpr int kInvalidAction = 401;
constexpr int kInvalidArgs = 402;
constexpr int kNoSuchEntry = 714;

// Act and Control set only the three named codes themselves; the numeric ones get here only
// through FailAction. A code not listed still makes a valid fault, with the text "Error".
std::string ErrorDescription(int code) {
  switch (code) {
    case kInvalidAction: return "Invalid Action";
    case kInvalidArgs: return "Invalid Args";
    case 501: return "Action Failed";
    case 606: return "Action not authorized";
    case kNoSuchEntry: return "NoSuchEntryInArray";
    case 718: return "ConflictInMappingEntry";
    case 728: return "NoPortMapsAvailable";
    default: return "Error";
  }
}

// Goes over the source once and appends to a separate string, so the ampersands it writes are not
// escaped again. Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
std::string EscapeXml(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The element name without its namespace prefix.
std::string LocalName(const std::string& name) {
  // "s:Body" gives "Body"; a name without a colon comes back whole.
  const size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// The first child element whose local name is `name`; null when none.
const pt::ptree* Child(const pt::ptree& tree, const std::string& name) {
  // Looks at direct children only and ignores which namespace a prefix stands for. The pointer
  // leads into the caller's tree and is good only while that tree lives unchanged.
  for (const auto& [key, child] : tree)
    if (LocalName(key) == name) return &child;
  return nullptr;
}

// Declares the prefix "s" that the fault body and the closing text rely on; the three have to
// change together.
constexpr char kEnvelopeOpen[] =
    "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
constexpr char kEnvelopeClose[] = "</s:Body></s:Envelope>\r\n";

// Nothing is escaped here because the inserted parts are a number and fixed texts without markup
// characters.
std::string FaultBody(int code) {
  return std::string(kEnvelopeOpen) +
         "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         std::to_string(code) + "</errorCode><errorDescription>" + ErrorDescription(code) +
         "</errorDescription></UPnPError></detail></s:Fault>" + kEnvelopeClose;
}

// Signs, blanks and the empty string all fail, so an absent argument is refused like a malformed
// one.
bool IsDigits(const std::string& text, size_t most) {
  if (text.empty() || text.size() > most) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The five-digit cap comes before std::stoi, so the largest value converted is 99999 and the
// conversion cannot throw. "70000" passes the digit test and fails the range test.
bool IsPort(const std::string& text, bool zeroAllowed) {
  if (!IsDigits(text, 5)) return false;
  const int port = std::stoi(text);
  return port <= 65535 && (zeroAllowed || port > 0);
}

// The writer escapes control characters, so a line break inside an argument cannot split the entry
// over two log lines.
std::string CallLine(const IgdCall& call) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("action");
  writer.String(call.action.c_str(), static_cast<rapidjson::SizeType>(call.action.size()));
  writer.Key("arguments");
  writer.StartObject();
  for (const auto& [name, value] : call.arguments) {
    writer.Key(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  }
  writer.EndObject();
  writer.Key("error");
  writer.Int(call.error);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace

// When a name was sent twice, the first value wins. Callers cannot tell an absent argument from an
// empty one.
std::string IgdCall::Argument(const std::string& name) const {
  for (const auto& [key, value] : arguments)
    if (key == name) return value;
  return {};
}

// The handler captures this, so the object must stay where it was built; the deleted copy
// operations see to that.
FakeIgd::FakeIgd(FakeIgdOptions options)
    : options_(std::move(options)), listener_([this](ThreadedListener::Socket& socket) { Serve(socket); }) {}

// Harmless after an explicit Stop, which makes this second one return at once.
FakeIgd::~FakeIgd() { Stop(); }

void FakeIgd::Start() {
  // A client that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
  boost::system::error_code ec;
  // Takes a numeric IPv4 address only; a host name such as "localhost" ends in the exception
  // below.
  const auto address = asio::ip::make_address_v4(options_.bindAddress, ec);
  if (ec) throw std::runtime_error("the fake IGD binds an IPv4 address: " + options_.bindAddress);
  const tcp::endpoint endpoint(address, options_.port);
  try {
    // Keeps the port Listen returns rather than the asked one, which may be 0. Both the
    // description and its URL are built from port_.
    port_ = listener_.Listen(endpoint);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(std::string("the fake IGD cannot listen: ") + e.what());
  }
  // Comes after port_ is set, because connection threads read port_ without a lock.
  listener_.StartAccepting();
}

void FakeIgd::Stop() {
  {
    // The lock covers only the flag and must be released before listener_.Stop(). That call joins
    // the connection threads, and one of them may still need mutex_ in Act or Record; holding it
    // here would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  listener_.Stop();
}

// Of use only after Start; before that the URL carries port 0.
std::string FakeIgd::DescriptionUrl() const {
  return "http://" + options_.bindAddress + ":" + std::to_string(port_) + kDescriptionPath;
}

void FakeIgd::FailAction(const std::string& action, int errorCode) {
  // Act looks here before anything else, so even an action it does not know can be given an error.
  // A second call for the same action replaces the code.
  std::lock_guard<std::mutex> lock(mutex_);
  if (errorCode == 0) failures_.erase(action);
  else failures_[action] = errorCode;
}

std::vector<IgdCall> FakeIgd::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<IgdCall> FakeIgd::Calls(const std::string& action) const {
  std::vector<IgdCall> out;
  // Calls() takes the lock and returns a copy, so the filtering runs unlocked and may move entries
  // out without touching calls_.
  for (IgdCall& call : Calls())
    if (call.action == action) out.push_back(std::move(call));
  return out;
}

bool FakeIgd::WaitForCalls(const std::string& action, size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the whole history, including calls made before the wait and calls answered with an
  // error. To wait for one more after seeing 2, ask for 3. The mutex is free while waiting, so
  // Record can add calls.
  return changed_.wait_for(lock, bound, [&] {
    size_t seen = 0;
    for (const IgdCall& call : calls_) seen += call.action == action ? 1 : 0;
    return seen >= count;
  });
}

std::map<std::string, IgdMapping> FakeIgd::Mappings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mappings_;
}

std::string FakeIgd::Description() const {
  const std::string base = "http://" + options_.bindAddress + ":" + std::to_string(port_);
  return "<?xml version=\"1.0\"?>\r\n"
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
         "<specVersion><major>1</major><minor>0</minor></specVersion>"
         "<device>"
         "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType>"
         "<friendlyName>testkit gateway</friendlyName><manufacturer>testkit</manufacturer>"
         "<modelName>fake IGD</modelName><UDN>uuid:0f1e2d3c-0000-4000-8000-000000000001</UDN>"
         "<deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:2</deviceType>"
         "<friendlyName>WAN device</friendlyName><manufacturer>testkit</manufacturer>"
         "<modelName>fake IGD</modelName><UDN>uuid:0f1e2d3c-0000-4000-8000-000000000002</UDN>"
         "<deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:2</deviceType>"
         "<friendlyName>WAN connection</friendlyName><manufacturer>testkit</manufacturer>"
         "<modelName>fake IGD</modelName><UDN>uuid:0f1e2d3c-0000-4000-8000-000000000003</UDN>"
         "<serviceList><service>"
         "<serviceType>" + std::string(kServiceType) + "</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
         "<SCPDURL>/WANIPCn.xml</SCPDURL>"
         "<controlURL>" + kControlPath + "</controlURL>"
         "<eventSubURL>/evt/IPConn</eventSubURL>"
         "</service></serviceList>"
         "</device></deviceList>"
         "</device></deviceList>"
         "<presentationURL>" + base + "/</presentationURL>"
         "</device></root>\r\n";
}

void FakeIgd::Record(const IgdCall& call) {
  {
    // The file is written under the same lock as calls_, so its lines stand in the same order.
    // Opening it for each call means the line is written out and the file closed before any waiter
    // wakes.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    if (!options_.logPath.empty()) {
      std::ofstream out(options_.logPath, std::ios::app | std::ios::binary);
      out << CallLine(call);
    }
  }
  changed_.notify_all();
}

std::vector<std::pair<std::string, std::string>> FakeIgd::Act(IgdCall& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A forced error comes before argument checks and leaves the mappings untouched.
  if (const auto failure = failures_.find(call.action); failure != failures_.end()) {
    call.error = failure->second;
    return {};
  }
  const std::string protocol = call.Argument("NewProtocol");
  const bool protocolRead = protocol == "TCP" || protocol == "UDP";
  // Serves lookup and deletion; AddAnyPortMapping builds its key from the granted port, which can
  // differ from the asked one.
  const std::string key = call.Argument("NewExternalPort") + "/" + protocol;
  if (call.action == "GetExternalIPAddress") return {{"NewExternalIPAddress", options_.externalIp}};
  if (call.action == "AddAnyPortMapping") {
    const std::string asked = call.Argument("NewExternalPort");
    const std::string client = call.Argument("NewInternalClient");
    const std::string lease = call.Argument("NewLeaseDuration");
    // External port 0 is accepted as "no preference", while internal port 0 is refused. Ten digits
    // leave room for any 32-bit lease; the value is kept as text and no mapping expires by it.
    if (!protocolRead || !IsPort(asked, true) || !IsPort(call.Argument("NewInternalPort"), false) ||
        client.empty() || !IsDigits(lease, 10)) {
      call.error = kInvalidArgs;
      return {};
    }
    // The configured port beats the asked one, and 1024 is the starting point when neither names a
    // port. The check above makes std::stoi safe to call.
    int granted = options_.grantedPort != 0 ? options_.grantedPort : std::stoi(asked);
    if (granted == 0) granted = 1024;
    // A port another client holds is not taken from it: the next free one.
    for (int tries = 0; tries < 65535; ++tries, granted = granted % 65535 + 1) {
      // A port the same client holds also ends the search, so repeating a request renews the
      // mapping in place. If another client holds 5000/TCP, 5001 is tried next; after 65535 the
      // step gives 65535 % 65535 + 1 = 1. UDP and TCP keys are separate.
      const auto held = mappings_.find(std::to_string(granted) + "/" + protocol);
      if (held == mappings_.end() || held->second.internalClient == client) break;
    }
    mappings_[std::to_string(granted) + "/" + protocol] =
        IgdMapping{call.Argument("NewInternalPort"), client, call.Argument("NewEnabled"),
                   call.Argument("NewPortMappingDescription"), lease};
    return {{"NewReservedPort", std::to_string(granted)}};
  }
  if (call.action == "GetSpecificPortMappingEntry" || call.action == "DeletePortMapping") {
    // Port 0 is refused here, since these actions need one definite mapping.
    if (!protocolRead || !IsPort(call.Argument("NewExternalPort"), false)) {
      call.error = kInvalidArgs;
      return {};
    }
    const auto found = mappings_.find(key);
    if (found == mappings_.end()) {
      call.error = kNoSuchEntry;
      return {};
    }
    if (call.action == "DeletePortMapping") {
      mappings_.erase(found);
      return {};
    }
    // The reference holds because the lock is kept until the values have been copied into the
    // answer.
    const IgdMapping& m = found->second;
    return {{"NewInternalPort", m.internalPort},
            {"NewInternalClient", m.internalClient},
            {"NewEnabled", m.enabled},
            {"NewPortMappingDescription", m.description},
            {"NewLeaseDuration", m.leaseDuration}};
  }
  call.error = kInvalidAction;
  return {};
}

// Every request ends up in Record, even one whose body does not parse, so tests can see malformed
// calls too.
std::pair<int, std::string> FakeIgd::Control(const std::string& soapAction, const std::string& body) {
  IgdCall call;
  const pt::ptree* action = nullptr;
  std::string actionName;
  // Lives outside the try block because action points into it and is still used after parsing.
  pt::ptree document;
  try {
    std::istringstream in(body);
    pt::read_xml(in, document);
    const pt::ptree* envelope = Child(document, "Envelope");
    const pt::ptree* soapBody = envelope != nullptr ? Child(*envelope, "Body") : nullptr;
    if (soapBody != nullptr) {
      for (const auto& [key, child] : *soapBody) {
        // The property tree stores attributes and comments as children under these keys; without
        // the skip, an attribute on Body would be taken for the action.
        if (key == "<xmlattr>" || key == "<xmlcomment>") continue;
        actionName = key;
        action = &child;
        break;
      }
    }
  } catch (const pt::xml_parser_error&) {
    action = nullptr;
  }
  // The action the body names; the SOAPAction header's when it names none.
  if (action != nullptr) {
    call.action = LocalName(actionName);
    for (const auto& [key, child] : *action)
      if (key != "<xmlattr>" && key != "<xmlcomment>") call.arguments.emplace_back(key, child.data());
  } else {
    // A header ending in "#DeletePortMapping" plus a closing quote gives DeletePortMapping. The
    // name only labels the recorded call, as Act is not run without a body action.
    const size_t hash = soapAction.find('#');
    call.action = hash == std::string::npos ? std::string() : soapAction.substr(hash + 1);
    while (!call.action.empty() && call.action.back() == '"') call.action.pop_back();
  }
  const auto answer = action == nullptr ? std::vector<std::pair<std::string, std::string>>{} : Act(call);
  if (action == nullptr) call.error = kInvalidArgs;
  // Comes after Act so that the entry holds the final error, and so that a test woken by
  // WaitForCalls already finds the call's change in Mappings(). The two lock separately, so calls
  // on parallel connections may be recorded in another order than they ran.
  Record(call);
  if (call.error != 0) return {500, FaultBody(call.error)};
  // Only actions Act knows get this far, so the name fits into a tag unescaped; the values do not
  // have that guarantee.
  std::string out = std::string(kEnvelopeOpen) + "<u:" + call.action + "Response xmlns:u=\"" + kServiceType + "\">";
  for (const auto& [name, value] : answer) out += "<" + name + ">" + EscapeXml(value) + "</" + name + ">";
  return {200, out + "</u:" + call.action + "Response>" + kEnvelopeClose};
}

void FakeIgd::Serve(ThreadedListener::Socket& socket) {
  // Outlives the single request because a read may already take in bytes of the next one on the
  // same connection. The parser handles one message and is made anew each round.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(256 * 1024);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    // Covers the client closing, a broken request and one over the limits; the connection then
    // ends without an answer.
    if (ec) break;
    const auto& request = parser.get();
    const std::string target(request.target());
    http::response<http::string_body> response;
    response.version(11);
    // Set after the version, since how keep-alive is expressed in the headers depends on it.
    response.keep_alive(request.keep_alive());
    response.set(http::field::server, "Linux/testkit UPnP/1.1 fakeigd/1.0");
    if (request.method() == http::verb::get && target == kDescriptionPath) {
      response.result(http::status::ok);
      response.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
      response.body() = Description();
    } else if (request.method() == http::verb::post && target == kControlPath) {
      const auto [status, body] = Control(std::string(request[http::field::soapaction]), request.body());
      response.result(static_cast<unsigned>(status));
      response.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
      response.body() = body;
    } else {
      response.result(http::status::not_found);
    }
    // Derives the Content-Length from the body, so it has to follow the last change to it.
    response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !response.keep_alive()) break;
  }
  listener_.Close(socket);
}

}  // namespace velo::testkit
