/*
 * Serves the upload actions of the fake transfer server: it hands out keys, announces files, takes
 * their bytes whole or in slices, and closes them after checking size, ETags, decryption and
 * checksums. Each request gets its own call object, so members hold the state of one request,
 * while the FileRecord from the store is shared between requests and guarded by its mutex. Bytes
 * arrive through OnPartBegin and OnPartData, and a failure there waits in refusal_ until Finish
 * answers with it. getFileInfo or a first slice announces a file, slices fill it, and
 * attachFileCompleted refuses one that was never announced.
 */
#include "testkit/transfer/UploadActions.h"

#include <fcntl.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "testkit/transfer/PeerCipher.h"

namespace velo::testkit {

namespace {

// Answer codes the agent reads (see its request handling): 1 a path it may
// not write, 2 a file description that does not hold, 3 an integrity
// mismatch, 4 a file that does not decrypt, 9 an unknown upload id, 11 the
// server key an encrypted file needs.
constexpr int kCodePath = 1;
constexpr int kCodeFileInfo = 2;
constexpr int kCodeIntegrity = 3;
constexpr int kCodeDecrypt = 4;
constexpr int kCodeUploadId = 9;
constexpr int kCodeServerKey = 11;

// Read size for the digest and decryption loops, 1,048,576 bytes, so a large file is never loaded
// whole.
constexpr size_t kIoChunk = 1u << 20;

// The reason goes into the request's notes, while the answer itself is built from the numeric code
// alone.
Answer Refuse(ActionRequest& request, int code, const std::string& why) {
  request.notes.push_back(why);
  return Answer::Code(code);
}

// A flag is on only when its text is exactly "1"; "true" or "01" counts as off.
bool IsOne(const ActionRequest& request, const char* name) { return request.Value(name) == "1"; }

// Runs the digests over [begin, begin + length) of a file.
bool DigestRange(const std::filesystem::path& path, uint64_t begin, uint64_t length, StreamDigests& digests) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buffer(kIoChunk);
  uint64_t done = 0;
  bool ok = true;
  while (done < length) {
    // The last read is cut to what is left of the range: 2.5 MiB is read as 1 MiB, 1 MiB and 0.5
    // MiB, and bytes after the range stay out of the digests.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(begin + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the range did. That is a failure like a read error, so a
    // file shorter than claimed can't pass on the digest of its first part.
    if (n <= 0) {
      ok = false;
      break;
    }
    digests.Update(buffer.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
  digests.Finish();
  return ok;
}

// Compares the integrity texts a request sent with the bytes held; the
// CRC-32 travels as unsigned decimal digits, MD5 and SHA-1 as lower-case hex.
bool IntegrityHolds(const std::filesystem::path& path, uint64_t begin, uint64_t length, const std::string& crc32,
                    const std::string& md5, const std::string& sha1, std::string& why) {
  // The result is read from why, so the caller must pass it in empty; leftover text would count as
  // a mismatch. A digest the request did not send is skipped, and when several differ, why names
  // the last one compared.
  StreamDigests digests;
  if (!DigestRange(path, begin, length, digests)) {
    why = "cannot read the held bytes back";
    return false;
  }
  if (!crc32.empty() && crc32 != digests.crc32Decimal()) why = "crc32 " + crc32 + " != " + digests.crc32Decimal();
  if (!md5.empty() && md5 != digests.md5Hex()) why = "md5 " + md5 + " != " + digests.md5Hex();
  if (!sha1.empty() && sha1 != digests.sha1Hex()) why = "sha1 " + sha1 + " != " + digests.sha1Hex();
  return why.empty();
}

// Builds the path reported to the agent, with backslashes whatever separators the folder used:
// folder "a/b" and name "c.txt" give \a\b\c.txt, an empty folder gives \c.txt. It is answer text
// and is not used to open files.
std::string ServerPath(const std::string& folder, const std::string& name) {
  std::vector<std::string> parts;
  TransferStore::SplitFolder(folder, parts);
  std::string path = "\\";
  for (const auto& part : parts) path += part + "\\";
  return path + name;
}

// The tag depends only on the upload id, the part index and the slice's first and last byte, so
// sending the same slice again yields the same tag. The double quotes are part of the value: 32
// hex digits plus two quotes.
std::string PartETag(const std::string& uploadId, uint64_t index, uint64_t start, uint64_t last) {
  return "\"" +
         Sha256Hex(uploadId + ":" + std::to_string(index) + ":" + std::to_string(start) + ":" + std::to_string(last))
             .substr(0, 32) +
         "\"";
}

// ---------------------------------------------------------------------------

class GetServerInfoCall : public ActionCall {
 public:
  explicit GetServerInfoCall(UploadContext& context) : context_(context) {}
  Answer Finish(ActionRequest& request) override {
    Answer answer = Answer::Code(0);
    // A meta key only ever travels RSA-wrapped: without the agent's public
    // key none is issued.
    if (!request.Value("_public").empty()) {
      const AesKeyPair pair = context_.keys.IssueMetaKey(request.Value("_transferId"));
      answer.Set("meta_key", Base64Encode(pair.key));
      answer.Set("meta_iv", Base64Encode(pair.iv));
    }
    answer.Set("receiver_id", context_.settings.receiverId);
    return answer;
  }

 private:
  UploadContext& context_;
};

// Checks the key the agent presents and hands none out. The answer asks for the public key whether
// the check passed or not.
class GetVerifyKeyCall : public ActionCall {
 public:
  explicit GetVerifyKeyCall(UploadContext& context) : context_(context) {}
  Answer Finish(ActionRequest& request) override {
    const std::string given = request.Value("_verifyKey");
    const std::string& wanted = context_.settings.verifyKey;
    Answer answer;
    // An empty _verifyKey is refused whatever the settings hold. When the settings name no key,
    // any non-empty one is accepted.
    if (given.empty() || (!wanted.empty() && !SecretEquals(given, wanted)))
      answer = Refuse(request, 1, "verify key refused");
    else
      answer = Answer::Code(0);
    answer.publicKeyRequired = true;
    return answer;
  }

 private:
  UploadContext& context_;
};

// What attachFile and getFileInfo share: the file's record, found from the
// request's names, and the writing of a file part at its offset.
class FileCallBase : public ActionCall {
 public:
  explicit FileCallBase(UploadContext& context) : context_(context) {}

 protected:
  // Opens the record named by the request; on failure sets refusal_.
  bool OpenRecord(ActionRequest& request) {
    // Both the part callbacks and Finish call this; the first success fixes the record for the
    // whole request, so all steps work on the same one.
    if (record_) return true;
    std::string error;
    record_ = context_.store.Open(request.Value("_transferId"), request.Value("_folder"),
                                  request.Value("_orig_filename"), error);
    if (!record_) {
      Refusal(request, kCodePath, error + ": " + request.Value("_folder") + " / " + request.Value("_orig_filename"));
      return false;
    }
    return true;
  }

  void Refusal(ActionRequest& request, int code, const std::string& why) {
    // The first refusal wins, and later ones are dropped without a note. Follow-on failures
    // therefore can't hide the cause, and callers may return *refusal_ once a helper has reported
    // false.
    if (!refusal_) refusal_ = Refuse(request, code, why);
  }

  // A missing optional field leaves value as the caller set it, so callers preload their default.
  // An optional field that is present but not a decimal number is still refused.
  bool NumberField(ActionRequest& request, const char* name, uint64_t& value, bool required = true) {
    const std::string text = request.Value(name);
    if (text.empty() && !required) return true;
    if (ParseDecimal(text, value)) return true;
    Refusal(request, kCodeFileInfo, std::string("bad ") + name + " \"" + text + "\"");
    return false;
  }

  // Announces the file's sizes from the request (under the record's lock).
  // False when they contradict what the server holds.
  bool AnnounceLocked(ActionRequest& request, bool& newUpload) {
    // Needs the record's mutex held and record_ set. newUpload comes back true when an earlier
    // announcement was dropped, not when the file is seen for the first time.
    uint64_t size = 0, encryptSize = 0;
    if (!NumberField(request, "_filesize", size)) return false;
    const bool encrypted = IsOne(request, "_encrypt");
    if (encrypted && !NumberField(request, "_encryptFileSize", encryptSize, false)) return false;
    // An encrypted file sent in slices is announced without its encrypted
    // size (its slices bring it), also when it is announced again to go on.
    const bool sized = !encrypted || request.Has("_encryptFileSize");
    const uint64_t streamSize = encrypted && sized ? encryptSize : size;
    FileRecord& r = *record_;
    newUpload = false;
    if (IsOne(request, "_merge")) {
      // A merged stream is announced before anything is packed into it;
      // its slices bring its size. An open stream of the same name goes on.
      if (!r.announced || !r.merged || r.completed) {
        newUpload = r.announced;
        r.ResetLocked();
        r.size = r.streamSize = 0;
      }
      r.announced = r.merged = true;
      // A merged stream is kept as plain even if the request also sets _encrypt, so it is received
      // straight into plainPath.
      r.encrypted = false;
      return true;
    }
    bool same = r.announced && r.size == size && r.encrypted == encrypted;
    // A changed size or encryption flag means another file under the same name, so the bytes held
    // for the old one are forgotten. Stream sizes are compared only when this request really
    // carries one; otherwise a repeated announcement of an encrypted file would wipe its slices.
    if (r.announced && (!same || (sized && r.streamSize != streamSize))) {
      newUpload = true;
      r.ResetLocked();
      same = false;
    }
    r.announced = true;
    r.size = size;
    r.encrypted = encrypted;
    // A repeated announcement without an encrypted size keeps the one the slices brought. For 1000
    // plain and 1016 encrypted bytes, going back to 1000 would put the last 16 bytes outside the
    // stream.
    if (sized || !same) r.streamSize = streamSize;
    return true;
  }

  // Writes one piece of a file part at the part's cursor. Sessions sending
  // other slices of the same file write beside it: the file's descriptor
  // is shared and each write is positioned, so the record's lock is held
  // only for the bookkeeping, never during a write.
  bool WritePiece(ActionRequest& request, const char* data, size_t size) {
    FileRecord& r = *record_;
    const int64_t now = NowMilliseconds();
    uint64_t keep = size;
    // A piece that crosses the limit is cut, not dropped: with cursor_ 90, limit_ 100 and 25
    // bytes, keep is 10. Those 10 are stored and recorded, the refusal is set and the method
    // returns false.
    if (cursor_ + size > limit_) {
      keep = limit_ > cursor_ ? limit_ - cursor_ : 0;
      Refusal(request, kCodeFileInfo, "file part runs past the announced size");
    }
    if (!disableIo_ && keep > 0) {
      // The lock is needed here because the record opens its descriptor on first use and other
      // sessions may ask at the same time. The record owns the descriptor, so this call must not
      // close it.
      if (fd_ < 0) {
        std::lock_guard<std::mutex> lock(r.mutex);
        fd_ = r.StreamDescriptorLocked();
      }
      if (fd_ < 0) {
        Refusal(request, kCodeFileInfo, std::string("cannot open the received file: ") + std::strerror(errno));
        return false;
      }
      size_t done = 0;
      // pwrite may store fewer bytes than asked or be interrupted by a signal, so the loop goes on
      // from done until all kept bytes are written.
      while (done < keep) {
        const ssize_t n = ::pwrite(fd_, data + done, keep - done, static_cast<off_t>(cursor_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          Refusal(request, kCodeFileInfo, std::string("cannot write the received file: ") + std::strerror(errno));
          return false;
        }
        done += static_cast<size_t>(n);
      }
    }
    std::optional<FileRecord::ProgressText> progress;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      FileCounters& c = r.counters;
      // Counts the whole piece, including bytes cut off at the limit and bytes thrown away under
      // _disableIO.
      c.bytesReceived += size;
      if (c.firstByteMs == 0) c.firstByteMs = now;
      c.lastByteMs = now;
      if (!disableIo_ && keep > 0) {
        // Runs after the write loop on purpose: a range entered in held before its bytes were
        // written could reach the progress record and promise data that isn't there. The range is
        // half-open, so 10 bytes at 90 are entered as 90 to 100.
        c.bytesReceivedTwice += r.held.Add(cursor_, cursor_ + keep);
        unsaved_ += keep;
        // Saving waits until this request has stored progressEveryBytes since its last save, so
        // small pieces don't each rewrite the record on disk.
        if (unsaved_ >= context_.settings.progressEveryBytes) progress = TakeProgressLocked();
      }
    }
    if (progress) WriteProgress(request, *progress);
    // The cursor also moves when _disableIO discards the bytes, so the limit check above still
    // holds for such requests.
    cursor_ += keep;
    return keep == size;
  }

  // The progress record in two steps: its text under the record's lock,
  // the write after the lock is released.
  FileRecord::ProgressText TakeProgressLocked() {
    unsaved_ = 0;
    return record_->ProgressLocked();
  }

  // A failed progress write is noted but does not refuse the request.
  void WriteProgress(ActionRequest& request, const FileRecord::ProgressText& progress) {
    std::string error;
    if (!record_->WriteProgress(progress, error)) request.notes.push_back(error);
  }

  // For callers that already hold the record's mutex; the disk write happens under it. Save is the
  // counterpart for callers without the lock: it takes the mutex itself, so calling it with the
  // lock held would lock a std::mutex twice.
  void SaveLocked(ActionRequest& request) {
    std::string error;
    if (!record_->SaveLocked(error)) request.notes.push_back(error);
    unsaved_ = 0;
  }

  // Writes the ranges stored since the last periodic save. Does nothing when the request never got
  // as far as opening a record.
  void Save(ActionRequest& request) {
    if (!record_) return;
    std::optional<FileRecord::ProgressText> progress;
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      progress = TakeProgressLocked();
    }
    WriteProgress(request, *progress);
  }

  // Locks the record itself, so Finish calls it before entering its own locked block.
  void CountRequest() {
    if (!record_) return;
    std::lock_guard<std::mutex> lock(record_->mutex);
    ++record_->counters.requests;
  }

  UploadContext& context_;
  std::shared_ptr<FileRecord> record_;
  // Set by the first failure; Finish turns it into the answer, since the part callbacks can only
  // return false.
  std::optional<Answer> refusal_;
  bool disableIo_ = false;
  bool inPart_ = false;
  // cursor_ is the stream offset of the next byte, limit_ the offset one past the last byte this
  // part may write, and unsaved_ the bytes stored since progress was last taken.
  uint64_t cursor_ = 0, limit_ = 0, unsaved_ = 0;
  int fd_ = -1;  // the record's descriptor, borrowed once opened
};

class GetFileInfoCall : public FileCallBase {
 public:
  using FileCallBase::FileCallBase;

