#pragma once
// MIME type of a file from its extension, looked up in the system's MIME
// table (/etc/mime.types). Extensions match without regard to ASCII case.
#include <string>
#include <unordered_map>

// The type registered for the file name's extension, else
// "application/octet-stream" (no extension, an unknown one, no table).
std::string GetMimeType(std::string filePath);
// The same for a wide path (converted to UTF-8 first).
std::string GetMimeTypeW(std::wstring filePath);

// An extension-to-type table in the mime.types format: one type per line
// followed by its extensions, blanks between, "#" starts a comment. When an
// extension is listed under several types, the first line wins.
class CMimeTypeTable {
 public:
  static constexpr const char* kSystemTablePath = "/etc/mime.types";

  // Adds the file's entries; false when the file cannot be read.
  bool Load(const std::string& path);
  // Type of an extension given without its leading "."; empty when unknown.
  std::string Lookup(const std::string& extension) const;

  // The system table, read once on first use; safe to call from any thread
  // (a function-local static), read-only afterwards.
  static const CMimeTypeTable& System();

 private:
  std::unordered_map<std::string, std::string> types_;  // lower-case extension -> type
};
