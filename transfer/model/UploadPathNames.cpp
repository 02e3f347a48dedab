#include "transfer/model/UploadPathNames.h"

#include <filesystem>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"

namespace fs = std::filesystem;

std::wstring NormalizeChosenPath(std::wstring path) {
  const size_t last = path.rfind(L'/');
  if (last == std::wstring::npos) {
    path += L'/';
  } else if (last == path.size() - 1 && last != path.find(L'/')) {
    path.pop_back();
  }
  return path;
}

std::wstring ParentFolderOf(std::wstring path) {
  while (path.size() > 1 && path.back() == L'/') path.pop_back();
  const size_t slash = path.rfind(L'/');
  if (slash == std::wstring::npos) return {};
  if (slash == 0) return L"/";
  return path.substr(0, slash);
}

std::wstring LastPathComponent(const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Walked paths are spelt from the chosen path, so they are compared by
// spelling first: resolving links there would move a chosen link to a
// folder away from its parent and lose the folder names. Other spellings (a
// relative base, a base given through a link) are left to the file
// system's answer.
std::wstring RelativeFolder(const std::wstring& base, const std::wstring& folder) {
  const auto trimmed = [](const std::wstring& text) {
    std::string normal = fs::path(WideToUtf8(text)).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return fs::path(normal);
  };
  const fs::path b = trimmed(base);
  const fs::path f = trimmed(folder);
  if (!b.empty() && b.is_absolute() == f.is_absolute()) {
    const std::string relative = f.lexically_relative(b).string();
    if (relative == ".") return {};
    if (!relative.empty() && relative != ".." && relative.rfind("../", 0) != 0) return Utf8ToWide(relative);
  }
  return GetRelativePath(base, folder);
}

std::wstring UploadFolderName(const std::wstring& base, const std::wstring& folder) {
  return ToBackslashPath(RelativeFolder(base, folder));
}
