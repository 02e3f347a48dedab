/*
 * Keeps what a fake peer has received, one FileRecord per transfer id, folder and file name, and
 * saves each record's progress as JSON so that a later run can resume. TransferStore::Open checks
 * the names, derives the paths and loads earlier progress; callers then share the record. Methods
 * ending in Locked take no lock themselves and need the record's mutex held by the caller.
 * Progress is saved in two steps, a numbered snapshot under that mutex and a file write under a
 * separate one, so that the write can happen after the mutex is released.
 */
#include "testkit/transfer/TransferStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "testkit/transfer/PeerCipher.h"

namespace velo::testkit {

namespace fs = std::filesystem;

namespace {

// A reversible file name for a record key: every byte outside a small safe
// set is written as %XX; very long keys become a hash.
std::string KeyFileName(const std::string& key) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : key) {
    // The percent sign is itself escaped, which keeps the encoding reversible: "sub\a.txt" becomes
    // "sub%5Ca.txt".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  // The limit leaves room for the suffixes added later, such as ".json.new", within the usual 255
  // bytes of a file name. A tilde in a key is escaped, so an encoded key never looks like a hashed
  // one.
  if (out.size() > 180 || out == "." || out == "..") out = "~" + Sha256Hex(key);
  return out;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void String(Writer& w, const std::string& text) { w.String(text.data(), static_cast<rapidjson::SizeType>(text.size())); }

}  // namespace

// Wall-clock time, which can jump when the system clock is set, so it does not suit measuring
// durations.
int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes a side file and renames it over the path, so a reader sees either the old content or the
// new, never a part. The side name is fixed, so writers of one path must take turns, as
// WriteProgress ensures with saveMutex_. A failure to create the folder shows up as a failed open.
bool ReplaceFile(const fs::path& path, const std::string& bytes, unsigned mode, std::string& error) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path side = path.string() + ".new";
  const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    error = "cannot create " + side.string() + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before close and unlink, which may change errno.
      error = "cannot write " + side.string() + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(side.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(side.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + side.string() + ": " + std::strerror(errno);
    ::unlink(side.c_str());
    return false;
  }
  return true;
}

FileRecord::FileRecord(std::string transferId_, std::string folder_, std::string name_, fs::path plainPath_,
                       fs::path streamPath_, fs::path progressPath_)
    : transferId(std::move(transferId_)),
      folder(std::move(folder_)),
      name(std::move(name_)),
      plainPath(std::move(plainPath_)),
      streamPath(std::move(streamPath_)),
      progressPath(std::move(progressPath_)) {}

FileRecord::~FileRecord() {
  if (fd_ >= 0) ::close(fd_);
}

// Forgets the received data but keeps what was announced: the sizes, the encrypted flag and the
// folder flag. The progress file is not touched here; it changes with the next save.
void FileRecord::ResetLocked() {
  held.Clear();
  slices.clear();
  partETags.clear();
  partStarts.clear();
  completed = false;
  uploadId.clear();
  if (fd_ >= 0) {
    if (::ftruncate(fd_, 0) != 0) {
      // The ranges are forgotten anyway; stale bytes are overwritten or
      // never named by the record.
    }
  } else {
    // The file may not exist yet, so the result is ignored.
    std::error_code ec;
    fs::resize_file(encrypted ? streamPath : plainPath, 0, ec);
  }
}

int FileRecord::StreamDescriptorLocked() {
  if (fd_ >= 0) return fd_;
  // The path is chosen at the first successful open and the descriptor then stays until the record
  // is destroyed, so encrypted must be settled before that. There is no O_TRUNC, since bytes of an
  // earlier run are needed to resume. The record owns the descriptor; after a failure the next
  // call tries again.
  const fs::path& path = encrypted ? streamPath : plainPath;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  return fd_;
}

bool FileRecord::SaveLocked(std::string& error) { return WriteProgress(ProgressLocked(), error); }

bool FileRecord::WriteProgress(const ProgressText& progress, std::string& error) {
  std::lock_guard<std::mutex> lock(saveMutex_);
  // Snapshots may arrive out of order. If number 5 is already written, number 4 is dropped and
  // counts as saved, because 5 holds the later state. A failed write leaves progressWritten_
  // alone, so a later attempt is not skipped.
  if (progress.sequence <= progressWritten_) return true;
  if (!ReplaceFile(progressPath, progress.text, 0644, error)) return false;
  progressWritten_ = progress.sequence;
  return true;
}

FileRecord::ProgressText FileRecord::ProgressLocked() {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("transferId");
  String(w, transferId);
  w.Key("folder");
  String(w, folder);
  w.Key("fileName");
  String(w, name);
  w.Key("announced");
  w.Bool(announced);
  w.Key("fileSize");
  w.Uint64(size);
  w.Key("encrypted");
  w.Bool(encrypted);
  w.Key("streamSize");
  w.Uint64(streamSize);
  w.Key("isFolder");
  w.Bool(isFolder);
  w.Key("uploadId");
  String(w, uploadId);
  w.Key("completed");
  w.Bool(completed);
  w.Key("held");
  w.StartArray();
  for (const auto& [b, e] : held.Ranges()) {
    w.StartArray();
    w.Uint64(b);
    w.Uint64(e);
    w.EndArray();
  }
  w.EndArray();
  w.Key("slices");
  w.StartArray();
  for (const auto& [b, e] : slices) {
    w.StartArray();
    w.Uint64(b);
    w.Uint64(e);
    w.EndArray();
  }
  w.EndArray();
  w.Key("partETags");
  w.StartObject();
  for (const auto& [n, tag] : partETags) {
    w.Key(std::to_string(n).c_str());
    String(w, tag);
  }
  w.EndObject();
  w.Key("partStarts");
  w.StartArray();
  for (const auto& [n, first] : partStarts) {
    w.StartArray();
    w.Uint64(n);
    w.Uint64(first);
    w.EndArray();
  }
  w.EndArray();
  w.EndObject();
  // The number is taken under the same lock as the state, so a higher number always means a later
  // state.
  return ProgressText{std::string(buffer.GetString(), buffer.GetSize()), ++progressTaken_};
}

// Returns false and leaves the record unchanged if the file is missing or is not a JSON object.
// Members that are absent or of the wrong type read as zero or false, or are skipped. Ranges are
// added without clearing first, so this is meant for a new record.
bool FileRecord::LoadFromDisk() {
  std::ifstream in(progressPath, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  rapidjson::Document d;
  d.Parse(text.str().c_str());
  if (d.HasParseError() || !d.IsObject()) return false;
  auto u64 = [&](const char* key) { return d.HasMember(key) && d[key].IsUint64() ? d[key].GetUint64() : 0; };
  auto flag = [&](const char* key) { return d.HasMember(key) && d[key].IsBool() && d[key].GetBool(); };
  std::lock_guard<std::mutex> lock(mutex);
  announced = flag("announced");
  size = u64("fileSize");
  encrypted = flag("encrypted");
  streamSize = u64("streamSize");
  isFolder = flag("isFolder");
  completed = flag("completed");
  if (d.HasMember("uploadId") && d["uploadId"].IsString()) uploadId = d["uploadId"].GetString();
  auto pairs = [&](const char* key, auto&& add) {
    if (!d.HasMember(key) || !d[key].IsArray()) return;
    for (const auto& p : d[key].GetArray())
      if (p.IsArray() && p.Size() == 2 && p[0].IsUint64() && p[1].IsUint64()) add(p[0].GetUint64(), p[1].GetUint64());
  };
  pairs("held", [&](uint64_t b, uint64_t e) { held.Add(b, e); });
  pairs("slices", [&](uint64_t b, uint64_t e) { slices[b] = e; });
  if (d.HasMember("partETags") && d["partETags"].IsObject())
    for (const auto& m : d["partETags"].GetObject())
      if (m.value.IsString()) partETags[std::strtoull(m.name.GetString(), nullptr, 10)] = m.value.GetString();
  pairs("partStarts", [&](uint64_t n, uint64_t first) { partStarts[n] = first; });
  return true;
}

std::string FileRecord::ResumeObjectLocked() const {
  if (slices.empty()) return {};
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("transferId");
  String(w, transferId);
  w.Key("fileName");
  String(w, name);
  w.Key("fileSize");
  w.Uint64(size);
  w.Key("fileSliceList");
  w.StartArray();
  for (const auto& [start, last] : slices) {
    // A slice counts the bytes held without a gap from its start; a slice
    // of an empty file is complete as soon as it was announced.
    const uint64_t end = streamSize == 0 ? start : last + 1;
    // slices holds the last byte inclusively while end is exclusive. A slice 0 to 99 with bytes 0
    // to 39 held reports 40 bytes and is not completed.
    const uint64_t heldBytes = held.HeldFrom(start, end);
    w.StartObject();
    w.Key("transferStartOffset");
    w.Uint64(start);
    w.Key("transferEndOffset");
    w.Uint64(last);
    w.Key("totalTransferBytes");
    w.Uint64(heldBytes);
    w.Key("transferCompleted");
    w.Bool(heldBytes == end - start);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return buffer.GetString();
}

std::string FileRecord::ResumePartsLocked() const {
  if (partETags.empty()) return {};
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartArray();
  for (const auto& [part, eTag] : partETags) {
    const auto first = partStarts.find(part);
    // An eTag without a known start offset cannot be sized, so the part is left out.
    if (first == partStarts.end()) continue;
    const auto slice = slices.find(first->second);
    // The part's length comes from the slice that begins at the same offset; without one the range
    // is empty. A slice 100 to 199 gives end 200.
    const uint64_t end = slice == slices.end() ? first->second : slice->second + 1;
    w.StartObject();
    w.Key("partNum");
    w.Uint64(part);
    w.Key("eTag");
    String(w, eTag);
    w.Key("size");
    w.Uint64(held.HeldFrom(first->second, end));
    w.EndObject();
  }
  w.EndArray();
  return buffer.GetString();
}

TransferStore::TransferStore(fs::path root) : root_(std::move(root)) {}

bool TransferStore::SafeName(const std::string& name) {
  // Bytes from 0x80 up pass the checks below, so UTF-8 names are accepted.
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  // A drive part ("C:") would name another root on the peer's side.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return true;
}

bool TransferStore::SplitFolder(const std::string& folder, std::vector<std::string>& parts) {
  parts.clear();
  std::string current;
  auto flush = [&]() {
    // Leading, trailing and doubled separators give empty parts, which are dropped: "\a//b\"
    // becomes "a" and "b". An empty folder gives no parts and succeeds.
    if (current.empty()) return true;
    if (!SafeName(current)) return false;
    parts.push_back(current);
    current.clear();
    return true;
  };
  for (char c : folder) {
    if (c == '\\' || c == '/') {
      if (!flush()) return false;
    } else {
      current += c;
    }
  }
  return flush();
}

std::string TransferStore::TransferFolderName(const std::string& transferId) {
  // Names starting with a tilde are kept for hashed ids, so a literal id cannot collide with one.
  // SafeName runs first because it refuses the empty string, which makes transferId[0] valid.
  if (SafeName(transferId) && transferId.size() <= 100 && transferId[0] != '.' && transferId[0] != '~')
    return transferId;
  return "~" + Sha256Hex(transferId).substr(0, 32);
}

fs::path TransferStore::FilePath(const std::string& transferId, const std::string& folder,
                                 const std::string& name) const {
  std::vector<std::string> parts;
  // An empty path tells the callers that a name was refused.
  if (!SafeName(name) || !SplitFolder(folder, parts)) return {};
  fs::path path = root_ / TransferFolderName(transferId) / "files";
  for (const auto& part : parts) path /= part;
  return path / name;
}

std::shared_ptr<FileRecord> TransferStore::Open(const std::string& transferId, const std::string& folder,
                                                const std::string& name, std::string& error) {
  const fs::path plain = FilePath(transferId, folder, name);
  if (plain.empty()) {
    error = "unsafe file or folder name";
    return nullptr;
  }
  // Folder and name cannot contain a newline after the check above, so the last two newlines
  // separate the three values without ambiguity, whatever the id contains.
  const std::string key = transferId + '\n' + folder + '\n' + name;
  // Held while the progress is loaded, so two callers with the same key get one record, already
  // filled.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(key);
  if (it != records_.end()) return it->second;
  const fs::path transferRoot = root_ / TransferFolderName(transferId);
  // Folder and name become one flat file name, so the stream and progress folders need no
  // subfolders.
  const std::string keyName = KeyFileName(folder + "\\" + name);
  auto record = std::make_shared<FileRecord>(transferId, folder, name, plain,
                                             transferRoot / ".stream" / (keyName + ".bin"),
                                             transferRoot / ".progress" / (keyName + ".json"));
  // A false result is normal for a new file, and the record then starts empty.
  record->LoadFromDisk();
  records_.emplace(key, record);
  return record;
}

// Creates the directory at once without making a record; one that already exists counts as
// success.
bool TransferStore::MakeFolder(const std::string& transferId, const std::string& folder, const std::string& name,
                               std::string& error) {
  const fs::path path = FilePath(transferId, folder, name);
  if (path.empty()) {
    error = "unsafe file or folder name";
    return false;
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    error = "cannot create " + path.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// Returns a copy of the pointers, so the caller can go through them without holding mutex_.
// Reading a record's fields still needs that record's own mutex.
std::vector<std::shared_ptr<FileRecord>> TransferStore::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<FileRecord>> out;
  for (const auto& [k, r] : records_) out.push_back(r);
  return out;
}

}  // namespace velo::testkit
