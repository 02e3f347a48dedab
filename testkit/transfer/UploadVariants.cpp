// Upload variants beside the plain attachFile: pre-signed parts (attachFile
// hands out a URL of the storage port, the agent PUTs the bytes there and
// confirms them with attachFileSliceCompleted) and merged uploads (one
// stream carries pieces of many files; its manifest says where each piece
// belongs, and every source file is rebuilt from its pieces).
#include <rapidjson/document.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "testkit/transfer/DownloadActions.h"
#include "testkit/transfer/PeerCipher.h"
#include "testkit/transfer/UploadActions.h"

namespace velo::testkit {

namespace {

// Buffer size of DigestContent, so checking a part takes the same memory whatever the part's
// length.
constexpr size_t kChunk = 1u << 20;

// Writes bytes of a file at an offset of its stream and books them as held.
bool WriteHeld(FileRecord& record, uint64_t at, const char* data, size_t size, std::string& error) {
  int fd = -1;
  {
    // The lock is held to fetch the descriptor and again to book the bytes, but not during the
    // writes. pwrite names its own offset, so there is no shared file position to guard.
    std::lock_guard<std::mutex> lock(record.mutex);
    fd = record.StreamDescriptorLocked();
  }
  if (fd < 0) {
    error = std::string("cannot open the received file: ") + std::strerror(errno);
    return false;
  }
  // pwrite may take fewer bytes than offered. If 600 of 1000 are written, the next round writes
  // the remaining 400 at at + 600; an interrupted call is repeated unchanged.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("cannot write the received file: ") + std::strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Booking comes after the whole range is written, so a failed write leaves held without bytes
  // that the file may lack.
  const int64_t now = NowMilliseconds();
  std::lock_guard<std::mutex> lock(record.mutex);
  FileCounters& c = record.counters;
  c.bytesReceived += size;
  if (c.firstByteMs == 0) c.firstByteMs = now;
  c.lastByteMs = now;
  // held works with half-open ranges: the end passed is one past the last byte. What Add returns
  // is counted as bytes that had arrived before.
  c.bytesReceivedTwice += record.held.Add(at, at + size);
  return true;
}

void Note(ActionRequest& request, const std::string& why) { request.notes.push_back(why); }

// The reason goes into the request's notes; the answer is built from the code alone.
Answer Refuse(ActionRequest& request, int code, const std::string& why) {
  Note(request, why);
  return Answer::Code(code);
}

// ---------------------------------------------------------------------------

struct MergePiece {
  std::string fileName, subFolder;
  // start and end are inclusive offsets in the source file, mergeOffset is where the piece's first
  // byte lies in the merged stream. With start 100, end 199 and mergeOffset 5000, the piece fills
  // bytes 5000 to 5099 of the stream.
  uint64_t fileSize = 0, start = 0, end = 0, mergeOffset = 0;
  bool isFolder = false;
  // Stays null for folders and until PrepareMerge has opened the file; Tee and SaveSources skip
  // pieces without it.
  std::shared_ptr<FileRecord> record;
  // The end is inclusive, hence the + 1. Folders and empty files need their own case: their end
  // stays 0, and with start 0 the formula would give them one byte.
  uint64_t length() const { return isFolder || fileSize == 0 ? 0 : end - start + 1; }
};

// Takes a JSON unsigned integer or a decimal string. A missing key, a negative number or a
// fraction gives false.
bool Uint(const rapidjson::Value& object, const char* key, uint64_t& out) {
  if (!object.HasMember(key)) return false;
  const auto& v = object[key];
  if (v.IsUint64()) {
    out = v.GetUint64();
    return true;
  }
  return v.IsString() && ParseDecimal(v.GetString(), out);
}

// The manifest of a merged slice: a list of pieces, each naming its source
// file and where it lies in the file and in the merged stream.
bool ParseManifest(const std::string& text, std::vector<MergePiece>& pieces, std::string& why) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  if (d.HasParseError() || !d.IsArray()) {
    why = "_mergeFileInfo is not a JSON list";
    return false;
  }
  for (const auto& item : d.GetArray()) {
    MergePiece p;
    if (!item.IsObject() || !item.HasMember("fileName") || !item["fileName"].IsString() ||
        !Uint(item, "fileSize", p.fileSize) || !Uint(item, "startOffset", p.start) ||
        !Uint(item, "mergeOffset", p.mergeOffset)) {
      why = "_mergeFileInfo entry without fileName, fileSize, startOffset and mergeOffset";
      return false;
    }
    p.fileName = item["fileName"].GetString();
    if (item.HasMember("subFolder") && item["subFolder"].IsString()) p.subFolder = item["subFolder"].GetString();
    p.isFolder = item.HasMember("isFolder") && item["isFolder"].IsBool() && item["isFolder"].GetBool();
    // endOffset is required just for files with content. Being inclusive it must stay below
    // fileSize, so 9 is the highest for a file of 10 bytes; refusing an end before the start keeps
    // length() from wrapping around.
    if (!p.isFolder && p.fileSize > 0 && (!Uint(item, "endOffset", p.end) || p.end < p.start || p.end >= p.fileSize)) {
      why = "_mergeFileInfo piece of " + p.fileName + " lies outside the file";
      return false;
    }
    // Entries ahead of a bad one remain in the list when parsing fails. They have no record yet,
    // so SaveSources passes over them.
    pieces.push_back(std::move(p));
  }
  return true;
}

// attachFile with its variants; everything else is the plain call's.
class AttachFileVariantCall : public ActionCall {
 public:
  AttachFileVariantCall(DownloadContext& context, std::unique_ptr<ActionCall> inner)
      : context_(context), inner_(std::move(inner)) {}

