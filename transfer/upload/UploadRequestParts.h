#pragma once
// Pieces the upload requests (getFileInfo, attachFile, attachFileCompleted)
// share: the server's partial-file path, the integrity failure record and
// the connection settings of a whole-file request.
#include <cstdint>
#include <string>

class CTransferManagerBaseThread;
class CVeloCURL;
class TransferErrorInfo;

// The server path with its last component replaced by the partial-file
// name, the separator ("\" or else "/") kept; just the name when the path
// has neither.
std::wstring UniqueServerFilePath(const std::wstring& serverPath, const std::wstring& tempName);

// No integrity value could be made: a "Runtime" record with the request's
// code (base + 13), sent nothing.
void FillIntegrityDataError(TransferErrorInfo& error, const CTransferManagerBaseThread& manager, int32_t code);

// The item's local file could not be opened or positioned: a "FileAccess"
// record of the file itself (no retry), with the code and failing step.
void FillFileAccessError(TransferErrorInfo& error, const CTransferManagerBaseThread& manager, int32_t code,
                         const std::wstring& step);

// The slice's data could not be read while it was being sent: a
// "FileAccess" record of the file itself (code 20003, no retry). The title
// is the caller's.
void FillSliceReadFailure(TransferErrorInfo& error, const CTransferManagerBaseThread& manager);

// A whole-request time-out in seconds (0: none) and TCP keep-alive probes
// after 120 s idle, every 60 s, so a long server-side check is not cut.
void SetFileRequestTimeouts(CVeloCURL& curl, int32_t timeoutSeconds);
