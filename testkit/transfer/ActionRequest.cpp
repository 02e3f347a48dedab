#include "testkit/transfer/ActionRequest.h"

#include <strings.h>

namespace velo::testkit {

std::string RequestHead::Header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  return {};
}

std::string ActionRequest::Value(const std::string& name) const {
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
  return it == factories_.end() ? ActionFactory() : it->second;
}

bool ActionRegistry::Knows(const std::string& action) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return factories_.count(action) > 0;
}

}  // namespace velo::testkit