  bool OnPartBegin(ActionRequest& request, const FilePartInfo& part) override {
    sawPart_ = true;
    // The source files must be open before the first byte arrives, because Tee writes into their
    // records.
    if (request.Value("_merge") == "1") PrepareMerge(request);
    // The merged stream is counted from its own beginning, not from this slice's, so that cursor_
    // can be compared with each piece's mergeOffset.
    ParseDecimal(request.Value("_start_offset"), cursor_);
    return inner_->OnPartBegin(request, part);
  }

  bool OnPartData(ActionRequest& request, const char* data, size_t size) override {
    // The plain call goes first: bytes it refuses are not handed to the pieces and do not move
    // cursor_.
    if (!inner_->OnPartData(request, data, size)) return false;
    if (mergeReady_) Tee(data, size);
    cursor_ += size;
    return true;
  }

  bool OnPartEnd(ActionRequest& request) override { return inner_->OnPartEnd(request); }

  void OnCut(ActionRequest& request) override {
    SaveSources(request);
    inner_->OnCut(request);
  }

  Answer Finish(ActionRequest& request) override {
    const bool merge = request.Value("_merge") == "1";
    // Without a file part OnPartBegin has not run, so the manifest is read here; one that lists
    // just folders and empty files still takes effect.
    if (merge && !sawPart_) PrepareMerge(request);
    // A request that carries bytes is treated as an ordinary upload even if it asks for a URL.
    const bool presigned = request.Value("_presigngedUrl") == "1" && !sawPart_;
    if (presigned) {
      // The bytes come later by PUT: the slice's digests are checked when
      // attachFileSliceCompleted confirms it.
      for (auto& field : request.fields)
        if (field.name == "_crc32" || field.name == "_md5" || field.name == "_sha1") field.value.clear();
    }
    Answer answer = inner_->Finish(request);
    if (merge) {
      // The plain call has already finished the merged stream. A merge error replaces its answer,
      // and the return comes before SaveSources can mark a source as completed.
      if (!mergeError_.empty()) return Refuse(request, mergeCode_, mergeError_);
      SaveSources(request);
    }
    // A URL is issued only if the plain call accepted the slice.
    if (presigned && answer.Get("file_code") == "0") {
      PutSlot slot;
      slot.transferId = request.Value("_transferId");
      slot.folder = request.Value("_folder");
      slot.name = request.Value("_orig_filename");
      ParseDecimal(request.Value("_index"), slot.index);
      // first is where the part begins, cursor where the coming bytes go. For a part 0-8191
      // resumed at 4096, first is 0, cursor 4096 and last 8191: the PUT writes the second half,
      // while the part is still recorded as starting at 0.
      ParseDecimal(request.Value("_orig_start_offset"), slot.first);
      ParseDecimal(request.Value("_start_offset"), slot.cursor);
      if (!request.Has("_orig_start_offset")) slot.first = slot.cursor;
      if (!ParseDecimal(request.Value("_end_offset"), slot.last)) slot.last = slot.cursor;
      // Signed in its query, as a storage service signs the URLs it hands
      // out: only the holder of the whole URL may PUT there.
      const std::string token = context_.IssuePutToken(slot);
      // StoragePutCall takes this URL apart again: it drops "/put/" to get the token and compares
      // the sig value with the signature of "put/" plus the token. Both sides must change
      // together.
      answer.Set("file_presignedurl",
                 context_.StorageBase() + "/put/" + token + "?" + SignedStorageQuery("put", token));
    }
    return answer;
  }

