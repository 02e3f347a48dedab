/*
 * Fills the error records for local failures of a download, one function per kind, from the job's
 * options and the file. Both leave logging and reporting to the caller.
 */
#include "transfer/download/DownloadFileErrors.h"

#include "common/PropertyDataBase.h"
#include "transfer/model/DownloadFileInfo.h"

namespace {

constexpr wchar_t kFileAccessText[] = L"File access failed.";
constexpr wchar_t kDecryptText[] = L"Decryption failed.";

}  // namespace

TransferErrorInfo MakeFileAccessError(const CPropertyDataBase& options, const CDownloadFileInfo& file, int32_t code,
                                      const std::wstring& step, const std::wstring& path) {
  // The retry settings go in through the constructor; the setters below add just what this failure
  // knows.
  TransferErrorInfo error(options.retryTransferCount, options.retryTransferDelay);
  error.SetType(L"FileAccess");
  error.SetTitle(kFileAccessText);
  error.SetCode(code);
  error.SetMessage(kFileAccessText);
  error.SetFileName(file.GetFileName());
  error.SetTextA(file.GetUniqueId());
  error.SetExtra(path);
  error.SetDetail(kFileAccessText);
  error.MarkFlag4();
  error.SetStep(step);
  return error;
}

// Takes no path or code from the caller: the path is read from the file and the code is fixed, so
// the reason and the step alone tell two decryption failures apart.
TransferErrorInfo MakeDecryptError(const CPropertyDataBase& options, const CDownloadFileInfo& file,
                                   const std::wstring& step, const std::wstring& reason) {
  TransferErrorInfo error(options.retryTransferCount, options.retryTransferDelay);
  error.SetType(L"Decrypt");
  error.SetTitle(kDecryptText);
  error.SetCode(kDecryptFailedCode);
  error.SetMessage(kDecryptText);
  error.SetFileName(file.GetFileName());
  error.SetTextA(file.GetUniqueId());
  error.SetExtra(file.GetVelotraFilePath());
  // The one text that varies with the cause; title and message stay the general one.
  error.SetDetail(reason);
  error.SetFlag1(false);
  error.SetStep(step);
  return error;
}
