/*
 * Turns a JSON fault script into a list of rules and picks, request by request, the rule that is
 * to act. Set parses and checks the whole text before it replaces the active rules, and Match then
 * walks those rules in script order, updates their counters and hands back a copy of the first one
 * that fires. Describe reports the same counters. The rules, their counters and the random
 * generator are shared between calls, so each method touches them only under the mutex.
 */
#include "testkit/transfer/FaultScript.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace velo::testkit {

namespace {

// An absent key counts as success and leaves the output untouched, so the caller can tell "not
// given" from 0. Only a value of the wrong type fails, and it sets the error text.
bool ReadUint(const rapidjson::Value& rule, const char* key, std::optional<uint64_t>& out, std::string& error) {
  if (!rule.HasMember(key)) return true;
  if (!rule[key].IsUint64()) {
    error = std::string("\"") + key + "\" must be a non-negative integer";
    return false;
  }
  out = rule[key].GetUint64();
  return true;
}

// Follows the same contract as ReadUint, but negative numbers pass, and a number outside the range
// of int is refused.
bool ReadInt(const rapidjson::Value& rule, const char* key, std::optional<int>& out, std::string& error) {
  if (!rule.HasMember(key)) return true;
  if (!rule[key].IsInt()) {
    error = std::string("\"") + key + "\" must be an integer";
    return false;
  }
  out = rule[key].GetInt();
  return true;
}

// Copies by length, so a text with an embedded NUL arrives whole. An absent key leaves the output
// as it was, which makes it look the same as an empty text if the field started empty.
bool ReadText(const rapidjson::Value& rule, const char* key, std::string& out, std::string& error) {
  if (!rule.HasMember(key)) return true;
  if (!rule[key].IsString()) {
    error = std::string("\"") + key + "\" must be a string";
    return false;
  }
  out.assign(rule[key].GetString(), rule[key].GetStringLength());
  return true;
}

// Fills one rule from its JSON object and stops at the first problem, so the error names one fault
// at a time. On failure the rule may be half filled and must be thrown away, as Set does. Keys
// that are not read here are ignored without an error.
bool ParseRule(const rapidjson::Value& value, FaultRule& rule, std::string& error) {
  if (!value.IsObject()) {
    error = "a rule must be an object";
    return false;
  }
  if (!ReadText(value, "action", rule.action, error) || !ReadText(value, "fileName", rule.fileName, error) ||
      !ReadText(value, "body", rule.body, error) || !ReadText(value, "customMsg", rule.customMsg, error) ||
      !ReadText(value, "customDetail", rule.customDetail, error) ||
      !ReadText(value, "confirm", rule.confirm, error) || !ReadText(value, "cancel", rule.cancel, error) ||
      !ReadText(value, "redirect", rule.redirect, error))
    return false;
  // The action is the one required key. A rule meant for every request has to say so with "*",
  // which Match treats as a wildcard.
  if (rule.action.empty()) {
    error = "a rule needs an \"action\"";
    return false;
  }
  if (value.HasMember("nth")) {
    const auto& nth = value["nth"];
    // Accepts 3 as well as [1, 4]. Zero is refused because Match raises the count before it
    // compares, so the first request is number 1. An empty list passes and then acts as if "nth"
    // were not given.
    if (nth.IsUint64() && nth.GetUint64() > 0) {
      rule.nth.insert(nth.GetUint64());
    } else if (nth.IsArray()) {
      for (const auto& n : nth.GetArray()) {
        if (!n.IsUint64() || n.GetUint64() == 0) {
          error = "\"nth\" counts from 1";
          return false;
        }
        rule.nth.insert(n.GetUint64());
      }
    } else {
      error = "\"nth\" must be a number from 1 or a list of them";
      return false;
    }
  }
  if (value.HasMember("probability")) {
    if (!value["probability"].IsNumber() || value["probability"].GetDouble() < 0 ||
        value["probability"].GetDouble() > 1) {
      error = "\"probability\" must be a number from 0 to 1";
      return false;
    }
    rule.probability = value["probability"].GetDouble();
  }
  // These are read into optionals first because their fields on the rule get a default further
  // down when the key is absent.
  std::optional<uint64_t> delay, rate;
  std::optional<int> redirectStatus;
  if (!ReadUint(value, "times", rule.times, error) || !ReadInt(value, "status", rule.status, error) ||
      !ReadInt(value, "code", rule.code, error) || !ReadInt(value, "customErrorCode", rule.customErrorCode, error) ||
      !ReadInt(value, "redirectPort", rule.redirectPort, error) ||
      !ReadInt(value, "redirectStatus", redirectStatus, error) || !ReadUint(value, "delayMs", delay, error) ||
      !ReadUint(value, "rateBytesPerSecond", rate, error) ||
      !ReadUint(value, "closeAfterRequestBytes", rule.closeAfterRequestBytes, error) ||
      !ReadUint(value, "resetAfterRequestBytes", rule.resetAfterRequestBytes, error) ||
      !ReadUint(value, "closeAfterAnswerBytes", rule.closeAfterAnswerBytes, error) ||
      !ReadUint(value, "offset", rule.offset, error) || !ReadUint(value, "contentLength", rule.contentLength, error) ||
      !ReadUint(value, "cutBodyAfterBytes", rule.cutBodyAfterBytes, error) ||
      !ReadUint(value, "extraBodyBytes", rule.extraBodyBytes, error) ||
      !ReadUint(value, "fillerBodyBytes", rule.fillerBodyBytes, error))
    return false;
  if (value.HasMember("contentRange")) {
    std::string text;
    if (!ReadText(value, "contentRange", text, error)) return false;
    rule.contentRange = text;
  }
  // Each entry pairs a key with a pointer into the rule, so the loop writes straight to the rule's
  // own flags and an absent key leaves its flag alone.
  for (const auto& [key, flag] : {std::pair<const char*, bool*>{"ignoreRange", &rule.ignoreRange},
                                  {"endlessBody", &rule.endlessBody},
                                  {"emptyBody", &rule.emptyBody},
                                  {"closeBeforeBody", &rule.closeBeforeBody}}) {
    if (!value.HasMember(key)) continue;
    if (!value[key].IsBool()) {
      error = std::string("\"") + key + "\" must be true or false";
      return false;
    }
    *flag = value[key].GetBool();
  }
  if (value.HasMember("wrongIntegrity")) {
    if (!value["wrongIntegrity"].IsBool()) {
      error = "\"wrongIntegrity\" must be true or false";
      return false;
    }
    rule.wrongIntegrity = value["wrongIntegrity"].GetBool();
  }
  // Only three-digit values pass: 99 and 1000 are both refused.
  if (rule.status && (*rule.status < 100 || *rule.status > 999)) {
    error = "\"status\" must be an HTTP status";
    return false;
  }
  // Without their keys, the delay and the rate become 0 and the redirect status becomes 302.
  rule.delayMs = delay.value_or(0);
  rule.rateBytesPerSecond = rate.value_or(0);
  rule.redirectStatus = redirectStatus.value_or(302);
  if (value.HasMember("encryptKey")) {
    std::string key;
    if (!ReadText(value, "encryptKey", key, error)) return false;
    rule.encryptKey = key;
  }
  if (value.HasMember("noContentLength")) {
    if (!value["noContentLength"].IsBool()) {
      error = "\"noContentLength\" must be true or false";
      return false;
    }
    rule.noContentLength = value["noContentLength"].GetBool();
  }
  if (value.HasMember("stall")) {
    if (!value["stall"].IsBool()) {
      error = "\"stall\" must be true or false";
      return false;
    }
    rule.stall = value["stall"].GetBool();
  }
  if (value.HasMember("tags")) {
    if (!value["tags"].IsObject()) {
      error = "\"tags\" must be an object of texts";
      return false;
    }
    // Tags are appended in the order of the script, so a repeated name yields two entries.
    for (const auto& member : value["tags"].GetObject()) {
      if (!member.value.IsString()) {
        error = "\"tags\" must be an object of texts";
        return false;
      }
      rule.tags.emplace_back(member.name.GetString(), member.value.GetString());
    }
  }
  return true;
}

}  // namespace

