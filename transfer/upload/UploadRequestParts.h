#pragma once
// Pieces the upload requests (getFileInfo, attachFile, attachFileCompleted)
// share: the server's partial-file path, the integrity failure record, the
// connection settings of a whole-file request and what the schedule's
// exchanges about one file start from.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

class CJobContext;
class CPropertyDataBase;
class CUploadFileInfo;
class CVeloCURL;
class TransferErrorInfo;

// The server path with its last component replaced by the partial-file
// name, the separator ("\" or else "/") kept; just the name when the path
// has neither.
std::wstring UniqueServerFilePath(const std::wstring& serverPath, const std::wstring& tempName);

// No integrity value could be made: a "Runtime" record with the request's
// code (base + 13), sent nothing.
void FillIntegrityDataError(TransferErrorInfo& error, const CJobContext& job, int32_t code);

// The item's local file could not be opened or positioned: a "FileAccess"
// record of the file itself (no retry), with the code and failing step.
void FillFileAccessError(TransferErrorInfo& error, const CJobContext& job, int32_t code,
                         const std::wstring& step);

// The slice's data could not be read while it was being sent: a
// "FileAccess" record of the file itself (code 20003, no retry). The title
// is the caller's.
void FillSliceReadFailure(TransferErrorInfo& error, const CJobContext& job);

// A whole-request time-out in seconds (0: none) and TCP keep-alive probes
// after 120 s idle, every 60 s, so a long server-side check is not cut.
void SetFileRequestTimeouts(CVeloCURL& curl, int32_t timeoutSeconds);

// What an exchange of the schedule about one file (getFileInfo,
// attachFileCompleted) starts from: the job, the file, the record a
// failure fills, the file's path and the URL its request goes to first (a
// relay's when the file names one). Borrows all it is given; made on the
// worker's stack for one exchange.
struct ScheduleFileExchange {
  ScheduleFileExchange(const CPropertyDataBase& options, CJobContext& job, bool merged,
                       const boost::shared_ptr<CUploadFileInfo>& file, TransferErrorInfo& error);

  const CPropertyDataBase& options;
  CJobContext& job;  // borrowed; outlives the object
  const bool merged;  // the file is a merged job's stream
  const boost::shared_ptr<CUploadFileInfo>& file;
  TransferErrorInfo& error;
  const std::wstring path, via, firstUrl;
};
