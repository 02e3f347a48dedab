/*
 * Finds a file's type by parsing a text table into a map and looking up the extension of the
 * file's name. Keys are folded to lower case both when stored and when looked up, so the two sides
 * must keep using the same folding. The shared table is filled once, and an empty answer from it
 * becomes the default type.
 */
#include "common/MimeType.h"

#include <fstream>
#include <sstream>

#include <boost/filesystem/path.hpp>

#include "common/StringConvert.h"

namespace {

const char kDefaultMimeType[] = "application/octet-stream";

std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

bool CMimeTypeTable::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type)) continue;
    // emplace leaves an existing key alone, which is what makes the first line win.
    std::string extension;
    while (fields >> extension) types_.emplace(AsciiLower(extension), type);
  }
  return true;
}

std::string CMimeTypeTable::Lookup(const std::string& extension) const {
  const auto it = types_.find(AsciiLower(extension));
  return it == types_.end() ? std::string() : it->second;
}

const CMimeTypeTable& CMimeTypeTable::System() {
  static const CMimeTypeTable table = [] {
    CMimeTypeTable t;
    // A failed load leaves the table empty, so each lookup misses and GetMimeType gives its
    // default.
    t.Load(kSystemTablePath);
    return t;
  }();
  return table;
}

std::string GetMimeType(std::string filePath) {
  // extension() keeps the leading "." and is empty when the name has none.
  const std::string extension = boost::filesystem::path(filePath).extension().string();
  // A name such as "a." yields just ".", with nothing to look up after the dot.
  if (extension.size() < 2) return kDefaultMimeType;
  const std::string type = CMimeTypeTable::System().Lookup(extension.substr(1));
  return type.empty() ? kDefaultMimeType : type;
}

std::string GetMimeTypeW(std::wstring filePath) { return GetMimeType(WideToUtf8(filePath)); }