  bool OnPartBegin(ActionRequest& request, const FilePartInfo& part) override {
    // getFileInfo takes one file part, and only when _isAttachFile says the whole file comes with
    // the announcement.
    if (part.field != "_file" || !IsOne(request, "_isAttachFile") || attached_) return false;
    if (!OpenRecord(request)) return false;
    disableIo_ = IsOne(request, "_disableIO");
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      bool fresh = false;
      if (!AnnounceLocked(request, fresh)) return false;
      // Remembered because Finish does not announce again once a part was attached; it reports
      // this value in file_neednewupload.
      newUpload_ = newUpload_ || fresh;
      // A finished file that is attached again starts from nothing. With the old ranges still
      // held, a short second upload would pass the coverage check in Finish.
      if (record_->completed) {
        record_->ResetLocked();
        record_->completed = false;
      }
      limit_ = record_->streamSize;
    }
    cursor_ = 0;
    attached_ = inPart_ = true;
    return true;
  }

  bool OnPartData(ActionRequest& request, const char* data, size_t size) override {
    return WritePiece(request, data, size);
  }

  bool OnPartEnd(ActionRequest&) override {
    inPart_ = false;
    return true;
  }

  // A request that is cut off never gets to Finish's save, so up to progressEveryBytes of stored
  // data would be missing from the record the agent resumes from.
  void OnCut(ActionRequest& request) override { Save(request); }

