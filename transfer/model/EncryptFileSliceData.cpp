/*
 * Turns the slice record into an encryption range for the source file and copies the outcome back
 * on success.
 */
#include "transfer/model/EncryptFileSliceData.h"

bool EncryptFileSliceData(CVeloLogFile& source, const uint8_t* key32,
                          const boost::shared_ptr<CEncryptFileSlice>& slice, bool last) {
  if (!slice) return false;
  EncryptSliceRange range;
  range.encryptFilePath = slice->GetEncryptFilePath();
  range.startOffset = slice->GetTransferStartOffset();
  range.endOffset = slice->GetEndOffset();
  range.beginning = slice->GetBeginning();
  range.last = last;
  EncryptSliceResult result;
  if (!source.EncryptSlice(key32, range, result)) return false;
  // A last slice holding bytes 0 to 99 is padded to 112, so its transfer end becomes 111.
  slice->SetTransferEndOffset(result.transferEndOffset);
  slice->SetLast(result.last);
  return true;
}
