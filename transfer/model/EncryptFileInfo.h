#pragma once
// The record of a file that is AES-256-CBC encrypted before it is sent. It
// holds the file's key and IV, the encrypted size, and gives each slice the
// cipher block from which its encryption continues the file's CBC chain, so
// that a slice made again after a failure is encrypted exactly as before.
//
// The key and IV are set once, before the record is shared, and only read
// afterwards (no lock). Other properties lock as in TransferFileInfo.h.
#include <cstdint>

#include "transfer/model/UploadFileInfo.h"

class CEncryptFileInfo : public CUploadFileInfo {
 public:
  CEncryptFileInfo() = default;

  // Size of the file after AES-CBC with PKCS #7 padding: 0 for an empty file,
  // else the size rounded up to the next multiple of 16 (a full block more
  // when it already is one).
  static int64_t GetEncryptedSize(int64_t plainSize);

  // The upload record's keys, then "encryptFileSize" (decimal text).
  void SetValue(const char* key, const char* value) override;

  void SetEncryptFileSize(int64_t value);
  int64_t GetEncryptFileSize() const;

  // Copy the bytes in; a null source changes nothing. Before sharing only.
  void SetKey(const uint8_t* key32);
  void SetIv(const uint8_t* iv16);
  const uint8_t* GetKey() const { return key; }
  const uint8_t* GetIv() const { return iv; }

  // The block the slice starting at offset chains from: the file's IV at
  // offset 0; else the last cipher block of the slice (or joined run) that
  // ends right before the offset; else, for a slice restored without that
  // neighbour, the beginning block the slice itself was first encrypted
  // with. False when none of these exists: encrypting with any other block
  // would corrupt the file on the server, so the slice must fail instead.
  bool GetSliceChainBlock(int64_t offset, CipherBlock& block) const;

 private:
  mutable record_value::RecordMutex encryptFileSizeLock;
  int64_t encryptFileSize = 0;  // encryptFileSizeLock

  uint8_t iv[16] = {};   // set before sharing
  uint8_t key[32] = {};  // set before sharing
};
