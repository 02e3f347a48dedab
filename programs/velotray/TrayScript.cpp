/*
 * Reads the JSON answer script into a TrayScript and picks the answer a request gets.
 * LoadTrayScript parses the whole file, copies the top-level settings, then passes answer objects
 * to ReadAnswer, which writes over an Answer holding its defaults. The result is filled as reading
 * goes on, so after a false return it may hold part of the file. The lookup changes nothing: the
 * caller counts the requests of an action and passes the number in.
 */
#include "programs/velotray/TrayScript.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace velotray {

namespace {

// Sets only the members the JSON names; the others keep what *answer held before. After false,
// *answer may be half filled.
bool ReadAnswer(const rapidjson::Value& value, Answer* answer, std::string* error) {
  if (!value.IsObject()) {
    *error = "an answer must be a JSON object";
    return false;
  }
  if (value.HasMember("payload")) {
    if (!value["payload"].IsString()) {
      *error = "\"payload\" must be a text";
      return false;
    }
    answer->payloads = {value["payload"].GetString()};
  }
  if (value.HasMember("payloads")) {
    if (!value["payloads"].IsArray()) {
      *error = "\"payloads\" must be an array of texts";
      return false;
    }
    // The list replaces the default "true" and also a "payload" read just above, so "payloads"
    // wins when both are given. An empty array leaves no payload at all.
    answer->payloads.clear();
    for (const auto& one : value["payloads"].GetArray()) {
      if (!one.IsString()) {
        *error = "\"payloads\" must be an array of texts";
        return false;
      }
      // The length goes along so that a text with a NUL inside stays whole.
      answer->payloads.emplace_back(one.GetString(), one.GetStringLength());
    }
  }
  // From here to "drop", a member of the wrong type is ignored instead of refusing the script:
  // "delayMs": "50" leaves the delay at 0.
  if (value.HasMember("file") && value["file"].IsString()) answer->file = value["file"].GetString();
  if (value.HasMember("binary") && value["binary"].IsBool()) answer->binary = value["binary"].GetBool();
  if (value.HasMember("delayMs") && value["delayMs"].IsInt()) answer->delayMs = value["delayMs"].GetInt();
  if (value.HasMember("silent") && value["silent"].IsBool()) answer->silent = value["silent"].GetBool();
  if (value.HasMember("close") && value["close"].IsBool()) answer->close = value["close"].GetBool();
  if (value.HasMember("drop") && value["drop"].IsBool()) answer->drop = value["drop"].GetBool();
  if (value.HasMember("post")) {
    const auto& post = value["post"];
    if (!post.IsObject() || !post.HasMember("path") || !post["path"].IsString()) {
      *error = "\"post\" needs a \"path\" text";
      return false;
    }
    answer->post.path = post["path"].GetString();
    if (post.HasMember("form") && post["form"].IsObject()) {
      for (const auto& field : post["form"].GetObject()) {
        if (!field.value.IsString()) {
          *error = "form values must be texts";
          return false;
        }
        answer->post.form.emplace_back(field.name.GetString(), field.value.GetString());
      }
    }
  }
  return true;
}

// An absent member counts as success and leaves *out at its default; only a present value that is
// not a boolean gives false.
bool ReadBool(const rapidjson::Document& document, const char* name, bool* out) {
  if (!document.HasMember(name)) return true;
  if (!document[name].IsBool()) return false;
  *out = document[name].GetBool();
  return true;
}

}  // namespace

const Answer& TrayScript::For(const std::string& action, size_t index) const {
  const auto found = actions.find(action);
  // The check for an empty list also keeps size() - 1 below from wrapping around.
  if (found == actions.end() || found->second.empty()) return fallback;
  // With two answers, index 0 gives the first, 1 the second, and 5 is held to min(5, 1) = 1, the
  // second again.
  return found->second[std::min(index, found->second.size() - 1)];
}

bool LoadTrayScript(const std::string& path, TrayScript* script, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read the script " + path;
    return false;
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  if (document.HasParseError() || !document.IsObject()) {
    *error = "the script " + path + " is not a JSON object";
    if (document.HasParseError())
      *error += std::string(": ") + rapidjson::GetParseError_En(document.GetParseError());
    return false;
  }
  if (document.HasMember("log") && document["log"].IsString()) script->log = document["log"].GetString();
  if (document.HasMember("stateFolder") && document["stateFolder"].IsString())
    script->stateFolder = document["stateFolder"].GetString();
  if (document.HasMember("secretFolder") && document["secretFolder"].IsString())
    script->secretFolder = document["secretFolder"].GetString();
  if (document.HasMember("reportPort") && document["reportPort"].IsString())
    script->reportPort = document["reportPort"].GetString();
  if (document.HasMember("portFileText") && document["portFileText"].IsString()) {
    // The flag tells an empty text, which is to be written as such, from no text given.
    script->hasPortFileText = true;
    script->portFileText = document["portFileText"].GetString();
  }
  if (!ReadBool(document, "report", &script->report) ||
      !ReadBool(document, "portFile", &script->portFile) ||
      !ReadBool(document, "ignoreSigterm", &script->ignoreSigterm)) {
    *error = "\"report\", \"portFile\" and \"ignoreSigterm\" must be true or false";
    return false;
  }
  if (document.HasMember("default") && !ReadAnswer(document["default"], &script->fallback, error))
    return false;
  if (document.HasMember("actions")) {
    if (!document["actions"].IsObject()) {
      *error = "\"actions\" must be an object";
      return false;
    }
    for (const auto& entry : document["actions"].GetObject()) {
      std::vector<Answer> answers;
      const auto read = [&](const rapidjson::Value& value) {
        Answer answer;
        if (!ReadAnswer(value, &answer, error)) {
          *error = std::string(entry.name.GetString()) + ": " + *error;
          return false;
        }
        answers.push_back(std::move(answer));
        return true;
      };
      if (entry.value.IsArray()) {
        for (const auto& one : entry.value.GetArray())
          if (!read(one)) return false;
      } else if (!read(entry.value)) {
        return false;
      }
      // A single answer is stored as a list of one, so it repeats for each request. An action
      // named twice keeps its later entry.
      script->actions[entry.name.GetString()] = std::move(answers);
    }
  }
  return true;
}

}  // namespace velotray