  Answer Finish(ActionRequest& request) override {
    const std::string name = request.Value("_orig_filename");
    const std::string folder = request.Value("_folder");
    if (IsOne(request, "_empty_folder")) {
      std::string error;
      if (!context_.store.MakeFolder(request.Value("_transferId"), folder, name, error))
        return Refuse(request, kCodePath, error);
      // No record is opened for an empty folder, so Accept answers with an empty upload id.
      return Accept(request, "");
    }
    if (!OpenRecord(request)) return *refusal_;
    CountRequest();
    if (refusal_) {
      Save(request);
      return *refusal_;
    }
    std::string resume;
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      FileRecord& r = *record_;
      // With an attached part the announcement already happened in OnPartBegin, before any byte
      // was written. Without one this request is the announcement, and asking about a completed
      // file opens it for a new upload.
      if (!attached_) {
        bool fresh = false;
        if (!AnnounceLocked(request, fresh)) return *refusal_;
        newUpload_ = fresh;
        if (r.completed) {
          r.ResetLocked();
          r.completed = false;
        }
      }
      const std::string uploadId = request.Value("_uploadId");
      if (!uploadId.empty() && !SecretEquals(uploadId, r.uploadId))
        return Refuse(request, kCodeUploadId, "unknown upload id " + uploadId);
      // An id is made once and then kept with the record, so a resumed upload gets the same one
      // and its earlier part ETags, which are derived from it, still match.
      if (r.uploadId.empty() && context_.settings.issueUploadIds) r.uploadId = "up-" + HexLower(RandomBytes(8));
      if (attached_ && !disableIo_) {
        // An attached file is one slice holding the whole file.
        if (r.streamSize > 0) r.slices[0] = r.streamSize - 1;
        // The ranges are saved before refusing, so what did arrive can still be offered for
        // resuming.
        if (!r.held.Covers(0, r.streamSize)) {
          SaveLocked(request);
          return Refuse(request, kCodeFileInfo, "attached file is shorter than announced");
        }
        // An empty file brings no bytes, so no write ever opens it. Asking for the descriptor
        // creates the file on disk.
        if (r.streamSize == 0) {
          r.slices[0] = 0;
          r.StreamDescriptorLocked();
        }
      }
      SaveLocked(request);
      resume = context_.settings.resumeForm == UploadSettings::ResumeForm::kParts ? r.ResumePartsLocked()
                                                                                  : r.ResumeObjectLocked();
    }
    // Runs after the lock is released, because reading a large file back would hold up other
    // sessions on it. For an encrypted file the checksums are compared with the stream as
    // received, since the plain file is made only on completion.
    if (attached_ && !disableIo_) {
      std::string why;
      const std::string crc = request.Value("_crc32"), md5 = request.Value("_md5");
      if ((!crc.empty() || !md5.empty()) &&
          !IntegrityHolds(record_->encrypted ? record_->streamPath : record_->plainPath, 0, record_->streamSize, crc,
                          md5, "", why))
        return Refuse(request, kCodeIntegrity, "attached file integrity: " + why);
    }
    return Accept(request, resume);
  }

