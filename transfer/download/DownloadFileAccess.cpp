/*
 * Turns one failed file-system step into a filled error record, which it returns by value without
 * logging or raising anything.
 */
#include "transfer/download/DownloadFileAccess.h"

#include "common/PropertyDataBase.h"
#include "transfer/model/DownloadFileInfo.h"

TransferErrorInfo DownloadFileAccessError(const CPropertyDataBase& options, const CDownloadFileInfo& file,
                                          int32_t code, const std::wstring& step, const std::wstring& path) {
  // The retry count and delay are fixed here, from the job's options, so the record keeps them on
  // its own.
  TransferErrorInfo error(options.retryTransferCount, options.retryTransferDelay);
  error.SetType(L"FileAccess");
  error.SetTitle(L"File access failed.");
  error.SetCode(code);
  error.SetMessage(L"File access failed.");
  error.SetFileName(file.GetFileName());
  error.SetTextA(file.GetUniqueId());
  error.SetExtra(path);
  error.SetDetail(L"File access failed.");
  error.MarkFlag4();
  error.SetStep(step);
  return error;
}
