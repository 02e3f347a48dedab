// Properties, target paths, the partial file, the write-waiting slices and
// the resume record of a download file record.
#include "transfer/model/DownloadFileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <cwctype>
#include <filesystem>
#include <optional>
#include <typeinfo>

#include <boost/lexical_cast.hpp>
#include <rapidjson/stringbuffer.h>

#include "common/CryptoHelper.h"
#include "common/ErrorTexts.h"
#include "common/JsonValue.h"
#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "common/VeloJsonWriter.h"
#include "platform/FileTags.h"
#include "platform/NoFollowFile.h"
#include "request/AnswerBounds.h"
#include "transfer/model/FileRecordKeys.h"
#include "transfer/model/RecordValue.h"

namespace {

using namespace record_value;

void EmptyBufferQueue(const boost::shared_ptr<CFileSlice>& slice) {
  auto download = boost::dynamic_pointer_cast<CDownloadFileSlice>(slice);
  if (!download) return;
  while (download->PopBuffer()) {
  }
}

// "C:" and the like at the start of a name: a drive on the peer's side.
bool HasDriveLetter(const std::wstring& text) {
  return text.size() >= 2 && text[1] == L':' && std::iswalpha(static_cast<wint_t>(text[0]));
}

// Why a plain name (no folder part) cannot be used, or empty when it can.
std::wstring PlainNameProblem(const std::wstring& name) {
  // No file system here takes a longer name; a server's long name is cut
  // when it is read and still lands here.
  if (std::wstring bound = NameBoundProblem(name); !bound.empty()) return bound;
  if (name.find(L'\0') != std::wstring::npos) return L"holds a NUL character";
  // A control character would hide the file's real name from whoever reads it.
  for (wchar_t c : name)
    if (c < 0x20 || c == 0x7f) return L"holds a control character";
  if (name.find(L'/') != std::wstring::npos || name.find(L'\\') != std::wstring::npos)
    return L"holds a path separator";
  if (name == L"." || name == L"..") return L"names a folder, not a file";
  if (HasDriveLetter(name)) return L"starts with a drive letter";
  return {};
}

// Why a folder name relative to the download folder cannot be used, or
// empty when it can. Expects native separators.
std::wstring FolderNameProblem(const std::wstring& folder) {
  if (std::wstring bound = NameBoundProblem(folder); !bound.empty()) return bound;
  if (folder.find(L'\0') != std::wstring::npos) return L"holds a NUL character";
  if (!folder.empty() && folder[0] == L'/') return L"is an absolute path";
  if (HasDriveLetter(folder)) return L"starts with a drive letter";
  size_t begin = 0;
  while (begin <= folder.size()) {
    size_t end = folder.find(L'/', begin);
    if (end == std::wstring::npos) end = folder.size();
    if (folder.compare(begin, end - begin, L"..") == 0) return L"climbs out with \"..\"";
    begin = end + 1;
  }
  return {};
}

// Where the path really leads: a link as the last entry is followed even
// when its target does not exist yet (opening with O_CREAT would create the
// target), then the result is normalised. Empty for a loop of links.
std::wstring ResolvedTarget(const std::wstring& path) {
  namespace fs = std::filesystem;
  fs::path p = WideToUtf8(path);
  std::error_code ec;
  for (int hops = 0; fs::is_symlink(p, ec); ++hops) {
    if (hops == 40) return {};
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) return {};
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return NormalizeFolderPath(Utf8ToWide(p.string()));
}

std::wstring WithTrailingSlash(std::wstring path) {
  if (path.empty() || path.back() != L'/') path.push_back(L'/');
  return path;
}

}  // namespace

CDownloadFileInfo::~CDownloadFileInfo() { CloseWriteFile(); }

// ---- stored text ----

void CDownloadFileInfo::SetValue(const char* key, const char* value) {
  CTransferFileInfo::SetValue(key, value);
  if (!key) return;
  const std::string text = value ? value : "";
  if (Is(key, KEY_CREATED_SLICE_SIZE)) {
    SetCreatedSliceSize(ToUint64(text));
  } else if (Is(key, KEY_ORIG_FILE_SIZE)) {
    uint64_t size;
    try {
      size = ToUint64(text);
    } catch (const boost::bad_lexical_cast&) {
      const int64_t fileSize = GetFileSize();
      size = fileSize > 0 ? static_cast<uint64_t>(fileSize) : 0;
    }
    SetOrigFileSize(size);
  } else if (Is(key, KEY_FIRST_SCHEDULE)) {
    SetFirstSchedule(ToFlag(text));
  } else if (Is(key, KEY_IS_TEMP_SIZE)) {
    isTempSize = ToFlag(text);
  } else if (Is(key, KEY_VELOTRA_FILE_NAME)) {
    SetVelotraFileName(Utf8ToWide(text));
  }
}

