#pragma once
// The download record of a file whose target is a path on a network storage
// device. The path is sent to the server (enciphered), never opened here.
#include <string>

#include "transfer/model/DownloadFileInfo.h"

class CNasDownloadFileInfo : public CDownloadFileInfo {
 public:
  CNasDownloadFileInfo() = default;
  ~CNasDownloadFileInfo() override = default;

  // The CDownloadFileInfo keys, then "nasDownloadFilePath" (UTF-8).
  void SetValue(const char* key, const char* value) override;

  // Plain member: set by whoever makes the record, before it is shared.
  void SetNasDownloadFilePath(std::wstring value) { nasDownloadFilePath = std::move(value); }
  std::wstring GetNasDownloadFilePath() const { return nasDownloadFilePath; }

 private:
  std::wstring nasDownloadFilePath;
};
