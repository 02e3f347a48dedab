#pragma once
// The error records of the download side's local failures, filled one way
// wherever they arise (schedules, file writer, decrypt workers).
#include <cstdint>
#include <string>

#include "transfer/model/TransferErrorInfo.h"

class CDownloadFileInfo;
class CPropertyDataBase;

// A file-system failure of a step: type "FileAccess", title, message and
// detail "File access failed.", the step's code and name, the file's name
// and uniqueId, the path concerned and the fourth flag (the local file's
// error); the retry settings are the job's.
TransferErrorInfo MakeFileAccessError(const CPropertyDataBase& options, const CDownloadFileInfo& file, int32_t code,
                                      const std::wstring& step, const std::wstring& path);

// The code of a file whose cipher text does not decrypt; next to the local
// file failures, whose codes run from 20001.
inline constexpr int32_t kDecryptFailedCode = 20009;

// An encrypted file that cannot be decrypted (no key, a padding that is not
// PKCS #7, a cut cipher text): type "Decrypt", title and message
// "Decryption failed.", code kDecryptFailedCode, the reason as the detail,
// the file's name and uniqueId and its partial path. Fetching the same
// bytes again does not help, so the record asks the page at once (first
// flag clear).
TransferErrorInfo MakeDecryptError(const CPropertyDataBase& options, const CDownloadFileInfo& file,
                                   const std::wstring& step, const std::wstring& reason);
