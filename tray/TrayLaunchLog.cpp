/*
 * Lines go through WriteKeyed into a held list, and reach the log through Emit once Succeeded
 * flushes them or the destructor finds that they differ from the caller's kept list. That list is
 * held by reference, so it must outlive this object.
 */
#include "tray/TrayLaunchLog.h"

#include <boost/make_shared.hpp>

#include "common/PropertyDataBase.h"
#include "common/VeloLog.h"
#include "service/VelosvcConfig.h"

CTrayLaunchLog::CTrayLaunchLog(Lines& lastFailed) : lastFailed(lastFailed) {}

CTrayLaunchLog::~CTrayLaunchLog() {
  // The lists match only with equal levels and keys in the same order. A failure without lines
  // empties the kept list, so the next failure that has lines is written.
  if (succeeded || held == lastFailed) return;
  for (const Line& line : held) Emit(line);
  lastFailed = std::move(held);
}

void CTrayLaunchLog::Write(int level, std::wstring text) {
  // Copied first, because the call below moves text away.
  std::wstring key = text;
  WriteKeyed(level, std::move(text), std::move(key));
}

void CTrayLaunchLog::WriteKeyed(int level, std::wstring text, std::wstring key) {
  Line line{level, std::move(text), std::move(key)};
  if (succeeded)
    Emit(line);
  else
    held.push_back(std::move(line));
}

void CTrayLaunchLog::Succeeded() {
  if (succeeded) return;
  succeeded = true;
  for (const Line& line : held) Emit(line);
  held.clear();
  lastFailed.clear();
}

void CTrayLaunchLog::Emit(const Line& line) {
  if (!log) {
    log = std::make_unique<CVeloLog>();
    // The switches of the data folder's property.conf.
    const auto options = boost::make_shared<CPropertyDataBase>();
    const std::string dataFolder = CVelosvcConfig::GetInstance()->GetLogPath();
    if (!dataFolder.empty()) options->LoadFromDataFolder(dataFolder);
    log->options = options;
  }
  log->Write(line.level, CVeloLog::kLine, line.text);
}
