#pragma once
// The encryption of an upload file slice by slice, before its slices are
// sent: each call makes the next slice of the file (or makes an unsent one
// again) and encrypts it into a temporary file of its own, chained from the
// cipher block that ends the slice before it, so that the temporary files
// put together are the whole file encrypted in one AES-256-CBC pass.
//
// The schedule calls it once per slice, in file order, one worker per file
// at a time (the file's scheduling mark); the encryption itself is
// EncryptFileSliceData.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

class CEncryptFileInfo;
class CEncryptFileSlice;

// What one call works with. The key is a copy of the file's, wiped when the
// context is dropped; the chain starts from the file's own IV.
struct EncryptContext {
  EncryptContext() = default;
  EncryptContext(const EncryptContext&) = delete;
  EncryptContext& operator=(const EncryptContext&) = delete;
  ~EncryptContext();

  // Where the temporary files go; empty: the source file's own folder.
  std::wstring folder;
  uint8_t key[32] = {};
};

// Why a call gave no slice.
enum class EncryptSliceOutcome {
  kSlice,         // a slice was made (and encrypted unless the file is empty)
  kNothingLeft,   // every slice of the file is made
  kFailed,        // the source could not be read, the chain block is unknown
                  // or the encrypted data could not be written; nothing is
                  // left on disk and no slice was added
};

// The next slice of file, encrypted, or empty. last: the slice ends the
// file (also set when nothing is left); rebuilt: an unsent slice was
// encrypted again (to a new temporary file; its offsets stay).
boost::shared_ptr<CEncryptFileSlice> CreateEncryptedFileSlices(const EncryptContext& context,
                                                               const boost::shared_ptr<CEncryptFileInfo>& file,
                                                               bool& last, bool& rebuilt,
                                                               EncryptSliceOutcome& outcome);

// True when the slice, encrypted again from the file's bytes with the
// context's key and from its own beginning block, ends in its own last
// block and at its own encrypted end: a slice stored by an earlier run was
// made with this key from these bytes, so slices chained from its last
// block continue the cipher text the server already holds. The encrypted
// bytes go to a temporary file that is removed before it returns.
bool EncryptedSliceMatchesSource(const EncryptContext& context, const boost::shared_ptr<CEncryptFileInfo>& file,
                                 const CEncryptFileSlice& stored);