 private:
  void PrepareMerge(ActionRequest& request) {
    if (mergePrepared_) return;
    // Set before the work starts, so a failed preparation is not tried again by Finish and its
    // first error stands.
    mergePrepared_ = true;
    std::string why;
    if (!ParseManifest(request.Value("_mergeFileInfo"), pieces_, why)) {
      mergeError_ = why;
      mergeCode_ = 2;
      return;
    }
    const std::string transferId = request.Value("_transferId");
    for (auto& p : pieces_) {
      std::string error;
      if (p.isFolder) {
        if (!context_.store.MakeFolder(transferId, p.subFolder, p.fileName, error)) {
          mergeError_ = "merged folder " + p.subFolder + " / " + p.fileName + ": " + error;
          mergeCode_ = 1;
          return;
        }
        continue;
      }
      p.record = context_.store.Open(transferId, p.subFolder, p.fileName, error);
      if (!p.record) {
        mergeError_ = "merged piece " + p.subFolder + " / " + p.fileName + ": " + error;
        mergeCode_ = 1;
        return;
      }
      std::lock_guard<std::mutex> lock(p.record->mutex);
      FileRecord& r = *p.record;
      // Pieces of one file may come in several requests, so a record with the same size keeps what
      // it holds: after bytes 0-99 of a 300-byte file, a later request can add 100-299. Another
      // size or an encrypted record means different content, and the record starts over.
      if (r.announced && (r.size != p.fileSize || r.encrypted)) r.ResetLocked();
      r.announced = true;
      r.size = r.streamSize = p.fileSize;
      r.encrypted = false;
      // Other files get their descriptor when WriteHeld first writes to them. An empty file has no
      // bytes for Tee to pass on, so it is asked for here.
      if (p.fileSize == 0) r.StreamDescriptorLocked();
    }
    // Reached when all pieces are prepared; after any failure above, Tee stays switched off for
    // the whole request.
    mergeReady_ = true;
  }

  // Hands the bytes of the merged stream at cursor_ to the pieces they
  // belong to.
  void Tee(const char* data, size_t size) {
    const uint64_t begin = cursor_, end = cursor_ + size;
    for (auto& p : pieces_) {
      // Intersects the chunk with the piece, both in stream offsets. For a piece with start 100,
      // mergeOffset 5000 and length 100, a chunk covering 4950 to 5049 gives from 5000 and to
      // 5050: 50 bytes, taken from data + 50, go to file offset 100. The next chunk continues at
      // file offset 150. One chunk may feed several pieces.
      const uint64_t from = std::max(begin, p.mergeOffset), to = std::min(end, p.mergeOffset + p.length());
      if (!p.record || from >= to) continue;
      std::string error;
      if (!WriteHeld(*p.record, p.start + (from - p.mergeOffset), data + (from - begin), static_cast<size_t>(to - from),
                     error) &&
          mergeError_.empty()) {
        // The first error is kept and the stream runs on; Finish turns the error into the refusal.
        mergeError_ = error;
        mergeCode_ = 2;
      }
    }
  }

  void SaveSources(ActionRequest& request) {
    for (auto& p : pieces_) {
      if (!p.record) continue;
      std::lock_guard<std::mutex> lock(p.record->mutex);
      FileRecord& r = *p.record;
      // Whichever request closes the last gap in the file marks it completed.
      if (r.held.Covers(0, r.size)) r.completed = true;
      std::string error;
      // A failed save is noted but does not change the answer.
      if (!r.SaveLocked(error)) Note(request, error);
    }
  }

  DownloadContext& context_;
  std::unique_ptr<ActionCall> inner_;
  bool sawPart_ = false;
  bool mergePrepared_ = false, mergeReady_ = false;
  std::string mergeError_;
  int mergeCode_ = 0;
  std::vector<MergePiece> pieces_;
  // Offset in the merged stream of the next byte to arrive.
  uint64_t cursor_ = 0;
};

// The PUT of a part to its pre-signed URL: the bytes land where attachFile
// said, the answer carries a quoted ETag.
class StoragePutCall : public ActionCall {
 public:
  explicit StoragePutCall(DownloadContext& context) : context_(context) {}

  bool OnPartBegin(ActionRequest& request, const FilePartInfo&) override { return Open(request); }

