/*
 * Manages the file descriptor behind an upload item: opening, positioning and closing it, and
 * deleting temporary files of compressed and encrypted slices. A descriptor of -1 means closed
 * throughout, which makes repeated closing harmless.
 */
#include "transfer/model/TransferItem.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/StringConvert.h"
#include "common/VeloLogFile.h"

namespace {

// Shared by the compressed and encrypted items: when path names an existing
// file, closes the item's descriptor (it may be open on that very file) and
// deletes the file. Never throws.
void RemoveTempFileOf(CUploadTransferItem& item, const std::wstring& path) {
  if (path.empty()) return;
  std::error_code error;
  const std::filesystem::path native(WideToUtf8(path));
  if (!std::filesystem::is_regular_file(native, error)) return;
  item.CloseFile();
  std::filesystem::remove(native, error);
}

}  // namespace

CUploadTransferItem::~CUploadTransferItem() { CloseFile(); }

bool CUploadTransferItem::OpenFile(const std::wstring& path, const velo::platform::FileAccount& account) {
  // Closing first keeps a reused item from leaking its earlier descriptor.
  CloseFile();
  filePath = path;
  const std::string native = WideToUtf8(path);
  fileHandle = velo::platform::OpenAsAccount(account, native, _O_BINARY | _O_RDONLY);
  // errno is read at once, before another call can overwrite it.
  openError = fileHandle == -1 ? errno : 0;
  return fileHandle != -1;
}

int CUploadTransferItem::GetFileHandle(std::wstring& path) const {
  path = filePath;
  return fileHandle;
}

bool CUploadTransferItem::Seek(int64_t fileOffset, int64_t sliceOffset) {
  if (fileHandle == -1) return false;
  int64_t position = 0;
  // The sum is checked before use: offsets 100 and -200 give -100 and are refused, as is a sum
  // beyond int64_t.
  if (__builtin_add_overflow(fileOffset, sliceOffset, &position) || position < 0) return false;
  return velo::platform::CrtSeekFromStart(fileHandle, position) == position;
}

void CUploadTransferItem::CloseFile() {
  if (fileHandle == -1) return;
  velo::platform::CrtClose(fileHandle);
  fileHandle = -1;
}

void CCompressTransferItem::RemoveTempFile() { RemoveTempFileOf(*this, tempFilePath); }

CEncryptTransferItem::~CEncryptTransferItem() {
  // Runs before the base destructor, while the descriptor and path are still usable.
  if (ownsTempFile) RemoveTempFileOf(*this, tempFilePath);
}

void CEncryptTransferItem::RemoveTempFile() { RemoveTempFileOf(*this, tempFilePath); }
