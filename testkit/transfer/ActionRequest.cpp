/*
 * Holds the lookups on a parsed request, the building of an answer from ordered tags or a raw
 * body, and the registry that maps actions and routes to factories. The registry guards its tables
 * with a mutex and hands out copies of the factories, so callers use them after the lock is
 * released.
 */
#include "testkit/transfer/ActionRequest.h"

#include <strings.h>

#include <cctype>

namespace velo::testkit {

std::string RequestHead::Header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  return {};
}

std::string ActionRequest::Value(const std::string& name) const {
  // Searched from the back, so the last of several equal names wins: a=1, a=2 gives "2". Header
  // takes the first match instead.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    if (it->name == name) return it->value;
  return {};
}

bool ActionRequest::Has(const std::string& name) const {
  for (const auto& field : fields)
    if (field.name == name) return true;
  return false;
}

void Answer::Set(const std::string& tag, const std::string& value) {
  for (auto& [t, v] : tags)
    if (t == tag) {
      // Replacing in place keeps the tag's position, and so the order TaggedText writes.
      v = value;
      return;
    }
  tags.emplace_back(tag, value);
}

std::string Answer::Get(const std::string& tag) const {
  for (const auto& [t, v] : tags)
    if (t == tag) return v;
  return {};
}

std::string Answer::TaggedText() const {
  std::string text;
  for (const auto& [t, v] : tags) text += "<" + t + ">" + v + "</" + t + ">";
  return text;
}

Answer Answer::Code(int code) {
  Answer answer;
  answer.Set("file_code", std::to_string(code));
  return answer;
}

Answer Answer::Status(int status, const std::string& body) {
  Answer answer;
  answer.status = status;
  answer.rawBody = true;
  answer.body = body;
  return answer;
}

void ActionRegistry::Register(const std::string& action, ActionFactory factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  factories_[action] = std::move(factory);
}

ActionFactory ActionRegistry::Find(const std::string& action) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = factories_.find(action);
  // An unknown action gives an empty function, which the caller must test before calling.
  return it == factories_.end() ? ActionFactory() : it->second;
}

bool ActionRegistry::Knows(const std::string& action) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return factories_.count(action) > 0;
}

void ActionRegistry::RegisterRoute(RouteMatcher matcher, RouteFactory factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_.emplace_back(std::move(matcher), std::move(factory));
}

bool ActionRegistry::MatchRoute(const RequestHead& head, RouteMatch& match, RouteFactory& factory) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [matcher, f] : routes_) {
    // Reset for each matcher, so nothing a failed one wrote reaches the next. Routes are tried in
    // order of registration, with the lock held, so a matcher must not call back into the
    // registry.
    match = RouteMatch();
    if (matcher(head, match)) {
      factory = f;
      return true;
    }
  }
  return false;
}

std::string PercentDecode(const std::string& text, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (plusIsSpace && text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // Decoded characters are not scanned again: with plusIsSpace, "a+b%2Bc" becomes "a b+c". An
      // incomplete or non-hex escape such as "%zz" stays as it is.
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace velo::testkit
