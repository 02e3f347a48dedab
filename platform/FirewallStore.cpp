/*
 * Keeps the firewall settings in one JSON file: Load turns the file into a FirewallState, and
 * Update runs a caller's edit on a freshly loaded state and writes the whole state back. Serialize
 * and Parse are the two directions of the format and must agree on member names. The methods of
 * FirewallState change memory alone, so an edit lasts when it is made inside Update and reported
 * through its flag. Load takes no lock, so a state obtained from it directly may be out of date by
 * the time it is used.
 */
#include "platform/FirewallStore.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "platform/BoundedJsonParse.h"
#include "platform/DurableFile.h"
#include "platform/NoFollowFile.h"
#include "platform/ProblemReport.h"
#include "platform/TextUtf8.h"
#include "platform/VeloRoot.h"

namespace velo::platform {

namespace fs = std::filesystem;

namespace {

// Only builds the path: Update creates the folder before using it, while Load treats its absence
// as an empty store.
fs::path StoreFolder() { return VeloRoot() / "firewall"; }

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// The length goes along with the bytes, so a NUL within the UTF-8 text does not cut it short;
// ReadText takes the length back the same way.
void WriteText(Writer& writer, const char* key, const std::wstring& value) {
  writer.Key(key);
  const std::string utf8 = Utf8FromWide(value);
  writer.String(utf8.c_str(), static_cast<rapidjson::SizeType>(utf8.size()));
}

void WriteNumber(Writer& writer, const char* key, long value) {
  writer.Key(key);
  writer.Int64(value);
}

void WriteFlag(Writer& writer, const char* key, bool value) {
  writer.Key(key);
  writer.Bool(value);
}

// The file is rebuilt from the state alone, so a member that Parse does not read is lost at the
// next changing Update. A new field therefore needs a line here and one in Parse under the same
// key.
std::string Serialize(const FirewallState& state) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  WriteFlag(writer, "firewallEnabled", state.firewallEnabled);
  WriteNumber(writer, "currentProfileTypes", state.currentProfileTypes);
  writer.Key("authorizedApplications");
  writer.StartArray();
  for (const auto& app : state.authorizedApplications) {
    writer.StartObject();
    WriteText(writer, "name", app.name);
    WriteText(writer, "processImageFileName", app.processImageFileName);
    WriteFlag(writer, "enabled", app.enabled);
    WriteText(writer, "remoteAddresses", app.remoteAddresses);
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("rules");
  writer.StartArray();
  for (const auto& rule : state.rules) {
    writer.StartObject();
    WriteText(writer, "name", rule.name);
    WriteText(writer, "description", rule.description);
    WriteText(writer, "applicationName", rule.applicationName);
    WriteNumber(writer, "direction", rule.direction);
    WriteNumber(writer, "profiles", rule.profiles);
    WriteNumber(writer, "action", rule.action);
    WriteFlag(writer, "enabled", rule.enabled);
    WriteNumber(writer, "protocol", rule.protocol);
    WriteText(writer, "localPorts", rule.localPorts);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// Members missing from a stored entry keep their defaults; a member of the
// wrong type makes the whole file unreadable, since a half-understood
// firewall store must not be rewritten.
bool ReadText(const rapidjson::Value& object, const char* key, std::wstring& out) {
  const auto it = object.FindMember(key);
  if (it == object.MemberEnd()) return true;
  if (!it->value.IsString()) return false;
  out = WideFromUtf8(std::string(it->value.GetString(), it->value.GetStringLength()));
  return true;
}

// Accepts whole numbers: 6 passes, while 6.0 is stored as a double and fails.
bool ReadNumber(const rapidjson::Value& object, const char* key, long& out) {
  const auto it = object.FindMember(key);
  if (it == object.MemberEnd()) return true;
  if (!it->value.IsInt64()) return false;
  out = static_cast<long>(it->value.GetInt64());
  return true;
}

bool ReadFlag(const rapidjson::Value& object, const char* key, bool& out) {
  const auto it = object.FindMember(key);
  if (it == object.MemberEnd()) return true;
  if (!it->value.IsBool()) return false;
  out = it->value.GetBool();
  return true;
}

// Null means absent or not an array; ok tells the two apart. It is only ever lowered here, so an
// earlier failure survives.
const rapidjson::Value* FindArray(const rapidjson::Value& object, const char* key, bool& ok) {
  const auto it = object.FindMember(key);
  if (it == object.MemberEnd()) return nullptr;
  if (!it->value.IsArray()) ok = false;
  return it->value.IsArray() ? &it->value : nullptr;
}

// Fills state as it goes, so after false it may hold part of the file; Load passes a scratch state
// for this reason.
bool Parse(const std::string& bytes, FirewallState& state, std::string& why) {
  rapidjson::Document doc;
  if (!ParseJsonBounded(bytes.data(), bytes.size(), doc, &why)) return false;
  // Set ahead of the checks so that each false below carries this reason; the text means nothing
  // when the result is true.
  why = "not a firewall store (wrong member or type)";
  if (!doc.IsObject()) return false;
  bool ok = ReadFlag(doc, "firewallEnabled", state.firewallEnabled) &&
            ReadNumber(doc, "currentProfileTypes", state.currentProfileTypes);
  if (const auto* apps = FindArray(doc, "authorizedApplications", ok)) {
    for (const auto& a : apps->GetArray()) {
      if (!a.IsObject()) return false;
      // A fresh entry per element supplies the defaults: one holding just a name comes out
      // enabled, with remote addresses "*".
      FirewallAuthorizedApp app;
      // Once ok is false the remaining reads are skipped. Entries are still appended, but the
      // final result rejects them all.
      ok = ok && ReadText(a, "name", app.name) &&
           ReadText(a, "processImageFileName", app.processImageFileName) &&
           ReadFlag(a, "enabled", app.enabled) &&
           ReadText(a, "remoteAddresses", app.remoteAddresses);
      state.authorizedApplications.push_back(std::move(app));
    }
  }
  if (const auto* rules = FindArray(doc, "rules", ok)) {
    for (const auto& r : rules->GetArray()) {
      if (!r.IsObject()) return false;
      // Defaults matter here too: a rule stored with just a name becomes a disabled inbound block
      // rule for protocol 256 and profiles 7 (1 + 2 + 4).
      FirewallRule rule;
      ok = ok && ReadText(r, "name", rule.name) && ReadText(r, "description", rule.description) &&
           ReadText(r, "applicationName", rule.applicationName) &&
           ReadNumber(r, "direction", rule.direction) &&
           ReadNumber(r, "profiles", rule.profiles) && ReadNumber(r, "action", rule.action) &&
           ReadFlag(r, "enabled", rule.enabled) && ReadNumber(r, "protocol", rule.protocol) &&
           ReadText(r, "localPorts", rule.localPorts);
      state.rules.push_back(std::move(rule));
    }
  }
  return ok;
}

}  // namespace

// The pointer leads into the vector, so adding or removing an application may invalidate it. The
// comparison is exact, letter case included.
FirewallAuthorizedApp* FirewallState::FindAuthorizedApplication(const std::wstring& path) {
  for (auto& app : authorizedApplications)
    if (app.processImageFileName == path) return &app;
  return nullptr;
}

void FirewallState::AddAuthorizedApplication(const FirewallAuthorizedApp& app) {
  // The replacement overwrites all fields, the enabled flag and addresses included, but keeps the
  // entry's place in the order.
  if (FirewallAuthorizedApp* existing = FindAuthorizedApplication(app.processImageFileName)) {
    *existing = app;
    return;
  }
  authorizedApplications.push_back(app);
}

bool FirewallState::RemoveAuthorizedApplication(const std::wstring& path) {
  const auto it = std::find_if(
      authorizedApplications.begin(), authorizedApplications.end(),
      [&](const FirewallAuthorizedApp& app) { return app.processImageFileName == path; });
  if (it == authorizedApplications.end()) return false;
  authorizedApplications.erase(it);
  return true;
}

void FirewallState::AddRule(const FirewallRule& rule) { rules.push_back(rule); }

// The count comes from the sizes: five rules before and three after give 2, and an unknown name
// gives 0.
size_t FirewallState::RemoveRules(const std::wstring& name) {
  const size_t before = rules.size();
  std::erase_if(rules, [&](const FirewallRule& rule) { return rule.name == name; });
  return before - rules.size();
}

bool FirewallStore::Load(FirewallState& state) {
  // Reset first, so that both the missing-file success and the failures below leave defaults
  // rather than the caller's old content.
  state = FirewallState{};
  const fs::path file = StoreFolder() / "policy.json";
  std::string bytes;
  int error = 0;
  if (!ReadStateFile(file.string(), bytes, &error)) {
    if (error == ENOENT) return true;  // nothing registered yet
    ReportStateFileProblem("Cannot read the firewall store", file.string(), DescribeOpenError(error));
    return false;
  }
  // Parsed apart and moved over only after full success, so a damaged file never leaks half its
  // entries into state.
  FirewallState parsed;
  std::string why;
  if (!Parse(bytes, parsed, why)) {
    ReportStateFileProblem("Damaged firewall store", file.string(), why);
    return false;
  }
  state = std::move(parsed);
  return true;
}

// The order is folder, lock, load, edit, write. The lock file lives in the folder, so the folder
// has to come first, and loading before locking could lose another writer's change.
bool FirewallStore::Update(const std::function<bool(FirewallState&, bool& changed)>& edit) {
  const fs::path folder = StoreFolder();
  CreateStateFolders(folder.string());
  // Held until return, so it covers the write as well. A separate file is locked because
  // policy.json is replaced by rename, and a lock on it would stay with the replaced file.
  const ExclusiveFileLock lock((folder / "policy.lock").string());
  if (!lock.Locked()) {
    ReportStateFileProblem("Cannot lock the firewall store", (folder / "policy.lock").string(),
                           DescribeOpenError(lock.Error()));
    return false;
  }

  FirewallState state;
  // Stopping here keeps an unreadable or damaged store as it is, instead of overwriting it with
  // defaults plus one edit.
  if (!Load(state)) return false;
  bool changed = false;
  // A false from edit discards its changes even if it set the flag; true without the flag succeeds
  // with no write.
  if (!edit(state, changed)) return false;
  if (!changed) return true;

  // Only the lock holder writes the temporary file, so one name is enough.
  const fs::path file = folder / "policy.json";
  const fs::path temp = folder / "policy.json.tmp";
  if (!ReplaceFileDurably(temp.string(), file.string(), Serialize(state), 0644)) {
    ReportStateFileProblem("Cannot write the firewall store", file.string(), DescribeOpenError(errno));
    return false;
  }
  return true;
}

}  // namespace velo::platform
