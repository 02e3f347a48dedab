/*
 * Holds a hive as a sorted map from folded path to record and moves it to and from JSON. Load
 * reads the file and Parse rebuilds the map; Update takes the lock, calls Load, runs the caller's
 * edit and, if something changed, passes the Serialize result to ReplaceFileDurably. Sorting by
 * folded path puts all keys below a given key side by side, which HasSubKeys and EraseTree rely
 * on. Pointers from Find and Create lead into the map and are valid until that key is erased or
 * the hive is cleared.
 */
#include "platform/RegistryHive.h"

#include <cerrno>
#include <cwctype>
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

// Decides whether a value is stored as "number" or "text", so Serialize and Parse must both go by
// it, and it must stay equal to the constant in Registry.h.
constexpr DWORD kRegDword = 4;  // REG_DWORD; the other kinds carry text

fs::path RegistryFolder() { return VeloRoot() / "registry"; }

std::string Serialize(const RegistryHive& hive) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("keys");
  writer.StartArray();
  for (const auto& [folded, key] : hive.keys) {
    writer.StartObject();
    writer.Key("path");
    // The spelling as created is written, not the folded map key, which Parse can compute again.
    writer.String(Utf8FromWide(key.path).c_str());
    writer.Key("values");
    writer.StartArray();
    for (const auto& value : key.values) {
      writer.StartObject();
      writer.Key("name");
      writer.String(Utf8FromWide(value.name).c_str());
      writer.Key("type");
      writer.Uint(value.type);
      if (value.type == kRegDword) {
        writer.Key("number");
        writer.Uint(value.number);
      } else {
        writer.Key("text");
        writer.String(Utf8FromWide(value.text).c_str());
      }
      writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

bool Parse(const std::string& bytes, RegistryHive& hive, std::string& why) {
  rapidjson::Document doc;
  if (!ParseJsonBounded(bytes.data(), bytes.size(), doc, &why)) return false;
  // Set once here for all the shape checks below; a syntax failure above keeps the parser's own
  // message. On failure `hive` may be partly filled, and Load clears it.
  why = "not a registry hive (wrong member or type)";
  if (!doc.IsObject()) return false;
  const auto keys = doc.FindMember("keys");
  if (keys == doc.MemberEnd() || !keys->value.IsArray()) return false;
  for (const auto& k : keys->value.GetArray()) {
    if (!k.IsObject() || !k.HasMember("path") || !k["path"].IsString()) return false;
    RegKeyRecord key;
    key.path = WideFromUtf8(k["path"].GetString());
    if (k.HasMember("values") && k["values"].IsArray()) {
      for (const auto& v : k["values"].GetArray()) {
        if (!v.IsObject() || !v.HasMember("name") || !v["name"].IsString() ||
            !v.HasMember("type") || !v["type"].IsUint())
          return false;
        RegValueRecord value;
        value.name = WideFromUtf8(v["name"].GetString());
        value.type = v["type"].GetUint();
        if (value.type == kRegDword) {
          if (!v.HasMember("number") || !v["number"].IsUint()) return false;
          value.number = v["number"].GetUint();
        } else {
          if (!v.HasMember("text") || !v["text"].IsString()) return false;
          value.text = WideFromUtf8(v["text"].GetString());
        }
        key.values.push_back(std::move(value));
      }
    }
    // Of two paths differing just in case, the later one in the file wins. The move happens after
    // the index is computed, so key.path is still intact when it is folded.
    hive.keys[FoldRegistryName(key.path)] = std::move(key);
  }
  return true;
}

}  // namespace

std::wstring FoldRegistryName(const std::wstring& name) {
  std::wstring out = name;
  for (auto& c : out) {
    // ASCII letters are folded by hand, independent of the locale; towlower follows the current C
    // locale for the rest. The length never changes, and backslashes stay as they are.
    if (c >= L'A' && c <= L'Z')
      c = static_cast<wchar_t>(c - L'A' + L'a');
    else if (c > 0x7F)
      c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  }
  return out;
}

RegValueRecord* RegKeyRecord::FindValue(const std::wstring& name) {
  const std::wstring folded = FoldRegistryName(name);
  for (auto& v : values)
    if (FoldRegistryName(v.name) == folded) return &v;
  return nullptr;
}

RegKeyRecord* RegistryHive::Find(const std::wstring& path) {
  const auto it = keys.find(FoldRegistryName(path));
  return it == keys.end() ? nullptr : &it->second;
}

bool RegistryHive::HasSubKeys(const std::wstring& path) const {
  // The trailing backslash keeps siblings out: for "a\b" the prefix "a\b\" matches "a\b\c" but not
  // "a\bc". One lower_bound is enough, as a match would be the first entry not below the prefix.
  const std::wstring prefix = path.empty() ? std::wstring() : FoldRegistryName(path) + L"\\";
  const auto it = keys.lower_bound(prefix);
  return it != keys.end() && it->first.compare(0, prefix.size(), prefix) == 0 &&
         it->first.size() > prefix.size();
}

bool RegistryHive::Create(const std::wstring& path, RegKeyRecord** key) {
  bool created = false;
  RegKeyRecord* current = nullptr;
  std::wstring prefix;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L'\\', start);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring name = path.substr(start, end - start);
    if (!name.empty()) {
      // Keys that exist keep the case they were created with.
      const std::wstring candidate = prefix.empty() ? name : prefix + L"\\" + name;
      current = Find(candidate);
      if (current == nullptr) {
        RegKeyRecord record;
        record.path = candidate;
        // References into a std::map survive later insertions, so `current` stays valid while
        // deeper keys are added.
        auto& slot = keys[FoldRegistryName(candidate)];
        slot = std::move(record);
        current = &slot;
        created = true;
      }
      // Continues from the stored spelling: with "Soft" present, creating "SOFT\New" stores
      // "Soft\New".
      prefix = current->path;
    }
    start = end + 1;
  }
  if (key != nullptr) *key = current;
  return created;
}