 private:
  Answer Accept(ActionRequest& request, const std::string& resume) {
    const std::string name = request.Value("_orig_filename");
    Answer answer = Answer::Code(0);
    answer.Set("file_origfilename", name);
    answer.Set("file_savefilename", name);
    answer.Set("file_savepath", ServerPath(request.Value("_folder"), name));
    if (context_.settings.sendNeedNewUpload) answer.Set("file_neednewupload", newUpload_ ? "1" : "0");
    answer.Set("file_skip", "0");
    answer.Set("redirect_port", "");
    std::string uploadId;
    // Takes the record's mutex, so Accept must be called after the locked block in Finish has
    // ended.
    if (record_) {
      std::lock_guard<std::mutex> lock(record_->mutex);
      uploadId = record_->uploadId;
    }
    answer.Set("file_uploadid", uploadId);
    answer.Set("file_savefoldertree", "true");
    answer.Set("server_host", "127.0.0.1");
    answer.Set("server_id", "fake-transfer-server");
    answer.Set("server_groupid", "fake");
    answer.Set("server_latitude", "0");
    answer.Set("server_longitude", "0");
    answer.Set("file_resumeinfo", resume);
    return answer;
  }

  bool attached_ = false;
  bool newUpload_ = false;
};

class AttachFileCall : public FileCallBase {
 public:
  using FileCallBase::FileCallBase;