  bool OnPartData(ActionRequest&, const char* data, size_t size) override {
    // Without a record Open has failed, and Finish reports why.
    if (!record_) return false;
    uint64_t keep = size;
    // last is inclusive, so the part ends before last + 1. With cursor_ 4096 and last 8191, a
    // chunk of 5000 bytes is cut to 4096: those are written, the call returns false and Finish
    // answers 400. The comparison below keeps the unsigned subtraction from wrapping when cursor_
    // is already past the end.
    if (cursor_ + size > slot_.last + 1) {
      keep = slot_.last + 1 > cursor_ ? slot_.last + 1 - cursor_ : 0;
      error_ = "the PUT body runs past the part";
    }
    std::string error;
    if (keep > 0 && !WriteHeld(*record_, cursor_, data, static_cast<size_t>(keep), error)) {
      error_ = error;
      return false;
    }
    cursor_ += keep;
    digest_.append(data, static_cast<size_t>(std::min<uint64_t>(keep, 64)));
    return keep == size;
  }

  void OnCut(ActionRequest& request) override { Save(request); }

  Answer Finish(ActionRequest& request) override {
    // A PUT without a body reaches Finish with nothing opened, so Open is called here too; after
    // an earlier call it just repeats that result.
    if (!Open(request))
      return unsigned_ ? Answer::Status(403, "SignatureDoesNotMatch\n") : Answer::Status(404, error_ + "\n");
    // Saved before the error check, so bytes that were written stay on record even when the PUT is
    // refused. A body that ends early is not an error here: attachFileSliceCompleted checks that
    // the part is held whole.
    Save(request);
    if (!error_.empty()) {
      Note(request, error_);
      return Answer::Status(400, error_ + "\n");
    }
    // An identifier rather than a hash of the body: it mixes the token, the end position and up to
    // 64 bytes from each chunk, so the same bytes split differently can give another tag.
    const std::string tag = Sha256Hex(token_ + ":" + std::to_string(cursor_) + ":" + digest_).substr(0, 32);
    {
      // The agent sends the ETag back without its quotes.
      std::lock_guard<std::mutex> lock(record_->mutex);
      record_->partETags[slot_.index] = tag;
      record_->partStarts[slot_.index] = slot_.first;
      std::string error;
      if (!record_->SaveLocked(error)) Note(request, error);
    }
    Answer answer = Answer::Status(200, "");
    answer.headers.emplace_back("ETag", "\"" + tag + "\"");
    return answer;
  }

 private:
  bool Open(ActionRequest& request) {
    // Tested before error_: an overlong body sets error_ on an opened record, and Finish must then
    // get past Open to answer 400 instead of 404.
    if (record_) return true;
    if (!error_.empty()) return false;
    const std::string path = request.head.target.substr(0, request.head.target.find('?'));
    // Drops the five characters of "/put/". The path must have at least that many, as substr
    // throws otherwise.
    token_ = path.substr(5);
    if (!context_.FindPutSlot(token_, slot_)) {
      error_ = "no part waits for this URL";
      return false;
    }
    // Checked after the slot lookup, so an unknown token gives 404 and a known one with a wrong
    // signature 403.
    if (request.Value("sig") != StorageSignature("put/" + token_)) {
      unsigned_ = true;
      error_ = "the storage URL's signature does not match its path";
      Note(request, error_);
      return false;
    }
    std::string error;
    record_ = context_.store.Open(slot_.transferId, slot_.folder, slot_.name, error);
    if (!record_) {
      error_ = error;
      return false;
    }
    // The write position comes from the slot that attachFile filled, not from anything in the PUT
    // request.
    cursor_ = slot_.cursor;
    return true;
  }

  void Save(ActionRequest& request) {
    if (!record_) return;
    std::lock_guard<std::mutex> lock(record_->mutex);
    std::string error;
    if (!record_->SaveLocked(error)) Note(request, error);
  }

  DownloadContext& context_;
  PutSlot slot_;
  std::string token_, error_, digest_;
  std::shared_ptr<FileRecord> record_;
  uint64_t cursor_ = 0;
  bool unsigned_ = false;  // the URL came without its signature
};

// Digests of [begin, begin + length) of a content.
bool DigestContent(Content& content, uint64_t begin, uint64_t length, StreamDigests& digests) {
  std::vector<char> buffer(kChunk);
  uint64_t done = 0;
  while (done < length) {
    // The last read is shortened to what is left: 2.5 MiB is read as 1, 1 and 0.5 MiB.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    if (!content.Read(begin + done, buffer.data(), want)) return false;
    digests.Update(buffer.data(), want);
    done += want;
  }
  // Closes the digests before the caller reads them; after a false return they are unfinished and
  // must not be used.
  digests.Finish();
  return true;
}

// A part stored by PUT is confirmed: it must be held whole, and its digests
// (CRC-32 in decimal or lower-case hex, MD5 and SHA-1 in lower-case hex)
// must match when sent.
class AttachFileSliceCompletedCall : public ActionCall {
 public:
  explicit AttachFileSliceCompletedCall(DownloadContext& context) : context_(context) {}

