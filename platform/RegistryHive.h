#pragma once
// The file behind one registry hive: every key of the hive with its values,
// kept as one JSON file under $VELOTRA_ROOT/registry/. Readers take the file
// as it is (writers replace it by rename, so a reader never sees half a file);
// writers hold an exclusive lock on the hive's lock file for the whole
// read-change-write, which makes changes safe across threads and processes.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/Win32Error.h"

namespace velo::platform {

struct RegValueRecord {
  std::wstring name;  // as first written; compared without regard to case
  DWORD type = 0;     // REG_SZ, REG_EXPAND_SZ or REG_DWORD
  std::wstring text;  // string types
  DWORD number = 0;   // REG_DWORD
};

struct RegKeyRecord {
  std::wstring path;  // full path inside the hive, "\" between names, as created
  std::vector<RegValueRecord> values;

  RegValueRecord* FindValue(const std::wstring& name);
};

// Key and value names compare without regard to case, as on Windows.
std::wstring FoldRegistryName(const std::wstring& name);

class RegistryHive {
 public:
  // Keys by folded path. The hive's root ("") exists implicitly and is not
  // stored.
  std::map<std::wstring, RegKeyRecord> keys;

  RegKeyRecord* Find(const std::wstring& path);
  bool Exists(const std::wstring& path) { return path.empty() || Find(path) != nullptr; }
  bool HasSubKeys(const std::wstring& path) const;
  // Creates the key and every missing key above it; true when it was new.
  // `path` keeps the case the caller gave for keys created here.
  bool Create(const std::wstring& path, RegKeyRecord** key);
  // Removes the key and every key below it.
  void EraseTree(const std::wstring& path);

  // Reads the hive file `fileName` (for example "HKLM"); a missing file is an
  // empty hive. ERROR_BADDB when the file cannot be read or parsed.
  static LSTATUS Load(const std::string& fileName, RegistryHive& hive);
  // Runs `edit` on the current hive under the hive's lock and writes the
  // result back when `edit` returns ERROR_SUCCESS and sets its flag.
  static LSTATUS Update(const std::string& fileName,
                        const std::function<LSTATUS(RegistryHive&, bool& changed)>& edit);
};

}  // namespace velo::platform