  bool OnPartBegin(ActionRequest& request, const FilePartInfo& part) override {
    if (part.field != "_file" || began_) return false;
    // Set before Prepare runs, so a part refused there is not prepared a second time in Finish.
    began_ = true;
    if (!Prepare(request)) return false;
    inPart_ = true;
    return true;
  }

  bool OnPartData(ActionRequest& request, const char* data, size_t size) override {
    return WritePiece(request, data, size);
  }

  void OnCut(ActionRequest& request) override { Save(request); }

  Answer Finish(ActionRequest& request) override {
    if (IsOne(request, "_empty_folder")) {
      std::string error;
      if (!context_.store.MakeFolder(request.Value("_transferId"), request.Value("_folder"),
                                     request.Value("_orig_filename"), error))
        return Refuse(request, kCodePath, error);
      return Answer::Code(0);
    }
    if (!began_) Prepare(request);  // an empty file sends no file part
    CountRequest();
    if (refusal_) {
      Save(request);
      return *refusal_;
    }
    FileRecord& r = *record_;
    uint64_t index = 0;
    NumberField(request, "_index", index, false);
    std::string etag;
    std::optional<FileRecord::ProgressText> progress;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      if (r.streamSize == 0) r.StreamDescriptorLocked();
      etag = PartETag(r.uploadId, index, start_, last_);
      // Keyed by part number: a part sent again replaces its entry. attachFileCompleted compares
      // the agent's list with these tags, and they are saved below before the answer carries the
      // tag out.
      r.partETags[index] = etag;
      r.partStarts[index] = start_;
      progress = TakeProgressLocked();
    }
    WriteProgress(request, *progress);
    const std::string crc = request.Value("_crc32"), md5 = request.Value("_md5"), sha1 = request.Value("_sha1");
    if (!disableIo_ && (!crc.empty() || !md5.empty() || !sha1.empty())) {
      // The checksums cover the slice unless the request names its own range. Both ends are
      // inclusive: 100 to 199 is tested as Covers(100, 200) and digested over 100 bytes.
      uint64_t begin = start_, end = last_;
      if (!NumberField(request, "_integrity_start_offset", begin, false) ||
          !NumberField(request, "_integrity_end_offset", end, false))
        return *refusal_;
      bool held = false;
      {
        std::lock_guard<std::mutex> lock(r.mutex);
        // The end >= begin test also protects the length below, which would wrap around to a huge
        // unsigned number for a reversed range.
        held = end >= begin && r.held.Covers(begin, end + 1);
      }
      std::string why = held ? "" : "the slice is not held whole";
      if (!held || !IntegrityHolds(r.encrypted ? r.streamPath : r.plainPath, begin, end - begin + 1, crc, md5, sha1,
                                   why))
        return Refuse(request, kCodeIntegrity, "slice integrity: " + why);
    }
    Answer answer = Answer::Code(0);
    answer.Set("file_etag", etag);
    return answer;
  }

 private:
  // Reads the slice's description and places the cursor; false (with a
  // refusal) when the description does not fit the file.
  bool Prepare(ActionRequest& request) {
    if (!OpenRecord(request)) return false;
    disableIo_ = IsOne(request, "_disableIO");
    uint64_t startOffset = 0, origStart = 0, endOffset = 0;
    if (!NumberField(request, "_start_offset", startOffset) ||
        !NumberField(request, "_orig_start_offset", origStart, false) ||
        !NumberField(request, "_end_offset", endOffset, false))
      return false;
    // _orig_start_offset is where the slice began, _start_offset where this request goes on. For a
    // slice sent in one go they are the same.
    if (!request.Has("_orig_start_offset")) origStart = startOffset;
    std::lock_guard<std::mutex> lock(record_->mutex);
    FileRecord& r = *record_;
    bool fresh = false;
    // A slice may be the first the server hears of a file; it then announces the file itself.
    if (!r.announced && !AnnounceLocked(request, fresh)) return false;
    uint64_t size = 0;
    if (!NumberField(request, "_filesize", size)) return false;
    // A merged stream's slices carry its length as packed when each was
    // made, so a later slice may come first.
    if (r.merged && IsOne(request, "_merge")) {
      // The size only grows. If 4096 is known and a slice made at 1024 arrives later, it is raised
      // to 4096 here and passes the size comparison below.
      if (size > r.size) r.size = r.streamSize = size;
      size = r.size;
    }
    if (size != r.size) {
      Refusal(request, kCodeFileInfo, "_filesize " + std::to_string(size) + " differs from the announced " +
                                          std::to_string(r.size));
      return false;
    }
    // An encrypted file sent in slices was announced without its encrypted
    // size (getFileInfo carries it only with an attached file): the slices
    // bring it. An encrypted stream is always longer than the plain file.
    if (r.encrypted && request.Has("_encryptFileSize") && r.streamSize == r.size) {
      uint64_t encryptSize = 0;
      if (!NumberField(request, "_encryptFileSize", encryptSize)) return false;
      if (encryptSize > r.size) r.streamSize = encryptSize;
    }
    const uint64_t stream = r.streamSize;
    if (!request.Has("_end_offset")) endOffset = stream > 0 ? stream - 1 : 0;
    // startOffset may be one past the end, for a slice held in full already: 1000 to 1999 resumed
    // at 2000 is accepted, and limit_ then leaves no room for more bytes.
    const bool fits = stream == 0 ? startOffset == 0 && origStart == 0
                                  : origStart <= startOffset && startOffset <= endOffset + 1 && endOffset < stream;
    if (!fits) {
      Refusal(request, kCodeFileInfo, "slice " + std::to_string(origStart) + "/" + std::to_string(startOffset) + "-" +
                                          std::to_string(endOffset) + " lies outside the announced size " +
                                          std::to_string(stream));
      return false;
    }
    if (r.completed) r.completed = false;
    // Slices are keyed by their original start, so a resumed slice updates its entry and adds no
    // second one. For 1000 to 1999 resumed at 1500 the entry stays 1000 to 1999, cursor_ becomes
    // 1500 and limit_ 2000.
    r.slices[origStart] = endOffset;
    start_ = origStart;
    last_ = endOffset;
    cursor_ = startOffset;
    limit_ = stream == 0 ? 0 : endOffset + 1;
    return true;
  }

  bool began_ = false;
  uint64_t start_ = 0, last_ = 0;
};

