#include "tray/TrayLaunchLog.h"

#include <boost/make_shared.hpp>

#include "common/PropertyDataBase.h"
#include "common/VeloLog.h"
#include "service/VelosvcConfig.h"

CTrayLaunchLog::CTrayLaunchLog(Lines& lastEarlyEnd) : lastEarlyEnd(lastEarlyEnd) {}

CTrayLaunchLog::~CTrayLaunchLog() {
  if (started || held == lastEarlyEnd) return;
  for (const auto& [level, text] : held) Emit(level, text);
  lastEarlyEnd = std::move(held);
}

void CTrayLaunchLog::Write(int level, std::wstring text) {
  if (started)
    Emit(level, text);
  else
    held.emplace_back(level, std::move(text));
}

void CTrayLaunchLog::Starting() {
  if (started) return;
  started = true;
  for (const auto& [level, text] : held) Emit(level, text);
  held.clear();
  lastEarlyEnd.clear();
}

void CTrayLaunchLog::Emit(int level, const std::wstring& text) {
  if (!log) {
    log = std::make_unique<CVeloLog>();
    // The switches of the data folder's property.conf.
    const auto options = boost::make_shared<CPropertyDataBase>();
    const std::string dataFolder = CVelosvcConfig::GetInstance()->GetLogPath();
    if (!dataFolder.empty()) options->LoadFromDataFolder(dataFolder);
    log->options = options;
  }
  log->Write(level, CVeloLog::kLine, text);
}
