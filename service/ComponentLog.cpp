#include "service/ComponentLog.h"

#include <boost/make_shared.hpp>

#include "common/PropertyDataBase.h"
#include "common/VeloLog.h"
#include "service/VelosvcConfig.h"

void WriteComponentLog(const std::wstring& text) {
  auto options = boost::make_shared<CPropertyDataBase>();
  const std::string folder = CVelosvcConfig::GetInstance()->GetLogPath();
  if (!folder.empty()) options->LoadFromDataFolder(folder);
  CVeloLog log(false, options);
  log.Write(4, 1, text);
}
