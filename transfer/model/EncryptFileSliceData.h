#pragma once
// The encryption of one slice of an encrypted upload, on the slice record:
// reads the slice's range, chaining block and encrypted-data path, has the
// source file encrypt the range (CVeloLogFile::EncryptSlice), and stores the
// slice's encrypted end and last cipher block.
//
// Callers encrypt the slices of a file one after another in file order,
// each slice's beginning set to the previous slice's last block (the file's
// IV for the first), with last true only for the slice that ends the file.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "common/VeloLogFile.h"
#include "transfer/model/FileSlice.h"

// source: the plain file, open for reading; key32: the file's 32-byte key.
// Reads the slice's transfer start offset, its end offset (the last plain
// byte), its encrypted-data path and its beginning block. True when the
// slice's encrypted data was written whole; the slice's transferEndOffset
// (the end plus the padding of the file's last slice) and last block are
// then set. False when nothing usable was written (see EncryptSlice); the
// slice is left as it was, so the caller can tell and try again.
bool EncryptFileSliceData(CVeloLogFile& source, const uint8_t* key32,
                          const boost::shared_ptr<CEncryptFileSlice>& slice, bool last);