// Replaces the active rules in one step, or returns false with an error and leaves them as they
// were. Parsing stops at the end of the first JSON value, so text after it is ignored.
bool FaultScript::Set(const std::string& json, std::string& error) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseStopWhenDoneFlag>(json.data(), json.size());
  if (document.HasParseError()) {
    error = std::string("not JSON: ") + rapidjson::GetParseError_En(document.GetParseError());
    return false;
  }
  if (!document.IsObject() || !document.HasMember("rules") || !document["rules"].IsArray()) {
    error = "a fault script is an object with a \"rules\" list";
    return false;
  }
  std::vector<FaultRule> rules;
  for (const auto& value : document["rules"].GetArray()) {
    FaultRule rule;
    if (!ParseRule(value, rule, error)) return false;
    rules.push_back(std::move(rule));
  }
  // A fixed default seed makes the "probability" draws repeatable: the same script and the same
  // sequence of requests give the same outcome.
  uint64_t seed = 1;
  if (document.HasMember("seed")) {
    if (!document["seed"].IsUint64()) {
      error = "\"seed\" must be a non-negative integer";
      return false;
    }
    seed = document["seed"].GetUint64();
  }
  // Parsing is finished by now, so the lock is held only for the swap and Match never sees a
  // partly built list. The old counters go away with the old rules.
  std::lock_guard<std::mutex> lock(mutex_);
  rules_ = std::move(rules);
  random_.seed(seed);
  return true;
}

