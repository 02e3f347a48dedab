/*
 * Encrypts an upload file slice by slice into temporary files, and tests whether a stored slice
 * can be reproduced from the source. Making a slice first settles its range, from an existing
 * slice or the next offset, then fetches the cipher block it chains from, encrypts, and only then
 * adds a new slice to the file. A failed call therefore leaves the file's slice list as it was.
 * The test encrypts the stored range again and compares how it ends.
 */
#include "transfer/upload/UploadFileEncryption.h"

#include <openssl/crypto.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/UuidHelper.h"
#include "common/VeloLogFile.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/EncryptFileSliceData.h"
#include "transfer/model/FileSlice.h"

namespace fs = boost::filesystem;

EncryptContext::~EncryptContext() {
  // A plain memset just before the object dies may be optimized away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(key, sizeof key);
}

namespace {

void RemoveFile(const std::wstring& path) {
  if (path.empty()) return;
  boost::system::error_code ec;
  // The error_code overload does not throw, so a file that is missing or cannot be removed does
  // not disturb the caller.
  fs::remove(fs::path(WideToUtf8(path)), ec);
}

// The folder of the temporary files, made when missing; empty when it
// cannot be made.
std::wstring TemporaryFolder(const EncryptContext& context, const std::wstring& sourcePath) {
  std::wstring folder = context.folder;
  if (folder.empty()) folder = Utf8ToWide(fs::path(WideToUtf8(sourcePath)).parent_path().string());
  if (folder.empty()) return folder;
  boost::system::error_code ec;
  const fs::path native(WideToUtf8(folder));
  if (!fs::is_directory(native, ec)) fs::create_directories(native, ec);
  // The folder is tested again because create_directories also returns false when another thread
  // has just made it.
  return fs::is_directory(native, ec) ? folder : std::wstring();
}

// Opens the file's source with the rights of the account that named it.
bool OpenSource(const CEncryptFileInfo& file, CVeloLogFile& source) {
  const std::wstring path = file.GetFilePath();
  // Without _O_BINARY, Windows would translate line ends and the encrypted bytes would differ from
  // the file's.
  return source.OpenAsAccount(path, _O_RDONLY | _O_BINARY, file.GetSourceAccount());
}

// A new name in the folder, ending in the source's extension with its dot.
std::wstring TemporaryPath(const std::wstring& folder, const std::wstring& sourcePath) {
  const std::string extension = fs::path(WideToUtf8(sourcePath)).extension().string();
  return JoinPathWA(folder, CreateUuidA() + extension);
}

}  // namespace

boost::shared_ptr<CEncryptFileSlice> CreateEncryptedFileSlices(const EncryptContext& context,
                                                               const boost::shared_ptr<CEncryptFileInfo>& file,
                                                               bool& last, bool& rebuilt,
                                                               EncryptSliceOutcome& outcome) {
  outcome = EncryptSliceOutcome::kFailed;
  last = false;
  rebuilt = false;
  if (!file) return {};
  const std::wstring sourcePath = file->GetFilePath();
  const int64_t fileSize = file->GetFileSize();
  CVeloLogFile source;
  if (!file->IsFolder() && !OpenSource(*file, source)) return {};
  const std::wstring folder = TemporaryFolder(context, sourcePath);
  if (folder.empty()) return {};

  boost::shared_ptr<CEncryptFileSlice> slice;
  int64_t start = 0;
  if (const boost::shared_ptr<CFileSlice> existing = file->GetNextFileSlice()) {
    // Only an encrypted slice knows the blocks it chains between.
    slice = boost::dynamic_pointer_cast<CEncryptFileSlice>(existing);
    if (!slice) return {};
    rebuilt = true;
    start = slice->GetTransferStartOffset();
    // The kept range decides last: both offsets are inclusive, so a 250-byte file ends at 249.
    if (fileSize == 0 || slice->GetEndOffset() >= fileSize - 1) last = true;
  } else {
    start = file->GetNextSliceOffset();
    // For an empty file 0 >= 0 holds, so start != 0 is what still lets it have a slice.
    if (start >= fileSize && start != 0) {
      last = true;
      outcome = EncryptSliceOutcome::kNothingLeft;
      return {};
    }
    slice = boost::make_shared<CEncryptFileSlice>();
    slice->SetTransferStartOffset(start);
    slice->SetStartOffset(start);
    int64_t end = 0;
    if (fileSize == 0) {
      last = true;
    } else {
      end = start + file->GetSliceSize() - 1;
      // With 250 bytes and a slice size of 100, a start of 200 gives an end of 299, cut to 249.
      // With 200 bytes, a start of 100 gives 199, which already marks the last slice, so no empty
      // one follows.
      if (end >= fileSize - 1) {
        end = fileSize - 1;
        last = true;
      }
    }
    slice->SetEndOffset(end);
    slice->SetTransferEndOffset(end);
  }

  // Encrypting from any other block than the one the server's copy ends
  // with would corrupt the file: no block, no slice.
  CipherBlock chain{};
  if (!file->GetSliceChainBlock(start, chain)) return {};

  // A slice made again goes to a new file; its earlier one is not sent.
  RemoveFile(slice->GetEncryptFilePath());
  const std::wstring temporary = TemporaryPath(folder, sourcePath);
  slice->SetEncryptFilePath(temporary);
  slice->SetBeginning(chain);
  // An empty file has nothing to encrypt; its slice carries a temporary path at which nothing was
  // written here.
  if (fileSize > 0 && !EncryptFileSliceData(source, context.key, slice, last)) {
    RemoveFile(temporary);
    // A rebuilt slice stays in the file's list after a failure, so it must not keep the path of
    // the removed file.
    slice->SetEncryptFilePath(std::wstring());
    return {};
  }
  // A rebuilt slice came from the file itself; adding it again would list its range twice.
  if (!rebuilt) file->AddFileSlice(slice);
  outcome = EncryptSliceOutcome::kSlice;
  return slice;
}

bool EncryptedSliceMatchesSource(const EncryptContext& context, const boost::shared_ptr<CEncryptFileInfo>& file,
                                 const CEncryptFileSlice& stored) {
  if (!file || file->IsFolder()) return false;
  const std::wstring sourcePath = file->GetFilePath();
  CVeloLogFile source;
  if (!OpenSource(*file, source)) return false;
  const std::wstring folder = TemporaryFolder(context, sourcePath);
  if (folder.empty()) return false;
  EncryptSliceRange range;
  range.encryptFilePath = TemporaryPath(folder, sourcePath);
  range.startOffset = stored.GetTransferStartOffset();
  range.endOffset = stored.GetEndOffset();
  range.beginning = stored.GetBeginning();
  // The same end test as in CreateEncryptedFileSlices, so the range is finished as the file's last
  // one exactly when it reaches the last byte.
  range.last = stored.GetEndOffset() >= file->GetFileSize() - 1;
  EncryptSliceResult result;
  const bool made = source.EncryptSlice(context.key, range, result);
  RemoveFile(range.encryptFilePath);
  // In CBC each cipher block depends on the ones before it, so comparing the last block covers the
  // slice's content without comparing all its bytes.
  return made && result.last == stored.GetLast() && result.transferEndOffset == stored.GetTransferEndOffset();
}
