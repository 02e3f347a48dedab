#include "startup/TransferDataReset.h"

#include <cerrno>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "platform/CrtFile.h"
#include "platform/NoFollowFile.h"

namespace vp = velo::platform;

namespace {

void WriteError(const std::string& path, int error) {
  CVeloLog log;
  log.Write(CVeloLog::kError, CVeloLog::kLine, L"ResetTransferDataOnce: " + Utf8ToWide(path) + L" " +
                       Utf8ToWide(vp::DescribeOpenError(error)) + L"\r\n");
}

}  // namespace

void ResetTransferDataOnce(const std::string& dataFolder) {
  if (dataFolder.empty()) return;
  const std::string marker = JoinPathA(dataFolder, "reset");
  // The marker is looked at without following a link: a planted link says
  // nothing about whether the reset ran, so nothing is removed then.
  const int existing = vp::OpenInFolder(dataFolder, "reset", vp::_O_RDONLY);
  if (existing >= 0) {
    vp::CrtClose(existing);
    return;
  }
  if (errno != ENOENT) {
    WriteError(marker, errno);
    return;
  }
  // Links below the state folders (or the folders themselves as links) are
  // reported and left alone: removing through them would delete files
  // elsewhere on the machine.
  for (const char* sub : {"transferInfo", "mftInfo"})
    vp::RemoveRegularFilesBeneath(dataFolder, sub, WriteError);
  const int created = vp::OpenInFolder(dataFolder, "reset", vp::_O_WRONLY | vp::_O_CREAT, 0644);
  if (created < 0) {
    WriteError(marker, errno);
    return;
  }
  vp::CrtClose(created);
}
