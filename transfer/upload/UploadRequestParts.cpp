/*
 * Builds the partial-file path, fills the error records and sets the connection options that
 * several upload requests need. The fill functions write only the fields they name, so the caller
 * adds the rest, such as the file's name and URL, and anything set earlier in other fields stays.
 */
#include "transfer/upload/UploadRequestParts.h"

#include "request/VeloCURL.h"
#include "transfer/job/JobContext.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/UploadFileInfo.h"

std::wstring UniqueServerFilePath(const std::wstring& serverPath, const std::wstring& tempName) {
  // A slash counts only when the path has no backslash. With the name "t1", "/up/a.txt" becomes
  // "/up/t1": the cut is at 3 and cut + 1 keeps the separator.
  size_t cut = serverPath.rfind(L'\\');
  if (cut == std::wstring::npos) cut = serverPath.rfind(L'/');
  return (cut == std::wstring::npos ? std::wstring() : serverPath.substr(0, cut + 1)) + tempName;
}

void FillIntegrityDataError(TransferErrorInfo& error, const CJobContext& job, int32_t code) {
  error.SetType(L"Runtime");
  error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_HTTP_CONNECT_DATA_FAIL"));
  error.SetCode(code);
  error.SetMessage(L"Failed to generate file integrity data.");
  error.SetDetail(L"Failed to generate file integrity data.");
  // No MarkFlag4 here, unlike in the file-access records; the step is left to the caller as well.
  error.SetFlag1(false);
}

void FillFileAccessError(TransferErrorInfo& error, const CJobContext& job, int32_t code,
                         const std::wstring& step) {
  error.SetType(L"FileAccess");
  error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_HTTP_CONNECT_DATA_FAIL"));
  error.SetCode(code);
  error.SetMessage(L"File access failed.");
  error.SetDetail(L"File access failed.");
  error.SetFlag1(false);
  error.MarkFlag4();
  error.SetStep(step);
}

void FillSliceReadFailure(TransferErrorInfo& error, const CJobContext& job) {
  error.SetType(L"FileAccess");
  error.SetCode(20003);
  error.SetMessage(job.GetMessageText(L"ID_MSG_ACCESS_DENIED"));
  error.SetFlag1(false);
  error.MarkFlag4();
}

void SetFileRequestTimeouts(CVeloCURL& curl, int32_t timeoutSeconds) {
  curl.SetTimeout(timeoutSeconds);
  curl.SetTcpKeepAlive();
}

// The file must not be null, as it is read at once. firstUrl is made from via, so via must stay
// declared before it: members are initialized in the order of their declaration.
ScheduleFileExchange::ScheduleFileExchange(const CPropertyDataBase& options, CJobContext& job,
                                           bool merged, const boost::shared_ptr<CUploadFileInfo>& file,
                                           TransferErrorInfo& error)
    : options(options),
      job(job),
      merged(merged),
      file(file),
      error(error),
      path(file->GetFilePath()),
      via(file->GetViaUrl()),
      firstUrl(via.empty() ? file->GetUrl(0) : via) {}