class AttachFileCompletedCall : public FileCallBase {
 public:
  using FileCallBase::FileCallBase;

  Answer Finish(ActionRequest& request) override {
    const std::string name = request.Value("_orig_filename");
    if (IsOne(request, "_isfolder") || IsOne(request, "_empty_folder")) {
      std::string error;
      if (!context_.store.MakeFolder(request.Value("_transferId"), request.Value("_folder"), name, error))
        return Refuse(request, kCodePath, error);
      return Answer::Code(0);
    }
    if (!OpenRecord(request)) return *refusal_;
    CountRequest();
    FileRecord& r = *record_;
    uint64_t size = 0;
    if (!NumberField(request, "_filesize", size)) return *refusal_;
    bool encrypted = false;
    uint64_t stream = 0;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      if (!r.announced) return Refuse(request, kCodeFileInfo, "file was never announced");
      if (size != r.size) return Refuse(request, kCodeFileInfo, "_filesize differs from the announced size");
      const std::string uploadId = request.Value("_uploadId");
      if (!uploadId.empty() && !SecretEquals(uploadId, r.uploadId))
        return Refuse(request, kCodeFileInfo, "unknown upload id " + uploadId);
      // The part list is checked only when the request names an upload id, because the ETags were
      // issued under that id.
      if (!uploadId.empty()) {
        std::string why;
        const bool relayed = !request.Value("_destination").empty();
        if (!PartETagsHold(request.Value("_partETags"), r, relayed, why)) return Refuse(request, kCodeFileInfo, why);
      }
      // Every byte of the stream must be held from 0 on; the count in the refusal helps to see how
      // much is lacking. With _disableIO nothing was stored, so this test, decryption and
      // checksums are skipped.
      if (!IsOne(request, "_disableIO") && !r.held.Covers(0, r.streamSize))
        return Refuse(request, kCodeFileInfo,
                      "holds " + std::to_string(r.held.TotalBytes()) + " of " + std::to_string(r.streamSize) + " bytes");
      encrypted = r.encrypted;
      stream = r.streamSize;
    }
    const bool disableIo = IsOne(request, "_disableIO");
    if (encrypted && !disableIo) {
      std::string key, iv;
      // The key must unwrap to 32 bytes and the IV to 16. Otherwise the answer brings the server's
      // public key and the received bytes stay held, so the agent can repeat the call without
      // sending the file again.
      if (!Unwrap(request, "_k", key, 32) || !Unwrap(request, "_i", iv, 16)) {
        request.notes.push_back("encrypted file without a usable _k/_i: asking for them");
        Answer answer = Answer::Code(kCodeServerKey);
        answer.Set("encrypt_key", context_.keys.serverKey().PublicBase64());
        return answer;
      }
      std::string why;
      if (!DecryptStream(r, stream, key, iv, why)) return Refuse(request, kCodeDecrypt, why);
    }
    // Comes after decryption because these checksums cover the plain file over its plain size,
    // unlike the slice checksums, which cover the stream.
    if (request.Value("_check_integrity") == "1" && !disableIo) {
      std::string why;
      if (!IntegrityHolds(r.plainPath, 0, size, request.Value("_integrity_crc32"), request.Value("_integrity_md5"),
                          request.Value("_integrity_sha1"), why))
        return Refuse(request, kCodeIntegrity, "file integrity: " + why);
    }
    {
      // Set last: each refusal above returns before this point, so a failed check does not mark
      // the file completed.
      std::lock_guard<std::mutex> lock(r.mutex);
      r.completed = true;
      SaveLocked(request);
    }
    return Answer::Code(0);
  }

 private:
  // Every part the list names must carry the ETag issued for it. Parts the
  // list leaves out are allowed: a resumed agent knows no ETag for the parts
  // the server already held. A file sent through a relay may name its ETags
  // without their quotes (the agent strips them when the relay's answer
  // carries a pre-signed URL); elsewhere they come back as issued.
  static bool PartETagsHold(const std::string& text, const FileRecord& r, bool relayed, std::string& why) {
    if (text.empty()) return true;
    rapidjson::Document d;
    d.Parse(text.c_str());
    if (d.HasParseError() || !d.IsArray()) {
      why = "_partETags is not a JSON list";
      return false;
    }
    for (const auto& part : d.GetArray()) {
      if (!part.IsObject() || !part.HasMember("index") || !part.HasMember("eTag") || !part["eTag"].IsString()) {
        why = "_partETags entry without index and eTag";
        return false;
      }
      uint64_t index = 0;
      // The index may be a JSON number or a decimal string, so 3 and "3" name the same part.
      if (part["index"].IsUint64())
        index = part["index"].GetUint64();
      else if (!part["index"].IsString() || !ParseDecimal(part["index"].GetString(), index)) {
        why = "_partETags index is not a number";
        return false;
      }
      auto it = r.partETags.find(index);
      const std::string_view named = part["eTag"].GetString();
      const bool same = it != r.partETags.end() &&
                        (it->second == named || (relayed && Unquoted(it->second) == named));
      if (!same) {
        why = "_partETags part " + std::to_string(index) + " carries an ETag the server did not issue";
        return false;
      }
    }
    return true;
  }

  // Returns a view into the caller's string, which must outlive it. Only a pair of quotes is
  // removed; a lone quote character stays.
  static std::string_view Unquoted(std::string_view tag) {
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
    return tag;
  }

  // Undoes Base64, then RSA-OAEP. The length check turns away a value that unwraps correctly but
  // can't serve as the key or IV asked for.
  bool Unwrap(ActionRequest& request, const char* field, std::string& out, size_t size) {
    std::string wrapped;
    if (!Base64Decode(request.Value(field), wrapped) || wrapped.empty()) return false;
    bool ok = false;
    out = context_.keys.serverKey().DecryptOaepSha1(wrapped, ok);
    return ok && out.size() == size;
  }

  // Decrypts the received stream into the plain file (a side file renamed
  // into place), checking the padding and the plain size.
  static bool DecryptStream(FileRecord& r, uint64_t streamSize, const std::string& key, const std::string& iv,
                            std::string& why) {
    const int in = ::open(r.streamPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      why = "cannot open the received stream";
      return false;
    }
    std::error_code ec;
    // The error code is not looked at here; if the folder is missing, opening the side file fails
    // and reports it.
    std::filesystem::create_directories(r.plainPath.parent_path(), ec);
    const std::filesystem::path side = r.plainPath.string() + ".decrypting";
    const int out = ::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
      ::close(in);
      why = "cannot create the plain file";
      return false;
    }
    AesStreamDecryptor decryptor(key, iv);
    std::vector<char> buffer(kIoChunk);
    std::string plain;
    uint64_t done = 0, written = 0;
    bool ok = decryptor.ok();
    // Writes out and empties plain after each chunk, so no more than about one chunk of decrypted
    // data is in memory. written adds up the plain bytes for the size check at the end.
    auto flush = [&]() {
      size_t at = 0;
      while (at < plain.size()) {
        const ssize_t n = ::write(out, plain.data() + at, plain.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
      }
      written += plain.size();
      plain.clear();
      return true;
    };
    while (ok && done < streamSize) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), streamSize - done));
      const ssize_t n = ::pread(in, buffer.data(), want, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<uint64_t>(n);
      ok = decryptor.Update(buffer.data(), static_cast<size_t>(n), plain) && flush();
    }
    // Final runs only if the whole stream went through, and its output needs one more flush, or
    // the end of the file would be lost.
    ok = ok && decryptor.Final(plain) && flush();
    ::close(in);
    ::close(out);
    // Both a failed decryption and a wrong plain size remove the side file and leave an existing
    // plain file untouched.
    if (!ok || written != r.size) {
      ::unlink(side.c_str());
      why = ok ? "decrypted size " + std::to_string(written) + " != " + std::to_string(r.size)
               : "the received stream does not decrypt with the unwrapped key";
      return false;
    }
    // The side file lies in the same folder, so the rename swaps it in as one step and a reader
    // sees the old file or the whole new one.
    if (::rename(side.c_str(), r.plainPath.c_str()) != 0) {
      ::unlink(side.c_str());
      why = "cannot place the plain file";
      return false;
    }
    return true;
  }
};

