/*
 * Resolves a handle and a sub-key to a hive file and a path inside it, then works on the records
 * RegistryHive gives for that file. Reads use RegistryHive::Load on a private copy, while changes
 * run as an edit passed to RegistryHive::Update, which saves the hive when the edit succeeds and
 * sets `changed`. A handle holds no record, just a hive number, a path and rights, so
 * CheckHandleKey looks up whether its key still exists before a record is read or changed.
 * HKEY_CURRENT_USER has no file of its own: HandlePath maps it to the user's key in the HKU hive.
 */
#include "platform/Registry.h"

#include <unistd.h>

#include "platform/ProcessOwner.h"
#include "platform/RegistryHive.h"
#include "platform/TextUtf8.h"

namespace velo::platform {

namespace {

enum HiveId { kClassesRoot = 0, kLocalMachine = 1, kUsers = 2 };

// The roots are built before any other static object of the program, as a
// program may use the registry from its own static initialisers (a test
// program that is also the service it starts does). GCC builds them as
// constants; clang 14 cannot (it does not evaluate libstdc++'s string
// constructor at compile time), so the priority is what orders them there.
#define VELO_REGISTRY_ROOT __attribute__((init_priority(101)))
RegKeyObject g_classesRoot VELO_REGISTRY_ROOT{kClassesRoot, true, false, KEY_ALL_ACCESS, {}};
// Shares hive kUsers with g_users and leaves the path empty, because HandlePath works out the
// user's key name at the time of each use.
RegKeyObject g_currentUser VELO_REGISTRY_ROOT{kUsers, true, true, KEY_ALL_ACCESS, {}};
RegKeyObject g_localMachine VELO_REGISTRY_ROOT{kLocalMachine, true, false, KEY_ALL_ACCESS, {}};
RegKeyObject g_users VELO_REGISTRY_ROOT{kUsers, true, false, KEY_ALL_ACCESS, {}};

const char* HiveFile(int hive) {
  switch (hive) {
    case kClassesRoot: return "HKCR";
    case kLocalMachine: return "HKLM";
    default: return "HKU";
  }
}

// The effective user's key name below HKEY_USERS.
std::wstring CurrentUserKeyName() {
  const uid_t uid = ::geteuid();
  std::string name;
  int error = 0;
  // A user without a usable name still gets a key of its own, named by the number: uid 1000
  // becomes "1000".
  if (LookupUserName(uid, name, error) == UserLookup::kFound && !name.empty())
    return WideFromUtf8(name);
  return std::to_wstring(uid);
}

// Joins the names of `sub` to `base`, skipping empty names between
// backslashes.
std::wstring JoinPath(const std::wstring& base, const std::wstring& sub) {
  std::wstring out = base;
  size_t start = 0;
  // Joining "\B\\C\" to "A" gives "A\B\C": the empty names add nothing, not even a separator. An
  // empty `sub` returns `base` unchanged. The loop ends once `start` has moved one past the size.
  while (start <= sub.size()) {
    size_t end = sub.find(L'\\', start);
    if (end == std::wstring::npos) end = sub.size();
    if (end > start) {
      if (!out.empty()) out += L'\\';
      out.append(sub, start, end - start);
    }
    start = end + 1;
  }
  return out;
}

// Path of the key a handle stands for. For HKEY_CURRENT_USER it is below the
// user's key, which exists implicitly, like every hive root.
std::wstring HandlePath(HKEY key) {
  // Applies to the predefined handle alone. A handle opened below it already has the user's key
  // name at the front of its stored path, so adding the name again would double it.
  if (key->currentUser && key->predefined) return CurrentUserKeyName();
  return key->path;
}

// Keys that exist without being stored: each hive's root, and the effective
// user's key below HKEY_USERS (the one HKEY_CURRENT_USER stands for).
bool IsImplicitRoot(HKEY key, const std::wstring& path) {
  if (path.empty()) return true;
  // The path must be a single name: with effective user "ann", "Ann" in HKU is implicit but
  // "ann\Software" has to be stored.
  return key->hive == kUsers && path.find(L'\\') == std::wstring::npos &&
         FoldRegistryName(path) == FoldRegistryName(CurrentUserKeyName());
}

// The handle's own key must still exist.
LSTATUS CheckHandleKey(HKEY key, RegistryHive& hive) {
  // Implicit keys may have no record, so looking them up would wrongly report them as deleted. For
  // other handles a missing record means the key was deleted after the handle was opened.
  if (key->predefined || IsImplicitRoot(key, key->path)) return ERROR_SUCCESS;
  return hive.Find(key->path) != nullptr ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

LSTATUS QueryValue(HKEY key, const std::wstring& valueName, RegValueRecord* out) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if ((key->access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  RegistryHive hive;
  if (const LSTATUS rc = RegistryHive::Load(HiveFile(key->hive), hive); rc != ERROR_SUCCESS)
    return rc;
  if (const LSTATUS rc = CheckHandleKey(key, hive); rc != ERROR_SUCCESS) return rc;
  // An implicit root may have no record, which reads as a missing value rather than as an error of
  // its own. Both pointers lead into the local `hive`, so the value has to be copied out before
  // returning.
  RegKeyRecord* record = hive.Find(HandlePath(key));
  RegValueRecord* value = record != nullptr ? record->FindValue(valueName) : nullptr;
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;
  *out = *value;
  return ERROR_SUCCESS;
}

LSTATUS SetValue(HKEY key, const RegValueRecord& value) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if ((key->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return RegistryHive::Update(HiveFile(key->hive), [&](RegistryHive& hive, bool& changed) {
    // Has to come before Create, which would otherwise bring back a key that was deleted while
    // this handle was open.
    if (const LSTATUS rc = CheckHandleKey(key, hive); rc != ERROR_SUCCESS) return rc;
    RegKeyRecord* record = nullptr;
    // For the user's key this also stores the record on the first write, as until then the key may
    // exist just implicitly.
    hive.Create(HandlePath(key), &record);
    if (record == nullptr) return ERROR_ACCESS_DENIED;  // a hive root holds no values
    // The name keeps its first spelling. Type, text and number are replaced together, so nothing
    // of the old kind remains when a string becomes a DWORD.
    if (RegValueRecord* existing = record->FindValue(value.name)) {
      existing->type = value.type;
      existing->text = value.text;
      existing->number = value.number;
    } else {
      record->values.push_back(value);
    }
    changed = true;
    return ERROR_SUCCESS;
  });
}

}  // namespace

// The address of a static object is a constant initialiser, so these pointers are already set when
// other static initialisers run.
const HKEY HKEY_CLASSES_ROOT = &g_classesRoot;
const HKEY HKEY_CURRENT_USER = &g_currentUser;
const HKEY HKEY_LOCAL_MACHINE = &g_localMachine;
const HKEY HKEY_USERS = &g_users;

LSTATUS RegOpenKeyEx(HKEY key, const std::wstring& subKey, DWORD /*options*/, REGSAM access,
                     HKEY* result) {
  if (key == nullptr || result == nullptr) return ERROR_INVALID_HANDLE;
  *result = nullptr;
  RegistryHive hive;
  if (const LSTATUS rc = RegistryHive::Load(HiveFile(key->hive), hive); rc != ERROR_SUCCESS)
    return rc;
  if (const LSTATUS rc = CheckHandleKey(key, hive); rc != ERROR_SUCCESS) return rc;
  const std::wstring path = JoinPath(HandlePath(key), subKey);
  std::wstring stored = path;
  // The handle takes the stored spelling, not the caller's. An implicit root without a record
  // opens under the path as joined.
  if (RegKeyRecord* record = hive.Find(path))
    stored = record->path;
  else if (!IsImplicitRoot(key, path))
    return ERROR_FILE_NOT_FOUND;
  auto opened = std::make_unique<RegKeyObject>();
  opened->hive = key->hive;
  // The rights asked for are kept as given; the value calls test them later, on each use of the
  // handle.
  opened->access = access;
  opened->path = stored;
  *result = opened.release();
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyEx(HKEY key, const std::wstring& subKey, REGSAM access, HKEY* result,
                       DWORD* disposition) {
  if (key == nullptr || result == nullptr) return ERROR_INVALID_HANDLE;
  *result = nullptr;
  const std::wstring path = JoinPath(HandlePath(key), subKey);
  std::wstring stored = path;
  bool created = false;
  const LSTATUS rc =
      RegistryHive::Update(HiveFile(key->hive), [&](RegistryHive& hive, bool& changed) {
        if (const LSTATUS check = CheckHandleKey(key, hive); check != ERROR_SUCCESS) return check;
        RegKeyRecord* record = nullptr;
        created = hive.Create(path, &record);
        // `record` stays null when the path has no names, that is for the hive's root, and
        // `stored` then remains empty.
        if (record != nullptr) stored = record->path;
        // Opening a key that already exists leaves the file unwritten.
        changed = created;
        return ERROR_SUCCESS;
      });
  if (rc != ERROR_SUCCESS) return rc;
  // The handle is made after the update has succeeded, so on failure *result stays null and there
  // is nothing to close. From release() on, the caller owns it.
  auto opened = std::make_unique<RegKeyObject>();
  opened->hive = key->hive;
  opened->access = access;
  opened->path = stored;
  *result = opened.release();
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  // The predefined handles are static objects and must not be deleted; closing one succeeds and
  // does nothing.
  if (!key->predefined) delete key;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryString(HKEY key, const std::wstring& valueName, std::wstring* text, DWORD* type) {
  RegValueRecord value;
  if (const LSTATUS rc = QueryValue(key, valueName, &value); rc != ERROR_SUCCESS) return rc;
  // Checked before the outputs are touched, so they keep their old contents on failure. Both may
  // be null, for a caller that just wants to know whether a string value exists.
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
  if (text != nullptr) *text = value.text;
  if (type != nullptr) *type = value.type;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryDword(HKEY key, const std::wstring& valueName, DWORD* number) {
  RegValueRecord value;
  if (const LSTATUS rc = QueryValue(key, valueName, &value); rc != ERROR_SUCCESS) return rc;
  if (value.type != REG_DWORD) return ERROR_UNSUPPORTED_TYPE;
  if (number != nullptr) *number = value.number;
  return ERROR_SUCCESS;
}

LSTATUS RegSetString(HKEY key, const std::wstring& valueName, const std::wstring& text,
                     DWORD type) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
  RegValueRecord value;
  value.name = valueName;
  value.type = type;
  value.text = text;
  return SetValue(key, value);
}

LSTATUS RegSetDword(HKEY key, const std::wstring& valueName, DWORD number) {
  RegValueRecord value;
  value.name = valueName;
  value.type = REG_DWORD;
  value.number = number;
  return SetValue(key, value);
}

LSTATUS RegDeleteValue(HKEY key, const std::wstring& valueName) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if ((key->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return RegistryHive::Update(HiveFile(key->hive), [&](RegistryHive& hive, bool& changed) {
    if (const LSTATUS rc = CheckHandleKey(key, hive); rc != ERROR_SUCCESS) return rc;
    // Find, not Create: a delete must not store a key that was merely implicit.
    RegKeyRecord* record = hive.Find(HandlePath(key));
    if (record == nullptr) return ERROR_FILE_NOT_FOUND;
    const std::wstring folded = FoldRegistryName(valueName);
    for (auto it = record->values.begin(); it != record->values.end(); ++it) {
      if (FoldRegistryName(it->name) == folded) {
        // erase invalidates `it`, so the loop has to be left at once.
        record->values.erase(it);
        changed = true;
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

LSTATUS RegDeleteKey(HKEY key, const std::wstring& subKey) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  const std::wstring path = JoinPath(HandlePath(key), subKey);
  if (IsImplicitRoot(key, path)) return ERROR_ACCESS_DENIED;
  return RegistryHive::Update(HiveFile(key->hive), [&](RegistryHive& hive, bool& changed) {
    if (const LSTATUS rc = CheckHandleKey(key, hive); rc != ERROR_SUCCESS) return rc;
    if (hive.Find(path) == nullptr) return ERROR_FILE_NOT_FOUND;
    // With sub-keys ruled out, EraseTree removes exactly this one record.
    if (hive.HasSubKeys(path)) return ERROR_ACCESS_DENIED;
    hive.EraseTree(path);
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteTree(HKEY key, const std::wstring& subKey) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  const std::wstring path = JoinPath(HandlePath(key), subKey);
  if (path.empty()) return ERROR_ACCESS_DENIED;  // a whole hive is never emptied
  // Joining to an empty base tests whether `subKey` holds any name at all, so "\" counts like "".
  // The user's own key is kept too when it is named from HKEY_USERS.
  const bool keepKey = JoinPath(L"", subKey).empty() || IsImplicitRoot(key, path);
  return RegistryHive::Update(HiveFile(key->hive), [&](RegistryHive& hive, bool& changed) {
    if (const LSTATUS rc = CheckHandleKey(key, hive); rc != ERROR_SUCCESS) return rc;
    RegKeyRecord* record = hive.Find(path);
    if (record == nullptr && !IsImplicitRoot(key, path)) return ERROR_FILE_NOT_FOUND;
    if (keepKey) {
      // Empty the key, its values and everything below it, but keep it.
      RegKeyRecord kept;
      // Copied before EraseTree destroys the record. `kept` has no values, so putting it back
      // restores the key empty and in its old spelling.
      if (record != nullptr) kept.path = record->path;
      hive.EraseTree(path);
      if (record != nullptr) hive.keys[FoldRegistryName(path)] = kept;
    } else {
      hive.EraseTree(path);
    }
    changed = true;
    return ERROR_SUCCESS;
  });
}

}  // namespace velo::platform
