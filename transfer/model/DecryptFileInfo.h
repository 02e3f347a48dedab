#pragma once
// The download record of a file that arrives AES-256-CBC encrypted. The CBC
// chain runs through the whole file, so slices are decrypted strictly in
// file order: a cursor (decryptOffset) points at the next slice to decrypt,
// and each slice chains from the last cipher block of what ends right before
// it. Received (cipher) data goes to the partial file through the
// write-waiting map until the slice is ready for decryption; decrypted data
// then waits in the slice's decrypt queue, found through the decrypt-waiting
// map.
//
// Its slices are CDecryptFileSlice objects. Both waiting maps are guarded by
// the slice-list lock; decryptOffset has its own lock, taken after the slice
// list. The key and initialisation vector are set once, before the record
// is shared.
//
// The decrypt workers claim the file (decryptTaken) under their own claim
// lock, so that one worker at a time decrypts it, slice after slice. A
// worker that finds the cipher text cannot be decrypted (a padding that is
// not PKCS #7, a length that is not whole blocks, a slice without the block
// it chains from) records why; the file writer then fails the file instead
// of giving it its final name.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/RecordValue.h"

class CDecryptFileInfo : public CDownloadFileInfo {
 public:
  CDecryptFileInfo() = default;
  ~CDecryptFileInfo() override = default;

  // Inserts the slice; it waits for the writer while it is not ready for
  // decryption and for decryption while it is not completed. Then joins
  // completed, sealed neighbours, keeping the run's last cipher block.
  void AddFileSlice(boost::shared_ptr<CFileSlice> slice) override;
  // As in CTransferFileInfo, and also clears the decrypting and
  // decrypt-completed flags of every slice that is not completed.
  void ResetIncompleteFileSlices() override;
  // The download form, then clears decryptFinished, the failure and the
  // cursor.
  void ResetTransferState() override;
  // Like the download form, but a slice leaves the write-waiting map once it
  // is ready for decryption (its cipher data is all in the partial file).
  boost::shared_ptr<CFileSlice> GetNextWriteSlice() override;
  // The download form, then clears decryptFinished, the failure and the
  // cursor and drops the decrypt-waiting slices with their queued data.
  void ResetDownload() override;

  // Copy 16 and 32 bytes in; nothing happens for a null source.
  void SetIv(const uint8_t* iv16);
  void SetKey(const uint8_t* key32);
  // The bytes stay owned by the record and do not change once it is shared.
  const uint8_t* GetIv() const;
  const uint8_t* GetKey() const;

  void SetDecryptFinished(bool value);
  bool IsDecryptFinished() const;
  // Set while a decrypt worker holds the file; the workers read and write it
  // under their claim lock.
  void SetDecryptTaken(bool value);
  bool IsDecryptTaken() const;
  // Why the file's cipher text did not decrypt; empty while it did.
  void SetDecryptFailure(std::wstring value);
  std::wstring GetDecryptFailure() const;
  // Whether the key is usable: a key of all zeros is no key (a request that
  // asks to decrypt without one leaves it so).
  bool HasKey() const;
  void SetDecryptSize(uint64_t value);
  uint64_t GetDecryptSize() const;
  int64_t GetDecryptOffset() const;

  // Whether the slice at the cursor can be decrypted now; slices already
  // decrypted or completed are stepped over (the cursor moves past them).
  bool GetNextDecryptSlice();
  // The same walk; returns the slice that can be decrypted now and moves the
  // cursor past it, or an empty pointer.
  boost::shared_ptr<CFileSlice> FindNextDecryptSlice();
  // The slice, or joined run of slices, that ends right before the offset
  // (at offset - 1); empty when there is none or the offset is 0.
  boost::shared_ptr<CFileSlice> GetPreviousFileSlice(int64_t offset) const;
  // The block from which decryption at the offset chains: the IV at offset
  // 0, else the last cipher block of the slice or run ending at offset - 1.
  // False when that slice is missing or its decryption has not ended, since
  // any other block would decrypt the slice into garbage.
  bool GetDecryptChainBlock(int64_t offset, CipherBlock& block) const;
  // The first decrypt-waiting slice, in offset order, whose decrypt queue
  // holds data; completed slices leave the map on the way.
  boost::shared_ptr<CFileSlice> GetNextDecryptBufferSlice();
  // Empties the decrypt queue of every decrypt-waiting slice; the map stays.
  void ClearDecryptSlices();

 private:
  // The walk of GetNextDecryptSlice; with the slice list held.
  boost::shared_ptr<CDecryptFileSlice> DecryptableSliceLocked(bool take);

  mutable record_value::RecordMutex ivLock;
  mutable record_value::RecordMutex keyLock;
  mutable record_value::RecordMutex decryptFinishedLock;
  mutable record_value::RecordMutex decryptOffsetLock;
  mutable record_value::RecordMutex decryptSizeLock;
  mutable record_value::RecordMutex decryptTakenLock;
  mutable record_value::RecordMutex decryptFailureLock;

  CipherBlock iv{};               // ivLock
  uint8_t key[32] = {};           // keyLock
  bool decryptFinished = false;   // decryptFinishedLock
  int64_t decryptOffset = 0;      // decryptOffsetLock; start of the next slice to decrypt
  uint64_t decryptSize = 0;       // decryptSizeLock; bytes decrypted so far
  bool decryptTaken = false;      // decryptTakenLock; a worker holds the file
  std::wstring decryptFailure;    // decryptFailureLock; empty: no failure
  WaitingSliceMap decryptSlices;  // fileSliceListLock; data waiting for decryption
};
