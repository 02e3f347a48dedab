#pragma once
// The download record of a file of a compressed transfer. The file list's
// factory sets the record's isCompress flag; the record adds nothing else.
#include "transfer/model/DownloadFileInfo.h"

class CDecompressFileInfo : public CDownloadFileInfo {
 public:
  CDecompressFileInfo() = default;
  ~CDecompressFileInfo() override = default;
};
