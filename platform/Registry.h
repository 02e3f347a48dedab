#pragma once
// The registry as the system uses it: predefined hive handles, keys opened or
// created below them, string and DWORD values, and deletion of values and
// keys. Every call returns a Win32 error code (ERROR_SUCCESS, or
// ERROR_FILE_NOT_FOUND for a missing key or value, and so on).
//
// Key and value names are compared without regard to case; a key keeps the
// case it was created with. HKEY_CURRENT_USER is the effective user's key
// below HKEY_USERS (HKEY_USERS\<user name>). The store lives in
// $VELOTRA_ROOT/registry/ (see RegistryHive.h) and is read anew on every call,
// so other processes' changes are seen at once. Handles may be used from any
// thread but one handle must not be closed while another thread uses it.
#include <memory>
#include <string>

#include "platform/Win32Error.h"

namespace velo::platform {

using REGSAM = DWORD;

// An open key. Obtain with RegOpenKeyEx or RegCreateKeyEx, release with
// RegCloseKey. The predefined handles below need no closing.
struct RegKeyObject {
  int hive = 0;               // which hive file
  bool predefined = false;    // one of the HKEY_ roots
  bool currentUser = false;   // HKEY_CURRENT_USER: path is below the user's key
  REGSAM access = 0;
  std::wstring path;          // path inside the hive, as stored
};
using HKEY = RegKeyObject*;

extern const HKEY HKEY_CLASSES_ROOT;
extern const HKEY HKEY_CURRENT_USER;
extern const HKEY HKEY_LOCAL_MACHINE;
extern const HKEY HKEY_USERS;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_DWORD = 4;

// Access rights. Querying needs KEY_QUERY_VALUE and changing values needs
// KEY_SET_VALUE on the handle; otherwise ERROR_ACCESS_DENIED. The 32/64-bit
// view flags are accepted and ignored: there is one view.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// RegCreateKeyEx dispositions.
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens `subKey` below `key` ("" opens the key itself again). Empty names
// between backslashes are skipped. ERROR_FILE_NOT_FOUND when it is missing.
LSTATUS RegOpenKeyEx(HKEY key, const std::wstring& subKey, DWORD options, REGSAM access,
                     HKEY* result);
// Opens `subKey`, creating it and any missing key above it.
LSTATUS RegCreateKeyEx(HKEY key, const std::wstring& subKey, REGSAM access, HKEY* result,
                       DWORD* disposition = nullptr);
LSTATUS RegCloseKey(HKEY key);

// Reads a REG_SZ or REG_EXPAND_SZ value ("" names the key's default value);
// `type` (optional) receives which. ERROR_FILE_NOT_FOUND when the value is
// missing, ERROR_UNSUPPORTED_TYPE when it holds a DWORD. Environment
// references are never expanded.
LSTATUS RegQueryString(HKEY key, const std::wstring& valueName, std::wstring* text,
                       DWORD* type = nullptr);
// Reads a REG_DWORD value; ERROR_UNSUPPORTED_TYPE for a string value.
LSTATUS RegQueryDword(HKEY key, const std::wstring& valueName, DWORD* number);

// Writes a value, replacing one of the same name (whatever its type).
// `type` is REG_SZ or REG_EXPAND_SZ.
LSTATUS RegSetString(HKEY key, const std::wstring& valueName, const std::wstring& text,
                     DWORD type = REG_SZ);
LSTATUS RegSetDword(HKEY key, const std::wstring& valueName, DWORD number);
LSTATUS RegDeleteValue(HKEY key, const std::wstring& valueName);

// Deletes `subKey` below `key` ("" deletes the key itself). As on Windows, a
// key that still has sub-keys is not deleted: ERROR_ACCESS_DENIED.
LSTATUS RegDeleteKey(HKEY key, const std::wstring& subKey);
// Deletes `subKey` with every key below it; with "" it empties the key itself
// (its values and sub-keys) but keeps it.
LSTATUS RegDeleteTree(HKEY key, const std::wstring& subKey);

// Closes an open key when it leaves scope.
struct RegKeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueRegKey = std::unique_ptr<RegKeyObject, RegKeyCloser>;

}  // namespace velo::platform