// ---- properties ----

void CDownloadFileInfo::SetOrigFileSize(uint64_t value) { Write(origFileSizeLock, origFileSize, value); }
uint64_t CDownloadFileInfo::GetOrigFileSize() const { return Read(origFileSizeLock, origFileSize); }
void CDownloadFileInfo::SetFirstSchedule(bool value) { Write(firstScheduleLock, firstSchedule, value); }
bool CDownloadFileInfo::IsFirstSchedule() const { return Read(firstScheduleLock, firstSchedule); }
void CDownloadFileInfo::SetDuplicateChecked(bool value) { Write(duplicateCheckedLock, duplicateChecked, value); }
bool CDownloadFileInfo::IsDuplicateChecked() const { return Read(duplicateCheckedLock, duplicateChecked); }
void CDownloadFileInfo::SetDownloadStartSent(bool value) { Write(downloadStartSentLock, downloadStartSent, value); }
bool CDownloadFileInfo::IsDownloadStartSent() const { return Read(downloadStartSentLock, downloadStartSent); }
void CDownloadFileInfo::SetDownloadFileInfoSent(bool value) {
  Write(downloadFileInfoSentLock, downloadFileInfoSent, value);
}
bool CDownloadFileInfo::IsDownloadFileInfoSent() const {
  return Read(downloadFileInfoSentLock, downloadFileInfoSent);
}
void CDownloadFileInfo::SetDownloadPath(std::wstring value) { Write(downloadPathLock, downloadPath, std::move(value)); }
std::wstring CDownloadFileInfo::GetDownloadPath() const { return Read(downloadPathLock, downloadPath); }
void CDownloadFileInfo::SetVelotraFileName(std::wstring value) {
  Write(velotraFileNameLock, velotraFileName, std::move(value));
}
std::wstring CDownloadFileInfo::GetVelotraFileName() const { return Read(velotraFileNameLock, velotraFileName); }

void CDownloadFileInfo::MakeVelotraFileName(const std::wstring& suffix) {
  // The name is read first: this record's property locks are taken one at a time.
  SetVelotraFileName(GetNewFileName() + suffix);
}

void CDownloadFileInfo::SetExecute(bool value) { Write(executeLock, execute, value); }
bool CDownloadFileInfo::IsExecute() const { return Read(executeLock, execute); }
void CDownloadFileInfo::SetSliceCreationDone(bool value) { Write(sliceCreationDoneLock, sliceCreationDone, value); }
bool CDownloadFileInfo::IsSliceCreationDone() const { return Read(sliceCreationDoneLock, sliceCreationDone); }
void CDownloadFileInfo::SetCreatedSliceSize(uint64_t value) { Write(createdSliceSizeLock, createdSliceSize, value); }
uint64_t CDownloadFileInfo::GetCreatedSliceSize() const { return Read(createdSliceSizeLock, createdSliceSize); }
void CDownloadFileInfo::SetWriteOffset(int64_t value) { Write(writeOffsetLock, writeOffset, value); }
int64_t CDownloadFileInfo::GetWriteOffset() const { return Read(writeOffsetLock, writeOffset); }

// ---- target paths ----

std::wstring CDownloadFileInfo::BuildTargetPath(const std::wstring& name, TransferErrorInfo* error,
                                                bool followLinks) const {
  if (name.empty()) return {};
  const std::wstring folder = GetDownloadPath();
  std::wstring subFolder = GetFolderName();
  // Peers send the folder in Windows form.
  for (wchar_t& c : subFolder) {
    if (c == L'\\') c = L'/';
  }

  std::wstring problem;
  std::wstring offender;
  if (!(problem = FolderNameProblem(subFolder)).empty()) {
    offender = GetFolderName();
    problem = L"folder name " + problem;
  } else if (!(problem = PlainNameProblem(name)).empty()) {
    offender = name;
    problem = L"file name " + problem;
  }

  std::wstring path = folder;
  if (!subFolder.empty()) path = JoinPathW(path, subFolder);
  path = JoinPathW(path, name);

  if (problem.empty() && !NameBoundProblem(path).empty()) {
    offender = path;
    problem = L"path is longer than " + std::to_wstring(kMaxNamePathBytes) + L" bytes";
  }
  if (problem.empty() && followLinks) {
    // Links inside the download folder could still lead out of it.
    const std::wstring root = WithTrailingSlash(NormalizeFolderPath(folder));
    const std::wstring target = ResolvedTarget(path);
    if (target.size() <= root.size() || target.compare(0, root.size(), root) != 0) {
      offender = path;
      problem = L"target lies outside the download folder";
    }
  }
  if (problem.empty()) return path;

  if (error) {
    error->SetType(ERROR_TITLE_FILE_ACCESS);
    error->SetCode(ERROR_CODE_FILE_ACCESS);
    error->SetMessage(ERROR_MSG_UNSAFE_DOWNLOAD_NAME);
    error->SetDetail(problem + L": \"" + offender + L"\"");
    error->SetStep(ERROR_STEP_DOWNLOAD_PATH);
    error->SetFileName(GetFileName());
    error->SetTextA(GetUniqueId());
    error->SetExtra(folder);
    // The name will not change on a retry, and the fault is the local target's.
    error->SetFlag1(false);
    error->MarkFlag4();
  }
  return {};
}

