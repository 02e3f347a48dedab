#include "transfer/model/EncryptFileInfo.h"

#include <cstring>

#include "transfer/model/FileRecordKeys.h"
#include "transfer/model/RecordValue.h"

namespace {

using namespace record_value;

}  // namespace

int64_t CEncryptFileInfo::GetEncryptedSize(int64_t plainSize) {
  if (plainSize <= 0) return 0;
  return (plainSize / 16 + 1) * 16;
}

void CEncryptFileInfo::SetValue(const char* key, const char* value) {
  CUploadFileInfo::SetValue(key, value);
  if (key && Is(key, KEY_ENCRYPT_FILE_SIZE)) SetEncryptFileSize(ToInt64(value ? value : ""));
}

void CEncryptFileInfo::SetEncryptFileSize(int64_t value) { Write(encryptFileSizeLock, encryptFileSize, value); }
int64_t CEncryptFileInfo::GetEncryptFileSize() const { return Read(encryptFileSizeLock, encryptFileSize); }

void CEncryptFileInfo::SetKey(const uint8_t* key32) {
  if (key32) std::memcpy(key, key32, sizeof(key));
}

void CEncryptFileInfo::SetIv(const uint8_t* iv16) {
  if (iv16) std::memcpy(iv, iv16, sizeof(iv));
}

bool CEncryptFileInfo::GetSliceChainBlock(int64_t offset, CipherBlock& block) const {
  if (offset == 0) {
    std::memcpy(block.data(), iv, block.size());
    return true;
  }
  ReadLock guard(fileSliceListLock);
  // The slice or run before the offset: the last one starting before it.
  // Slices and joined runs alike end where the next one starts, whatever
  // their sizes, and a run carries the last block of what it absorbed.
  auto it = fileSlices.lower_bound(offset);
  if (it != fileSlices.begin()) {
    const auto& before = std::prev(it)->second;
    if (before->GetTransferEndOffset() == offset - 1) {
      if (auto encrypted = boost::dynamic_pointer_cast<CEncryptFileSlice>(before)) {
        block = encrypted->GetLast();
        return true;
      }
    }
  }
  // A restored list keeps no joined runs (they are not stored), so a slice
  // made again right behind one still has the block it first chained from.
  if (it != fileSlices.end() && it->first == offset) {
    if (auto encrypted = boost::dynamic_pointer_cast<CEncryptFileSlice>(it->second)) {
      block = encrypted->GetBeginning();
      return true;
    }
  }
  return false;
}
