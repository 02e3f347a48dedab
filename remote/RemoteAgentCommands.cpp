#include "remote/RemoteAgentCommands.h"

#include <openssl/crypto.h>

#include <ctime>
#include <filesystem>
#include <limits>
#include <random>
#include <system_error>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/PathHelper.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "platform/ImagePath.h"
#include "platform/ProgramRun.h"
#include "service/VelomgrImagePath.h"
#include "service/VelosvcConfig.h"
#include "transfer/download/DownloadManagerThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"

namespace fs = std::filesystem;
namespace vp = velo::platform;

namespace {

// The program files velomgr is given, in its argument order.
constexpr char kServiceFileName[] = "velosvc.exe";
constexpr char kTrayFileName[] = "velotray.exe";
// velomgr beside the configuration when its service names no image.
constexpr char kVelomgrFileName[] = "velomgr";

// The update fetches each file whole in one session; a slice size below 1
// makes the job take its single-session slicing.
constexpr int32_t kUpdateSessionCount = 1;
constexpr int64_t kUpdateSliceSize = std::numeric_limits<int32_t>::min();

void LogError(const std::string& text) {
  CVeloLog log;
  log.Write(CVeloLog::kError, CVeloLog::kLine, Utf8ToWide(text + "\r\n"));
}

// Equal length and equal bytes, the bytes compared in constant time.
bool SameSecret(const std::string& expected, const std::string& given) {
  if (expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

void Refuse(CExecuteCommandThread& command, const wchar_t* why) {
  command.SendResult(CExecuteCommandThread::MakeResult(false, L"errorMessage", why));
}

// Removes the partial and the final file of every record of the job's list.
// A file that is not there is no error; one that cannot be removed ends the
// work on its record only.
void RemoveUpdateFiles(const CFileInfoList& list) {
  for (size_t i = 0; i < list.GetFileInfoCount(); ++i) {
    const auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(list.GetFileInfoAt(static_cast<int>(i)));
    if (!file) continue;
    for (const std::wstring& path : {file->GetVelotraFilePath(), file->GetDownloadFullPath()}) {
      if (path.empty()) continue;
      std::error_code error;
      fs::remove(fs::path(WideToUtf8(path)), error);
      if (error) {
        LogError("updateAgent: " + WideToUtf8(path) + " not removed: " + error.message());
        break;
      }
    }
  }
}

// velomgr's argument vector: its service's image path, else the
// configuration folder's velomgr; empty when neither is known.
std::vector<std::string> VelomgrCommand() {
  std::vector<std::string> argv = vp::SplitImagePath(Utf8ToWide(QueryVelomgrImagePath()));
  if (!argv.empty()) return argv;
  const std::wstring folder = CVelosvcConfig::GetInstance()->GetConfigPath();
  if (folder.empty()) return {};
  return {WideToUtf8(JoinPathWA(folder, kVelomgrFileName))};
}

// The job's completion: the answer, then velomgr when both programs came.
void OnUpdateCompleted(CExecuteCommandThread& command, const UpdateFileMap& files) {
  command.SendResult(CExecuteCommandThread::MakeResult(true));
  const auto service = files.find(kServiceFileName);
  const auto tray = files.find(kTrayFileName);
  if (service == files.end() || tray == files.end()) return;
  if (service->second.saveName.empty() || tray->second.saveName.empty()) return;
  std::vector<std::string> argv = VelomgrCommand();
  if (argv.empty()) return;
  argv.push_back("-update");
  argv.push_back(WideToUtf8(service->second.saveName));
  argv.push_back(WideToUtf8(tray->second.saveName));
  if (const vp::DWORD rc = vp::StartProgram(argv, nullptr); rc != vp::ERROR_SUCCESS)
    LogError("updateAgent: " + argv.front() + " not started: " + WideToUtf8(vp::FormatSystemMessage(rc)));
}

void OnUpdateFailed(CExecuteCommandThread& command, const CFileInfoList& list, const wchar_t* why) {
  RemoveUpdateFiles(list);
  Refuse(command, why);
}

// n of the saved names, 0 to 999, once per command.
int DrawSaveNumber() {
  std::random_device source;
  return std::uniform_int_distribution<int>(0, 999)(source);
}

}  // namespace

bool CRemoteAgentCommands::IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

UpdateFileMap CRemoteAgentCommands::ReadUpdateFiles(const WJsonValue& info, int saveNumber) {
  UpdateFileMap files;
  if (!info.IsArray()) return files;
  for (const WJsonValue& element : info.GetArray()) {
    if (!element.IsObject()) continue;
    UpdateFileEntry entry;
    entry.url = WJsonValueToWString(WJsonMember(element, L"url"), L"");
    entry.name = WJsonValueToString(WJsonMember(element, L"name"), "");
    entry.checksum = WJsonValueToString(WJsonMember(element, L"checksum"), "");
    if (entry.url.empty() || entry.name.empty()) continue;
    if (!IsPlainFileName(entry.name)) {
      LogError("updateAgent: skipped \"" + entry.name + "\": not a plain file name");
      continue;
    }
    entry.saveName = Utf8ToWide(entry.name + "." + std::to_string(saveNumber));
    files[entry.name] = std::move(entry);
  }
  return files;
}

void CRemoteAgentCommands::GetTempId(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  const std::string tempId = WJsonValueToString(WJsonMember(args.param, L"tempId"), "");
  const std::string uniqueCode = WJsonValueToString(WJsonMember(args.param, L"uniqueCode"), "");
  const auto config = CVelosvcConfig::GetInstance();
  if (!config->GetUniqueId().empty()) return Refuse(command, L"have deviceId");
  const std::string shown = config->GetDeviceId();
  if (shown.empty()) return Refuse(command, L"not have uniqueCode");
  if (!SameSecret(shown, uniqueCode)) return Refuse(command, L"invalid uniqueCode");
  {
    boost::unique_lock<boost::shared_mutex> lock(config->tempIdMutex);
    config->tempId = tempId;
    config->tempIdTime = std::time(nullptr);
  }
  command.SendResult(CExecuteCommandThread::MakeResult(true));
}

void CRemoteAgentCommands::UpdateAgent(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  const UpdateFileMap files = ReadUpdateFiles(WJsonMember(args.param, L"info"), DrawSaveNumber());
  // Without a configuration folder a file name would be taken relative to
  // the working folder: nothing is fetched.
  const std::wstring folder = CVelosvcConfig::GetInstance()->GetConfigPath();
  if (folder.empty()) {
    LogError("updateAgent: no configuration folder");
    return Refuse(command, L"update error");
  }

  auto options = boost::make_shared<CPropertyDataBase>();
  options->dsc = kUpdateSessionCount;
  options->dss = kUpdateSliceSize;
  auto list = boost::make_shared<CFileInfoList>();
  // An update that cannot run removes its files again, found in this list.
  list->removeFinishedFiles = false;
  for (const auto& [name, file] : files) {
    DownloadFileEntry entry;
    entry.url = file.url;
    entry.fileName = file.saveName;
    entry.isTempSize = true;  // the size comes from the server
    entry.downloadPath = folder;
    list->AddDownloadFileInfoEx2(entry);
  }

  auto job = boost::make_shared<CDownloadManagerThread>(options, list, boost::shared_ptr<CStringTable>());
  CExecuteCommandThread* const owner = &command;  // outlives the job: joined below
  job->SetTransferCompleteCallback([owner, files] { OnUpdateCompleted(*owner, files); });
  job->SetTransferErrorCallback([owner, list] { OnUpdateFailed(*owner, *list, L"update error"); });
  job->SetTransferCancelCallback([owner, list] { OnUpdateFailed(*owner, *list, L"update cancel"); });
  if (!job->Start(false, true)) {
    LogError("updateAgent: the download job did not start");
    return Refuse(command, L"update error");
  }
  job->Join();
}

void RegisterRemoteAgentCommands() {
  CExecuteCommandThread::RegisterAction(L"getTempId", &CRemoteAgentCommands::GetTempId);
  CExecuteCommandThread::RegisterAction(L"updateAgent", &CRemoteAgentCommands::UpdateAgent);
}