  Answer Finish(ActionRequest& request) override {
    std::string error;
    auto record = context_.store.Open(request.Value("_transferId"), request.Value("_folder"),
                                      request.Value("_orig_filename"), error);
    if (!record) return Refuse(request, 1, error);
    uint64_t first = 0, last = 0;
    if (!ParseDecimal(request.Value("_start_offset"), first) || !ParseDecimal(request.Value("_end_offset"), last) ||
        last < first)
      return Refuse(request, 2, "bad _start_offset/_end_offset");
    std::filesystem::path path;
    {
      // Held for the checks and for copying the path; reading the part back happens after it is
      // released.
      std::lock_guard<std::mutex> lock(record->mutex);
      ++record->counters.requests;
      if (!record->announced || !record->held.Covers(first, last + 1))
        return Refuse(request, 2, "the part " + std::to_string(first) + "-" + std::to_string(last) + " is not stored");
      // The offsets and digests describe the bytes as they were sent, which for an encrypted file
      // are those of its stream, not the plain file.
      path = record->encrypted ? record->streamPath : record->plainPath;
    }
    const std::string crc = request.Value("_crc32"), md5 = request.Value("_md5"), sha1 = request.Value("_sha1");
    // With no digest sent, being held whole is enough and nothing is read back.
    if (crc.empty() && md5.empty() && sha1.empty()) return Answer::Code(0);
    auto content = OpenFileContent(path, error);
    StreamDigests digests;
    if (!content || !DigestContent(*content, first, last - first + 1, digests))
      return Refuse(request, 3, "cannot read the part back");
    // The decimal CRC as eight hex digits, zero-padded: 255 becomes 000000ff. The ninth character
    // is the terminator.
    const std::string crcHex = [&] {
      char text[9];
      std::snprintf(text, sizeof text, "%08lx", std::stoul(digests.crc32Decimal()));
      return std::string(text);
    }();
    // The agent's checksum reader gives a CRC-32 as decimal text, as in
    // attachFile; lower-case hex is taken too.
    auto sameCrc = [&] {
      if (crc == digests.crc32Decimal()) return true;
      unsigned long given = 0;
      // stoul throws on text that has no hex digits or is too large; either counts as a mismatch.
      try {
        given = std::stoul(crc, nullptr, 16);
      } catch (const std::exception&) {
        return false;
      }
      // stoul alone would accept a sign, a 0x prefix or trailing junk, so the whole text must be
      // lower-case hex. Values are compared, not text, so ff matches 000000ff.
      return crc.find_first_not_of("0123456789abcdef") == std::string::npos && given == std::stoul(crcHex, nullptr, 16);
    };
    if ((!crc.empty() && !sameCrc()) || (!md5.empty() && md5 != digests.md5Hex()) ||
        (!sha1.empty() && sha1 != digests.sha1Hex()))
      return Refuse(request, 3, "part digests differ: crc32 " + crcHex + " md5 " + digests.md5Hex() + " sha1 " +
                                    digests.sha1Hex());
    return Answer::Code(0);
  }

 private:
  DownloadContext& context_;
};

}  // namespace

// Lets other source files create the call, whose class is local to this one. The call keeps a
// reference to the context, which must outlive it.
std::unique_ptr<ActionCall> MakeStoragePutCall(DownloadContext& context) {
  return std::make_unique<StoragePutCall>(context);
}

void RegisterUploadVariants(ActionRegistry& registry, DownloadContext& context) {
  // The plain attachFile has to be registered before this runs; if it is not found, no variant is
  // installed.
  if (ActionFactory plain = registry.Find("attachFile")) {
    // The lambda holds its own copy of the plain factory, so it can still create the inner call
    // once the name leads to the variant. The context is captured by reference and must outlive
    // the registry's use of both actions.
    registry.Register("attachFile", [&context, plain](ActionRequest& request) -> std::unique_ptr<ActionCall> {
      return std::make_unique<AttachFileVariantCall>(context, plain(request));
    });
  }
  registry.Register("attachFileSliceCompleted",
                    [&context](ActionRequest&) { return std::make_unique<AttachFileSliceCompletedCall>(context); });
}

}  // namespace velo::testkit