std::wstring CDownloadFileInfo::GetVelotraFilePath(TransferErrorInfo* error) const {
  return BuildTargetPath(GetVelotraFileName(), error);
}

std::wstring CDownloadFileInfo::GetDownloadFullPath(TransferErrorInfo* error) const {
  return BuildTargetPath(GetNewFileName(), error);
}

std::wstring CDownloadFileInfo::GetRecordedVelotraFilePath() const {
  return BuildTargetPath(GetVelotraFileName(), nullptr, false);
}

std::wstring CDownloadFileInfo::GetRecordedDownloadFullPath() const {
  return BuildTargetPath(GetNewFileName(), nullptr, false);
}

// ---- the partial file ----

namespace {

// Splits path into the download folder and the part below it. A path outside
// the folder (a caller's own path) keeps its folder as given and only its
// name is opened without following a link.
void SplitBelowFolder(const std::wstring& folder, const std::wstring& path, std::wstring& base,
                      std::wstring& relative) {
  std::wstring prefix = folder;
  while (prefix.size() > 1 && prefix.back() == L'/') prefix.pop_back();
  if (!prefix.empty() && prefix != L"/") prefix += L'/';
  if (!folder.empty() && path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
    base = folder;
    relative = path.substr(prefix.size());
    return;
  }
  const size_t slash = path.rfind(L'/');
  base = slash == std::wstring::npos ? L"." : (slash == 0 ? L"/" : path.substr(0, slash));
  relative = slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool CDownloadFileInfo::OpenWriteFile(const std::wstring& path) {
  // The target was checked when its path was built, but the service runs as
  // root and a folder below the download folder can be swapped for a link
  // between that check and this open. So the open itself is the check: it
  // goes from the download folder's descriptor down without following any
  // link and cannot leave the folder.
  std::wstring base, relative;
  SplitBelowFolder(GetDownloadPath(), path, base, relative);
  bool opened = false;
  {
    WriteLock guard(writeFileLock);
    writeFile.Close();
    opened = writeFile.OpenBeneathForUser(base, relative, _O_BINARY | _O_RDWR | _O_CREAT);
  }
  // A new descriptor stands at the start: an offset kept from an earlier
  // descriptor would make the writer skip a seek it needs.
  SetWriteOffset(0);
  return opened;
}

bool CDownloadFileInfo::OpenPartialFileForReading(CVeloLogFile& file) const {
  const std::wstring partial = GetVelotraFilePath();
  if (partial.empty()) return false;
  std::wstring base, relative;
  SplitBelowFolder(GetDownloadPath(), partial, base, relative);
  return file.OpenBeneath(base, relative, _O_BINARY | _O_RDONLY);
}

namespace {

// The names of the tags a download puts on the files it makes.
constexpr char kOwnerTagName[] = "velotra.download";
constexpr char kPartialTagName[] = "velotra.partial";

// Opens `path` below `folder` for reading, as OpenWriteFile opens (nothing
// followed); -1 when it cannot be opened.
int OpenBelowFolder(const std::wstring& folder, const std::wstring& path) {
  std::wstring base, relative;
  SplitBelowFolder(folder, path, base, relative);
  return velo::platform::OpenInFolder(WideToUtf8(base), WideToUtf8(relative), O_RDONLY);
}

// A regular file of this process's user carrying `owner`, and no larger
// than `maxSize` when one is given.
bool IsOwnFile(int fd, const std::string& owner, std::optional<int64_t> maxSize) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return false;
  if (maxSize && info.st_size > *maxSize) return false;
  const std::optional<std::string> tag = velo::platform::ReadFileTag(fd, kOwnerTagName);
  return tag && !owner.empty() && *tag == owner;
}

}  // namespace

std::string CDownloadFileInfo::OwnerTag(const std::string& transferId) const {
  std::string named = transferId;
  for (const std::wstring& part : {GetFolderName(), GetFileName(), GetUrlText()}) {
    named += '\0';
    named += WideToUtf8(part);
  }
  return Sha512Base64(named);
}

bool CDownloadFileInfo::CreateTargetFiles(const std::string& transferId) {
  const std::wstring target = GetDownloadFullPath();
  const std::wstring partial = GetVelotraFilePath();
  if (target.empty() || partial.empty()) return false;
  namespace vp = velo::platform;
  const std::string owner = OwnerTag(transferId);
  // Files made for a user (the download's) are the user's to read: 0644,
  // whatever the writer's umask.
  constexpr unsigned kMode = 0644;
  const auto make = [&](const std::wstring& path, const vp::FileTags& tags, bool requireTags) {
    std::wstring base, relative;
    SplitBelowFolder(GetDownloadPath(), path, base, relative);
    return vp::MakeTaggedFileBeneath(WideToUtf8(base), WideToUtf8(relative), kMode, tags, requireTags) !=
           vp::TaggedFileMade::kFailed;
  };
  const bool madeTarget =
      make(target, {{kOwnerTagName, owner}, {kPartialTagName, WideToUtf8(GetVelotraFileName())}}, true);
  const bool madePartial = make(partial, {{kOwnerTagName, owner}}, false);
  return madeTarget && madePartial;
}

bool CDownloadFileInfo::IsOwnPlaceholder(const std::wstring& path, const std::string& owner,
                                         std::wstring* partialName) const {
  const int fd = OpenBelowFolder(GetDownloadPath(), path);
  bool own = IsOwnFile(fd, owner, 0);
  if (own && partialName != nullptr) {
    const std::optional<std::string> partial = velo::platform::ReadFileTag(fd, kPartialTagName);
    *partialName = partial ? Utf8ToWide(*partial) : std::wstring();
    // Only a name beside the file, never a path elsewhere.
    if (partialName->find(L'/') != std::wstring::npos || *partialName == L"." || *partialName == L"..")
      partialName->clear();
  }
  if (fd >= 0) ::close(fd);
  return own;
}

bool CDownloadFileInfo::IsOwnPartialFile(const std::wstring& path, const std::string& owner) const {
  const int fd = OpenBelowFolder(GetDownloadPath(), path);
  const bool own = IsOwnFile(fd, owner, std::nullopt);
  if (fd >= 0) ::close(fd);
  return own;
}

void CDownloadFileInfo::ClearOwnerTags() const {
  const int fd = OpenBelowFolder(GetDownloadPath(), GetDownloadFullPath());
  if (fd < 0) return;
  velo::platform::RemoveFileTag(fd, kOwnerTagName);
  velo::platform::RemoveFileTag(fd, kPartialTagName);
  ::close(fd);
}

bool CDownloadFileInfo::MoveVelotraFileToTarget(TransferErrorInfo* error) {
  const std::wstring partial = GetVelotraFilePath(error);
  if (partial.empty()) return false;
  const std::wstring target = GetDownloadFullPath(error);
  if (target.empty()) return false;
  const std::wstring folder = GetDownloadPath();
  std::wstring fromBase, from, toBase, to;
  SplitBelowFolder(folder, partial, fromBase, from);
  SplitBelowFolder(folder, target, toBase, to);
  if (fromBase != toBase) return false;
  if (!velo::platform::RenameBeneath(WideToUtf8(fromBase), WideToUtf8(from), WideToUtf8(to))) return false;
  ClearOwnerTags();
  return true;
}

bool CDownloadFileInfo::IsWriteFileOpen() const {
  ReadLock guard(writeFileLock);
  return writeFile.IsOpen();
}

bool CDownloadFileInfo::CloseWriteFile() {
  WriteLock guard(writeFileLock);
  if (!writeFile.IsOpen()) return true;
  return writeFile.Close();
}

bool CDownloadFileInfo::ReleaseWriteFile() {
  WriteLock guard(writeFileLock);
  if (!writeFile.IsOpen()) return false;
  writeFile.Close();
  return true;
}

CVeloLogFile& CDownloadFileInfo::GetWriteFile() { return writeFile; }

// ---- slices ----

void CDownloadFileInfo::AddFileSlice(boost::shared_ptr<CFileSlice> slice) {
  if (!slice) return;
  {
    WriteLock guard(fileSliceListLock);
    const int64_t start = slice->GetTransferStartOffset();
    // A slice refused by the list must not wait for the writer either: its
    // data would be written for a range the list does not track.
    if (!fileSlices.emplace(start, slice).second) return;
    if (!slice->IsTransferCompleted()) writeSlices.emplace(start, slice);
  }
  MergeCompletedFileSlices();
}

bool CDownloadFileInfo::IsFileSliceListComplete() {
  ReadLock listGuard(fileSliceListLock);
  if (isTempSize) {
    if (fileSlices.empty()) return false;
    const auto& first = fileSlices.begin()->second;
    return first->IsAssigned() || first->IsTransferCompleted();
  }
  const int64_t fileSize = GetFileSize();
  bool complete = fileSize == 0 || IsFolder();
  bool first = true;
  bool fromZero = false;
  int64_t previousEnd = 0;
  for (const auto& [start, slice] : fileSlices) {
    if (!first && start != previousEnd + 1) break;
    if (!slice->IsAssigned() && !slice->IsTransferCompleted()) break;
    if (start == 0) fromZero = true;
    const int64_t end = slice->GetTransferEndOffset();
    if (fromZero && end + 1 == fileSize) complete = true;
    previousEnd = end;
    first = false;
  }
  return complete;
}

void CDownloadFileInfo::ResetTransferState() {
  CTransferFileInfo::ResetTransferState();
  SetDownloadStartSent(false);
  SetWriteOffset(0);
}

boost::shared_ptr<CFileSlice> CDownloadFileInfo::GetNextWriteSlice() {
  WriteLock guard(fileSliceListLock);
  for (auto it = writeSlices.begin(); it != writeSlices.end();) {
    if (it->second->IsTransferCompleted()) {
      it = writeSlices.erase(it);
      continue;
    }
    auto download = boost::dynamic_pointer_cast<CDownloadFileSlice>(it->second);
    if (download && download->GetBufferCount() > 0) return it->second;
    ++it;
  }
  return {};
}

void CDownloadFileInfo::ResetDownload() {
  ResetTransfer();
  SetFirstSchedule(false);
  SetDownloadStartSent(false);
  SetDownloadFileInfoSent(false);
  SetSliceCreationDone(false);
  // Declared first so that the slices die after the lock is released.
  WaitingSliceMap dropped;
  WriteLock guard(fileSliceListLock);
  for (const auto& [start, slice] : writeSlices) EmptyBufferQueue(slice);
  dropped.swap(writeSlices);
}

void CDownloadFileInfo::ClearWriteSlices() {
  WriteLock guard(fileSliceListLock);
  for (const auto& [start, slice] : writeSlices) EmptyBufferQueue(slice);
}

bool CDownloadFileInfo::IsAllSlicesRequested() const {
  ReadLock guard(fileSliceListLock);
  for (const auto& [start, slice] : fileSlices) {
    if (slice->IsTransferCompleted()) continue;
    auto download = boost::dynamic_pointer_cast<CDownloadFileSlice>(slice);
    if (!download || !download->IsRequested()) return false;
  }
  return true;
}

// ---- resume record ----

std::wstring CDownloadFileInfo::GetResumeInfoJson(const std::wstring& transferId) const {
  using Encoding = rapidjson::UTF32<wchar_t>;
  rapidjson::GenericStringBuffer<Encoding> buffer;
  CVeloJsonWriter<rapidjson::GenericStringBuffer<Encoding>, Encoding, Encoding> writer(buffer);

  const std::wstring filePath = GetFilePath();
  const std::wstring fileName = GetFileName();
  const int64_t fileSize = GetFileSize();
  const bool folder = IsFolder();

  ReadLock guard(fileSliceListLock);
  if (fileSlices.empty()) return {};
  writer.StartObject();
  writer.Key(L"transferId");
  writer.String(transferId.c_str(), static_cast<rapidjson::SizeType>(transferId.size()));
  writer.Key(L"filePath");
  writer.String(filePath.c_str(), static_cast<rapidjson::SizeType>(filePath.size()));
  writer.Key(L"fileName");
  writer.String(fileName.c_str(), static_cast<rapidjson::SizeType>(fileName.size()));
  writer.Key(L"fileSize");
  writer.Int64(fileSize);
  writer.Key(L"isFolder");
  writer.Bool(folder);
  writer.Key(L"fileSliceList");
  writer.StartArray();
  for (const auto& [start, slice] : fileSlices) {
    writer.StartObject();
    writer.Key(L"transferStartOffset");
    writer.Int64(slice->GetTransferStartOffset());
    writer.Key(L"transferEndOffset");
    writer.Int64(slice->GetTransferEndOffset());
    writer.Key(L"totalTransferBytes");
    writer.Int64(slice->GetTotalTransferBytes());
    writer.Key(L"downloadCompleted");
    writer.Bool(slice->IsTransferCompleted());
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
}
