/*
 * Answers questions about paths by two routes: the plain functions look with the service's own
 * rights, and the overloads taking an account run the same look inside RunAsAccount, passing a
 * fallback that is the cautious answer: not readable, locked, system attribute set. Wide paths
 * become UTF-8 before the file system sees them. The protected-folder test works on text alone, so
 * both sides must first pass through NormalizeFolderPath and FoldedFolder. Two functions change
 * the disk: IsFolderWritable makes and removes a probe file, and CreateFoldersForUser makes
 * folders.
 */
#include "common/SystemFileHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/UuidHelper.h"
#include "platform/FileAttributes.h"
#include "platform/FileProbe.h"
#include "platform/NamedPathStatus.h"
#include "platform/ShellFolder.h"

namespace fs = std::filesystem;

namespace {

// A text shorter than the prefix compares unequal instead of throwing, since position 0 is valid
// even in an empty text.
bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Only joins: "." and ".." stay in the result, so callers normalize afterwards. Without a usable
// current folder the path is taken against "/".
fs::path Absolute(const fs::path& p) {
  if (p.is_absolute()) return p;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = "/";
  return cwd / p;
}

// Stops at one character so that "/" itself survives.
std::string WithoutTrailingSlash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The longest leading part that exists is resolved by the file system (links
// followed, as the kernel will when the rest is created), the rest by its
// spelling, so "/tmp/new/../../etc" and "/tmp/link-to-etc/new" both land in
// /etc.
fs::path ResolveBySpelling(const fs::path& absolute) {
  const std::vector<fs::path> parts(absolute.begin(), absolute.end());
  // Tries the whole path first, then one component less each time. With /tmp present and /tmp/new
  // missing, the six parts of "/tmp/new/../../etc" fail down to n = 2; "/tmp" joined with
  // "new/../../etc" then normalizes to "/etc".
  for (size_t n = parts.size(); n > 0; --n) {
    fs::path prefix;
    for (size_t i = 0; i < n; ++i) prefix /= parts[i];
    std::error_code ec;
    const fs::path resolved = fs::canonical(prefix, ec);
    // Any error shortens the prefix, not just a missing component.
    if (ec) continue;
    fs::path rest;
    for (size_t i = n; i < parts.size(); ++i) rest /= parts[i];
    return (resolved / rest).lexically_normal();
  }
  return absolute.lexically_normal();
}

// Folds ASCII letters only. The closing "/" makes a prefix test respect component borders: "/usr/"
// does not match "/usrdata/".
std::wstring FoldedFolder(std::wstring text) {
  for (auto& c : text)
    if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
  if (text.empty() || text.back() != L'/') text.push_back(L'/');
  return text;
}

// Reads up to all 12 bytes, so the caller must supply a full, initialized buffer even for a
// shorter file.
bool HasImageSignature(const unsigned char b[12]) {
  auto at = [&](size_t pos, const char* ascii) {
    return std::memcmp(b + pos, ascii, std::strlen(ascii)) == 0;
  };
  static const unsigned char kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  static const unsigned char kJp2[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                         0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  static const unsigned char kJ2k[4] = {0xFF, 0x4F, 0xFF, 0x51};
  if (at(0, "BM")) return true;
  if (at(0, "GIF87a") || at(0, "GIF89a")) return true;
  if (std::memcmp(b, kPng, sizeof kPng) == 0) return true;
  if (at(0, "II") && (b[2] == '*' || (b[2] == '+' && b[3] == 0))) return true;
  if (at(0, "MM") && (b[2] == '*' || (b[2] == 0 && (b[3] == '*' || b[3] == '+')))) return true;
  if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
    // The fourth byte decides alone here: a value not listed is refused at once. Where a name is
    // required it stands at offset 6, behind the two length bytes at 4 and 5.
    switch (b[3]) {
      case 0xDB: case 0xE2: case 0xEE: return true;
      case 0xE0: return at(6, "JFIF");
      case 0xE1: return at(6, "Exif");
      // Compared with memcmp because at() measures by strlen and would leave the closing zero byte
      // unchecked.
      case 0xE8: return std::memcmp(b + 6, "SPIFF\0", 6) == 0;
      case 0xFE: return b[4] == 0x00;
      default: return false;
    }
  }
  if (std::memcmp(b, kJp2, sizeof kJp2) == 0) return true;
  return std::memcmp(b, kJ2k, sizeof kJ2k) == 0;
}

bool FileTimesOf(const std::string& path, int64_t* creation, int64_t* lastAccess,
                 int64_t* lastWrite) {
  const auto times = velo::platform::ReadFileTimes(path);
  // Returns before any pointer is written, so a failure leaves the caller's values untouched.
  if (!times) return false;
  if (creation) *creation = times->creation;
  if (lastAccess) *lastAccess = times->lastAccess;
  if (lastWrite) *lastWrite = times->lastWrite;
  return true;
}

}  // namespace

std::wstring GetRelativePath(std::wstring base, std::wstring path) {
  const fs::path b = WideToUtf8(base);
  const fs::path p = WideToUtf8(path);
  std::error_code ec;
  fs::path relative = fs::relative(p, b, ec);
  if (ec) {
    // Components, not characters: "/data2/x" must not count as inside "/data".
    relative = Absolute(p).lexically_normal().lexically_relative(Absolute(b).lexically_normal());
  }
  std::wstring text = Utf8ToWide(relative.string());
  // The slash in "../" matters: an entry named "..x" directly inside the base is not outside it.
  if (text == L".." || StartsWith(text, L"../")) return {};
  // "." is the answer for equal paths and becomes the empty text; "./x" loses its dot here and its
  // slash on the next step.
  if (text == L"." || StartsWith(text, L"./")) text.erase(0, 1);
  if (!text.empty() && text.front() == L'/') text.erase(0, 1);
  return text;
}

bool GetFileTimesW(std::wstring path, int64_t* creation, int64_t* lastAccess,
                   int64_t* lastWrite) {
  return FileTimesOf(WideToUtf8(path), creation, lastAccess, lastWrite);
}

bool GetFileTimesA(std::string utf8Path, int64_t* creation, int64_t* lastAccess,
                   int64_t* lastWrite) {
  // Linux paths are bytes: the text goes to the file system as it is.
  return FileTimesOf(utf8Path, creation, lastAccess, lastWrite);
}

namespace {

velo::platform::ProbeAnswer ProbeReadable(const std::wstring& path) {
  const std::string p = WideToUtf8(path);
  std::error_code ec;
  // The error code is not examined: a failed look is not a folder, so the path goes on to the read
  // probe, which supplies the answer.
  if (fs::is_directory(velo::platform::NamedStatus(p, ec))) return velo::platform::ProbeListFolder(p);
  return velo::platform::ProbeReadOneByte(p);
}

}  // namespace

bool IsFileReadable(std::wstring path) { return ProbeReadable(path) == velo::platform::ProbeAnswer::kYes; }

bool IsFolderWritable(std::wstring path) {
  const std::string folder = WideToUtf8(path);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return velo::platform::HasWriteAccess(folder);
  // The fresh UUID keeps the probe from meeting a file that is already there.
  const std::string probe = JoinPathA(folder, CreateUuidA());
  bool created = false;
  const bool written = velo::platform::WriteNewFile(probe, probe, &created);
  // Nothing was created, so nothing may be removed: whatever has that name is not ours.
  if (!created) return false;
  // Removed even when the write failed halfway, for example on a full disk. A probe that cannot be
  // removed makes the answer false.
  fs::remove(probe, ec);
  return written && !ec;
}

bool IsFileLocked(std::wstring path) {
  return !velo::platform::CanOpenExclusively(WideToUtf8(path));
}

bool IsImageFileA(std::string utf8Path) {
  std::error_code ec;
  if (!fs::is_regular_file(velo::platform::NamedStatus(utf8Path, ec))) return false;
  // Zeroed because a short file fills only its front. A negative count alone is a failure, so a
  // two-byte file "BM" still passes as an image.
  unsigned char head[12] = {};
  if (velo::platform::ReadFileHead(utf8Path, head, sizeof head) < 0) return false;
  return HasImageSignature(head);
}

bool IsImageFileW(std::wstring path) { return IsImageFileA(WideToUtf8(path)); }

bool IsFileReadable(std::wstring path, const velo::platform::FileAccount& account) {
  // Folds kUnknown into false; a caller that must tell the two apart uses ProbeFileReadable.
  return ProbeFileReadable(path, account) == velo::platform::ProbeAnswer::kYes;
}

velo::platform::ProbeAnswer ProbeFileReadable(std::wstring path, const velo::platform::FileAccount& account) {
  return velo::platform::RunAsAccount(account, [&] { return ProbeReadable(path); }, velo::platform::ProbeAnswer::kNo);
}

bool IsFileLocked(std::wstring path, const velo::platform::FileAccount& account) {
  // The inner call has no account argument, so it picks the plain overload and does not recurse.
  return velo::platform::RunAsAccount(account, [&] { return IsFileLocked(path); }, true);
}

bool IsImageFileW(std::wstring path, const velo::platform::FileAccount& account) {
  return velo::platform::RunAsAccount(account, [&] { return IsImageFileW(path); }, false);
}

bool IsNonEmptyFolder(std::wstring path, const velo::platform::FileAccount& account) {
  const fs::path folder = WideToUtf8(path);
  return velo::platform::RunAsAccount(
      account,
      [&] {
        std::error_code ec;
        if (!fs::is_directory(velo::platform::NamedStatus(folder, ec))) return false;
        // A folder that cannot be listed answers false, not "non-empty".
        return !velo::platform::NamedIsEmpty(folder, ec) && !ec;
      },
      false);
}

bool HasSystemAttribute(std::wstring path, const velo::platform::FileAccount& account) {
  const std::string native = WideToUtf8(path);
  return velo::platform::RunAsAccount(
      account,
      [&] {
        return (velo::platform::GetFileAttributes(native) & velo::platform::kFileAttributeSystem) != 0;
      },
      true);
}

bool GetFileTimesW(std::wstring path, int64_t* creation, int64_t* lastAccess, int64_t* lastWrite,
                   const velo::platform::FileAccount& account) {
  return velo::platform::RunAsAccount(
      account, [&] { return GetFileTimesW(path, creation, lastAccess, lastWrite); }, false);
}

std::wstring NormalizeFolderPath(std::wstring path) {
  const fs::path p = WideToUtf8(path);
  std::error_code ec;
  const fs::path resolved = fs::canonical(Absolute(p), ec);
  if (!ec) {
    std::string text = resolved.string();
    // "/" already ends with a slash and must not become "//".
    if (text.empty() || text.back() != '/') text.push_back('/');
    return Utf8ToWide(text);
  }
  // Spelling keeps a trailing slash the caller wrote, so it is cut here to give missing paths one
  // form.
  return Utf8ToWide(WithoutTrailingSlash(ResolveBySpelling(Absolute(p)).string()));
}

bool IsProtectedFolderPath(std::wstring path) {
  const std::wstring target = FoldedFolder(NormalizeFolderPath(path));
  std::vector<fs::path> folders;
  for (int csidl : {velo::platform::kCsidlCommonStartMenu, velo::platform::kCsidlProgramFiles,
                    velo::platform::kCsidlProgramFilesX86, velo::platform::kCsidlCommonAppData,
                    velo::platform::kCsidlStartMenu, velo::platform::kCsidlWindows})
    if (auto folder = velo::platform::GetShellFolderPath(csidl)) folders.push_back(*folder);
  for (const auto& folder : velo::platform::SystemFolders()) folders.push_back(folder);

  // The root folder is protected itself, not what lies below it.
  bool inside = target == L"/";
  for (const auto& folder : folders) {
    // The protected folders are resolved too, so one that is a link is compared by its real place.
    // A missing "/USR/Local/x" becomes "/usr/local/x/" and is caught by the prefix "/usr/".
    const std::wstring prefix = FoldedFolder(NormalizeFolderPath(Utf8ToWide(folder.string())));
    // A shell folder that resolved to "/" (a root set to "/") would take in
    // every path; "/" is handled above.
    if (prefix != L"/" && StartsWith(target, prefix)) inside = true;
  }
  return inside;
}

bool CreateFoldersForUser(const std::string& utf8Path, std::error_code& ec) {
  ec.clear();
  if (utf8Path.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  std::vector<fs::path> missing;
  // Collects missing folders from the innermost outwards. A relative path ends the loop when its
  // parent becomes empty.
  for (fs::path folder = fs::path(utf8Path).lexically_normal(); !folder.empty();) {
    std::error_code look;
    // The link itself is examined, so a dangling link counts as present and no folder is made in
    // its place.
    if (fs::exists(fs::symlink_status(folder, look))) break;
    missing.push_back(folder);
    const fs::path parent = folder.parent_path();
    // The root is its own parent; without this stop the loop would not end.
    if (parent == folder) break;
    folder = parent;
  }
  // Outermost first, as mkdir needs an existing parent: for "/home/u/a/b" with "/home/u" present,
  // "a" is made before "b".
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0) {
      // Made by someone else meanwhile, or the same folder listed twice because the path ended in
      // "/". Its rights are left alone, since only folders made here are widened.
      if (errno == EEXIST) continue;
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
    // Widened through a descriptor of the folder just made: a link put in
    // its place meanwhile is not followed to another file.
    const int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Widening is best effort: a failed open or fchmod does not fail the call.
    if (fd >= 0) {
      ::fchmod(fd, 0755);
      ::close(fd);
    }
  }
  std::error_code look;
  // Decides the result, because EEXIST above may also have meant a plain file. This look follows
  // links, so a link to a folder passes.
  if (fs::is_directory(utf8Path, look)) return true;
  ec = look ? look : std::make_error_code(std::errc::not_a_directory);
  return false;
}