void RegistryHive::EraseTree(const std::wstring& path) {
  const std::wstring folded = FoldRegistryName(path);
  const std::wstring prefix = folded + L"\\";
  // Erased separately because other keys can sort between it and its sub-keys: "a-b" comes after
  // "a" but before "a\x".
  keys.erase(folded);
  auto it = keys.lower_bound(prefix);
  while (it != keys.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = keys.erase(it);
}

LSTATUS RegistryHive::Load(const std::string& fileName, RegistryHive& hive) {
  hive.keys.clear();
  const fs::path file = RegistryFolder() / (fileName + ".json");
  std::string bytes;
  int error = 0;
  if (!ReadStateFile(file.string(), bytes, &error)) {
    if (error == ENOENT) return ERROR_SUCCESS;  // a hive nothing was written to yet
    ReportStateFileProblem("Cannot read the registry hive", file.string(), DescribeOpenError(error));
    return ERROR_BADDB;
  }
  std::string why;
  if (!Parse(bytes, hive, why)) {
    // Drops the keys read before the damage was found, so a caller never gets half a hive.
    hive.keys.clear();
    ReportStateFileProblem("Damaged registry hive", file.string(), why);
    return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

LSTATUS RegistryHive::Update(const std::string& fileName,
                             const std::function<LSTATUS(RegistryHive&, bool& changed)>& edit) {
  const fs::path folder = RegistryFolder();
  CreateStateFolders(folder.string());
  // Held until the function returns, so no other writer can come between the read and the
  // replacement. It is a separate file because the hive file itself is replaced by each write.
  const ExclusiveFileLock lock((folder / (fileName + ".lock")).string());
  if (!lock.Locked()) {
    ReportStateFileProblem("Cannot lock the registry hive", (folder / (fileName + ".lock")).string(),
                           DescribeOpenError(lock.Error()));
    return lock.Error() == EACCES ? ERROR_ACCESS_DENIED : ERROR_BADDB;
  }

  RegistryHive hive;
  // A hive that cannot be read ends the update here, so a damaged file is not overwritten with an
  // almost empty one.
  if (const LSTATUS rc = Load(fileName, hive); rc != ERROR_SUCCESS) return rc;
  bool changed = false;
  // Returns the edit's error, or ERROR_SUCCESS when there was nothing to change; the file is
  // untouched in both cases.
  if (const LSTATUS rc = edit(hive, changed); rc != ERROR_SUCCESS || !changed) return rc;

  // Only the lock holder writes the temporary file, so one name is enough.
  const fs::path file = folder / (fileName + ".json");
  const fs::path temp = folder / (fileName + ".json.tmp");
  if (!ReplaceFileDurably(temp.string(), file.string(), Serialize(hive), 0644)) {
    // Saved first, since the calls that build the report may change errno.
    const int failure = errno;
    ReportStateFileProblem("Cannot write the registry hive", file.string(), DescribeOpenError(failure));
    return failure == EACCES ? ERROR_ACCESS_DENIED : ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

}  // namespace velo::platform