// Leaves the random generator where it stands; only Set seeds it again.
void FaultScript::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}

// Returns the first rule in script order that fires, or nothing. For example, with rule A at "nth"
// 2 followed by an unconditional rule B, request 1 gets B and request 2 gets A, while B has then
// seen 2 and fired 1. The result is a copy, so it stays valid when Set or Clear replaces the list.
std::optional<FaultRule> FaultScript::Match(const std::string& action, const std::string& fileName,
                                            std::optional<uint64_t> offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<FaultRule> chosen;
  for (auto& rule : rules_) {
    if (rule.action != "*" && rule.action != action) continue;
    if (!rule.fileName.empty() && rule.fileName != fileName) continue;
    // A rule with an offset matches only a request that carries the same one; a request without an
    // offset never equals it, not even when the rule says 0.
    if (rule.offset && rule.offset != offset) continue;
    // Every matching rule counts the request, so each rule's "nth" means
    // the same thing whatever other rules say.
    const uint64_t n = ++rule.seen;
    // The loop goes on instead of breaking off, because the later rules still have to count this
    // request.
    if (chosen) continue;
    // "times" limits firings, not matches: with 2, the rule fires twice and from then on only
    // counts. With 0 it never fires.
    if (rule.times && rule.fired >= *rule.times) continue;
    bool fires = true;
    // "nth" takes precedence, so a "probability" beside it is not consulted. A rule with neither
    // fires on each match until "times" is used up.
    if (!rule.nth.empty()) {
      fires = rule.nth.count(n) > 0;
    } else if (rule.probability) {
      // The draw is at least 0 and below 1, so probability 0 never fires. A number is drawn only
      // when the rule gets this far, so a change to an earlier rule can shift the later outcomes
      // even with the same seed.
      fires = std::uniform_real_distribution<double>(0.0, 1.0)(random_) < *rule.probability;
    }
    if (!fires) continue;
    ++rule.fired;
    chosen = rule;
  }
  return chosen;
}

// Writes a JSON array in script order, which is how rules with the same action can be told apart.
// A rule whose "seen" grows while "fired" stays behind did match, but was held back by its
// conditions or by an earlier rule.
std::string FaultScript::Describe() const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  std::lock_guard<std::mutex> lock(mutex_);
  writer.StartArray();
  for (const auto& rule : rules_) {
    writer.StartObject();
    writer.Key("action");
    writer.String(rule.action.c_str());
    writer.Key("seen");
    writer.Uint64(rule.seen);
    writer.Key("fired");
    writer.Uint64(rule.fired);
    writer.EndObject();
  }
  writer.EndArray();
  return buffer.GetString();
}

}  // namespace velo::testkit