// uploadCompleted / downloadCompleted: the end-of-job notice. Its status and
// file list are what the log keeps; the notice carries no "_velotra".
class TransferCompletedCall : public ActionCall {
 public:
  // Deviations in the notice only become notes; the answer is code 0 in each case, so a malformed
  // notice doesn't fail the agent's job.
  Answer Finish(ActionRequest& request) override {
    if (request.Has("_velotra")) request.notes.push_back("an end-of-job notice carries no _velotra field");
    const std::string status = request.Value("_transferStatus");
    if (status != "complete" && status != "error" && status != "cancel" && status != "pause")
      request.notes.push_back("unknown _transferStatus \"" + status + "\"");
    rapidjson::Document d;
    const std::string list = request.Value("_fileInfoList");
    d.Parse(list.c_str());
    if (d.HasParseError() || !d.IsArray()) request.notes.push_back("_fileInfoList is not a JSON list");
    return Answer::Code(0);
  }
};

}  // namespace

bool ParseDecimal(const std::string& text, uint64_t& value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits. Signs, spaces and empty text
  // are refused, and value is left unchanged on failure.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, a digit 5 gives
    // exactly the maximum and passes, while a digit 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

// Registers factories, so each request gets a fresh call object. They capture context by
// reference, so it must outlive the registry and the calls made from it.
void RegisterUploadActions(ActionRegistry& registry, UploadContext& context) {
  registry.Register("getServerInfo", [&context](ActionRequest&) { return std::make_unique<GetServerInfoCall>(context); });
  registry.Register("getVerifyKey", [&context](ActionRequest&) { return std::make_unique<GetVerifyKeyCall>(context); });
  registry.Register("getFileInfo", [&context](ActionRequest&) { return std::make_unique<GetFileInfoCall>(context); });
  registry.Register("attachFile", [&context](ActionRequest&) { return std::make_unique<AttachFileCall>(context); });
  registry.Register("attachFileCompleted",
                    [&context](ActionRequest&) { return std::make_unique<AttachFileCompletedCall>(context); });
  registry.Register("uploadCompleted", [](ActionRequest&) { return std::make_unique<TransferCompletedCall>(); });
  registry.Register("downloadCompleted", [](ActionRequest&) { return std::make_unique<TransferCompletedCall>(); });
}

}  // namespace velo::testkit
