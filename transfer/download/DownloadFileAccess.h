#pragma once
// The error record of a file-system failure of a download file (its
// partial file, its folder, its final name), shared by the download
// schedule and the file writer.
#include <cstdint>
#include <string>

#include "transfer/model/TransferErrorInfo.h"

class CDownloadFileInfo;
class CPropertyDataBase;

// Type "FileAccess", title, message and detail "File access failed.", the
// job's retry values, the code and step of the failing operation, the file's
// name and uniqueId and the path concerned; the fourth flag set.
TransferErrorInfo DownloadFileAccessError(const CPropertyDataBase& options, const CDownloadFileInfo& file,
                                          int32_t code, const std::wstring& step, const std::wstring& path);
