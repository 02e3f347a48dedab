// CActivateTransferThread: the job's options and file list, built from the
// request before the job manager starts.
#include <algorithm>
#include <ctime>
#include <regex>
#include <filesystem>
#include <system_error>

#include <boost/bind/bind.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "common/FileChecksum.h"
#include "common/PathHelper.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "common/UuidHelper.h"
#include "page/upload/ActivateTransferThread.h"
#include "page/upload/WildcardMatch.h"
#include "remote/FileDBManager.h"
#include "service/VelosvcConfig.h"
#include "service/VelosvcConstants.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileInfoListBuild.h"
#include "transfer/model/TransferInfo.h"
#include "transfer/model/UploadFileInfo.h"

using namespace boost::placeholders;

namespace {

// The folder that holds a path, as a real-time schedule's registry keys
// folders: without a closing "/", and "/" for an entry of the root; empty
// for a path without "/".
std::wstring HoldingFolder(const std::wstring& path) {
  const size_t cut = path.find_last_of(L'/');
  if (cut == std::wstring::npos) return std::wstring();
  return cut == 0 ? std::wstring(L"/") : path.substr(0, cut);
}

// True for a path inside the folder (at any depth).
bool IsBelowFolder(const std::wstring& path, const std::wstring& folder) {
  if (folder.empty() || path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return folder.back() == L'/' || path[folder.size()] == L'/';
}

// A folder's row in a real-time schedule's registry: a file new in it
// counts as new.
void NoteScheduleFolder(const std::string& scheduleId, const std::wstring& folder) {
  CFileDBManager::GetInstance()->UpsertFileInfo(scheduleId, folder, folder.substr(folder.find_last_of(L'/') + 1), 0,
                                                std::wstring());
}

// Members of a JSON object as wide name/value pairs; nothing for another
// kind of value. A value that is not a string is given as its JSON text.
template <class Add>
void ForEachMember(const WJsonValue& object, Add add) {
  if (!object.IsObject()) return;
  for (const auto& member : object.GetObject()) {
    const std::wstring name(member.name.GetString(), member.name.GetStringLength());
    add(name, member.value.IsString() ? WJsonValueToWString(member.value, std::wstring()) : WJsonToText(member.value));
  }
}

// Today's local date as year, month and day ("%d%02d%02d").
std::wstring TodayText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return (boost::wformat(L"%d%02d%02d") % (local.tm_year + 1900) % (local.tm_mon + 1) % local.tm_mday).str();
}

// The "name" filter: the expression must match the whole name; one that
// does not compile is read as wildcard patterns joined by ";", of which
// any may match (parts without "*" or "?" count for nothing).
bool NameFilterKeeps(const std::wstring& expression, bool ignoreCase, const std::wstring& name) {
  try {
    auto flags = std::regex_constants::ECMAScript;
    if (ignoreCase) flags |= std::regex_constants::icase;
    return std::regex_match(name, std::wregex(expression, flags));
  } catch (const std::regex_error&) {
  }
  size_t start = 0;
  while (start <= expression.size()) {
    size_t end = expression.find(L';', start);
    if (end == std::wstring::npos) end = expression.size();
    const std::wstring part = expression.substr(start, end - start);
    if (part.find_first_of(L"*?") != std::wstring::npos && CWildcardMatch(name, part).Match()) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

void CActivateTransferThread::MakePropertyData() {
  if (!propertyData) propertyData = LoadDefaultOptions();
  CPropertyDataBase& options = *propertyData;
  CTransferInfo& request = *transferInfo;
  const auto config = CVelosvcConfig::GetInstance();

  if (options.autoSetting) {
    if (request.sliceSize > 0) options.uss = request.sliceSize;
    if (request.sessionCount > 0) options.usc = request.sessionCount;
  }
  options.agentVersion = kVelosvcVersion;
  if (!request.isSliceTransfer) options.nonSliceTransfer = true;
  options.verifyKey = config->GetRuntimeString();
  options.optimizationSession = request.optimizationSession;
  options.checkOptimizationSessionTime = request.checkOptimizationSessionTime;
  options.optimizationSessionCount = request.optimizationSessionCount;

  // The date sub-folder is fixed once, in the request, so that a resumed
  // run (which builds the options again) sends to the same folder; the
  // saved path itself is never rewritten, or every run would add the
  // sub-folder once more.
  if (request.dataSubDir.empty()) {
    if (request.targetSubMode == L"datefolder")
      request.dataSubDir = TodayText();
    else if (request.targetSubMode == L"date")
      request.dataSubDir = TodayText() + request.inputDir;
  }
  options.subDir = request.dataSubDir.empty() ? request.savePath : JoinPathW(request.savePath, request.dataSubDir);

  options.transferId = transferId;
  options.requestParams = requestParams;
  options.MFTServerURL = request.monitorServer;
  options.responseServer = request.responseServer;
  options.rootPath = request.rootPath;
  options.userId = request.userId;
  options.serverId = request.serverId;
  options.serverGroupId = request.serverGroupId;
  options.serverHost = request.serverHost;
  options.duplicationFile = request.duplicationFile;
  options.isCrypt = request.security;
  options.isEncryptMetaData = request.encryptMetaData;
  options.isEncryptMetaDataV2 = request.encryptMetaDataV2;
  options.integritySlice = request.integritySlice;
  options.integrityFile = request.integrityFile;
  options.limitRate = request.limitRate;
  options.isHighSpeed = request.isHighSpeed;
  options.origin = request.origin;
  options.referer = request.referer;
  options.cookie = request.cookie;
  options.retryTransferCount = request.retryCount;
  options.retryTransferDelay = request.retryDelay;
  options.useProxy = request.isProxy;
  options.charset = request.charset;
  options.viaTransfer = request.isViaTransfer;
  options.preSignedUrl = request.isPresignedUrl;
  options.attachFileSize = request.attachFileSize;
  options.isMrtVersion2 = request.mrtVersion2;
  options.useSendTransferCompleted = request.useSendTransferCompleted;
  options.transferCompletedUrl = request.transferCompletedUrl;
  options.cancelModifiedUploadFile = request.cancelModifiedUploadFile;
  options.uploadPolicy = request.cancelModifiedUploadFile;
  options.newRelayTransfer = request.newRelayTransfer;
  options.maxFileCount = request.maxFileCount;
  options.maxTotalFileSize = request.maxTotalFileSize;
  options.SetTransferServers(request.transferServer);

  // The job's file key and IV: the request's (kept with the stored record,
  // so a resumed job encrypts as before) when they have their full length.
  if (request.key.size() == sizeof(options.fileKey))
    std::copy(request.key.begin(), request.key.end(), options.fileKey);
  if (request.iv.size() == sizeof(options.fileIv)) std::copy(request.iv.begin(), request.iv.end(), options.fileIv);

  const std::string dataFolder = config->GetLogPath();
  if (!dataFolder.empty()) options.resumeInfoPath = Utf8ToWide(dataFolder);
  options.paramMap[L"UserPart"] = request.userPart;

  AddCustomHeaders();
  AddPostData();
  AddCustomValues();
  AddWhiteList();
}

void CActivateTransferThread::AddCustomHeaders() {
  if (!propertyData) return;
  ForEachMember(transferInfo->customHeader,
                [&](const std::wstring& name, const std::wstring& value) { propertyData->AddCustomHeader(name, value); });
}

void CActivateTransferThread::AddPostData() {
  if (!propertyData) return;
  ForEachMember(transferInfo->postData,
                [&](const std::wstring& name, const std::wstring& value) { propertyData->postDataMap[name] = value; });
}

void CActivateTransferThread::AddCustomValues() {
  if (!propertyData) return;
  ForEachMember(transferInfo->custom,
                [&](const std::wstring& name, const std::wstring& value) { propertyData->paramMap[name] = value; });
}

void CActivateTransferThread::AddWhiteList() {
  if (!propertyData || !transferInfo->whiteList.IsArray()) return;
  for (const auto& entry : transferInfo->whiteList.GetArray()) {
    const std::string text = WJsonValueToString(entry, std::string());
    if (entry.IsString() && !text.empty()) propertyData->whiteList.insert(text);
  }
}

bool CActivateTransferThread::ParseFileList(const WJsonValue& files, bool finish) {
  if (transferInfo->transferServer.empty()) return false;
  if (fileInfoList && additionQueue) {
    // A resumed run. Its list is built again from the request: the first
    // run's records carry that run's slices and states, which a new job
    // manager does not take up (it waited for ever on them). With the
    // request persistent, the stored rows give each file its progress back
    // (LoadTransferFileInfo), as for a resume in a new process.
    fileInfoList.reset();
    additionQueue.reset();
    baseFolder.clear();
  }
  if (!additionQueue) additionQueue = boost::make_shared<CAdditionFileInfoQueue>();
  if (!fileInfoList) fileInfoList = boost::make_shared<CFileInfoList>();
  fileInfoList->fileCheckCallback = boost::bind(&CActivateTransferThread::CheckModifiedFile, this, _1, _2, _3, _4,
                                                _5, _6, _7, _8);
  fileInfoList->fileAddedCallback = [this](const boost::shared_ptr<CFileInfo>& file) { LoadTransferFileInfo(file); };
  fileInfoList->maxFileCount = propertyData->maxFileCount;
  fileInfoList->maxTotalFileSize = propertyData->maxTotalFileSize;
  if (!files.IsArray()) return false;
  if (transferInfo->isCompress) {
    // Named after a new UUID in the shared "compress" folder.
    ArchiveForm form;
    if (!propertyData->resumeInfoPath.empty())
      form.folder = Utf8ToWide((std::filesystem::path(WideToUtf8(propertyData->resumeInfoPath)) / "compress").string());
    form.fileName = Utf8ToWide(CreateUuidA() + ".zip");
    if (!PackFileList(files, form)) return false;
    if (IsStopRequested()) return true;
    if (finish) {
      auto end = boost::make_shared<CAdditionUploadFileInfo>();
      end->isEndOfList = true;
      additionQueue->Push(end);
    }
    return true;
  }

  const CTransferInfo& request = *transferInfo;
  for (const auto& element : files.GetArray()) {
    if (IsStopRequested()) return true;
    try {
      UploadFileEntry entry;
      entry.type = request.security ? 1 : 0;
      entry.url = request.transferServer;
      entry.viaUrl = request.viaUrl;
      entry.includeTopFolderName = request.createRootFolder;
      entry.usePresignedUrl = request.isSliceTransfer;
      entry.key = propertyData->GetFileKey();
      entry.iv = propertyData->GetFileIv();
      if (element.IsObject()) {
        entry.path = WJsonValueToWString(WJsonMember(element, L"filePath"), std::wstring());
        entry.newFileName = WJsonValueToWString(WJsonMember(element, L"uniqueFileName"), std::wstring());
        entry.basePath = WJsonValueToWString(WJsonMember(element, L"basePath"), std::wstring());
        entry.rowId = WJsonValueToString(WJsonMember(element, L"rowID"), std::string());
        entry.controlId = WJsonValueToString(WJsonMember(element, L"boxId"), std::string());
      } else {
        entry.path = WJsonValueToWString(element, std::wstring());
      }
      if (entry.path.empty()) continue;
      entry.account = RequesterRef();

      if (IsNonEmptyFolder(entry.path, Requester())) {
        NoteListedFolder(entry.path);
        auto folder = boost::make_shared<CAdditionUploadFileInfo>(entry.url, entry.path, entry.type,
                                                                  request.createRootFolder, request.isSliceTransfer,
                                                                  entry.rowId, entry.controlId);
        folder->SetText2(entry.basePath);
        std::copy(propertyData->GetFileKey(), propertyData->GetFileKey() + folder->fileKey.size(),
                  folder->fileKey.begin());
        std::copy(propertyData->GetFileIv(), propertyData->GetFileIv() + folder->fileIv.size(), folder->fileIv.begin());
        folder->checkAnotherProcess = propertyData->checkAnotherProcess;
        folder->account = RequesterRef();
        if (element.IsObject()) {
          folder->SetPostData(WJsonMember(element, L"postData"));
          folder->SetMrtInfo(WJsonMember(element, L"mrtInfo"));
        }
        folder->SetFolderCallback([this](const std::wstring& url, const std::wstring& path, const std::wstring& name,
                                         const std::wstring& folderName, uint64_t size, int64_t time, int flag,
                                         std::wstring& integrity) {
          return CheckModifiedFile(url, path, name, folderName, size, time, flag != 0, integrity);
        });
        additionQueue->Push(folder);
        continue;
      }

      NoteListedFile(entry.path);
      if (element.IsObject()) {
        const WJsonValue& size = WJsonMember(element, L"fileSize");
        entry.readSizeFromDisk = size.IsNull();
        entry.fileSize = WJsonValueToUint64(size, 0);
        entry.postData = &WJsonMember(element, L"postData");
        entry.mrtInfo = &WJsonMember(element, L"mrtInfo");
        fileInfoList->AddUploadFileInfoEx3(entry);
      } else {
        fileInfoList->AddUploadFileInfo(entry);
      }
    } catch (const std::exception&) {
      // An entry that cannot be listed is left out; the others still go.
    }
  }
  if (finish) {
    auto end = boost::make_shared<CAdditionUploadFileInfo>();
    end->isEndOfList = true;
    additionQueue->Push(end);
  }
  return true;
}

void CActivateTransferThread::NoteListedFolder(const std::wstring& path) {
  if (baseFolder.empty()) {
    baseFolder = path;
  } else {
    const std::wstring parent = GetParentPath(path);
    if (parent.size() < baseFolder.size()) baseFolder = parent;
  }
  const CTransferInfo& request = *transferInfo;
  if (!request.scheduleId.empty() && request.specificFile == SPECIFIC_FILE_REAL_TIME && !baseFolder.empty()) {
    // Keyed as the real-time test looks a folder up, without a closing "/".
    std::wstring folderPath = path;
    while (folderPath.size() > 1 && folderPath.back() == L'/') folderPath.pop_back();
    NoteScheduleFolder(request.scheduleId, folderPath);
    boost::lock_guard<boost::mutex> lock(scheduleFoldersLock);
    if (std::find(scheduleFolders.begin(), scheduleFolders.end(), folderPath) == scheduleFolders.end())
      scheduleFolders.push_back(folderPath);
  }
}

void CActivateTransferThread::NoteWalkedFolders(const std::wstring& path) {
  std::wstring listed;
  {
    boost::lock_guard<boost::mutex> lock(scheduleFoldersLock);
    for (const std::wstring& folder : scheduleFolders)
      if (IsBelowFolder(path, folder) && folder.size() > listed.size()) listed = folder;
  }
  if (listed.empty()) return;
  const std::string& scheduleId = transferInfo->scheduleId;
  // The folders from the entry's own up to the listed one that have no row
  // yet, noted from the top down: a folder with a row has its upper ones
  // too, so the climb ends at the first row it finds.
  const auto registry = CFileDBManager::GetInstance();
  std::vector<std::wstring> missing;
  for (std::wstring folder = HoldingFolder(path); folder.size() > listed.size(); folder = HoldingFolder(folder)) {
    FileDataInfo row;
    if (registry->SelectFileInfo(scheduleId, folder, row)) break;
    missing.push_back(folder);
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) NoteScheduleFolder(scheduleId, *folder);
}

void CActivateTransferThread::NoteListedFile(const std::wstring& path) {
  const std::wstring parent = GetParentPath(path);
  if (baseFolder.empty() || baseFolder.size() > parent.size()) baseFolder = parent;
}

bool CActivateTransferThread::CheckModifiedFile(const std::wstring& /*url*/, const std::wstring& path,
                                                const std::wstring& name, const std::wstring& /*folder*/,
                                                uint64_t size, int64_t /*time*/, bool /*isFolder*/,
                                                std::wstring& integrity) {
  const CTransferInfo& request = *transferInfo;
  switch (request.specificFile) {
    case SPECIFIC_FILE_NONE:
      return false;
    case SPECIFIC_FILE_NAME:
      return !NameFilterKeeps(request.regularExpression, request.ignoreCase, name);
    default:
      break;
  }
  if (request.scheduleId.empty()) return false;
  const auto registry = CFileDBManager::GetInstance();
  if (request.specificFile == SPECIFIC_FILE_REAL_TIME) {
    // Every folder the walk enters belongs to the schedule: the first
    // upload sends the whole tree, and the watcher counts a file new in any
    // of them.
    NoteWalkedFolders(path);
    return !IsModifiedFile(request.scheduleId, path, static_cast<int64_t>(size));
  }
  if (request.specificFile != SPECIFIC_FILE_SIZE && request.specificFile != SPECIFIC_FILE_NEW &&
      request.specificFile != SPECIFIC_FILE_INTEGRITY)
    return false;
  FileDataInfo row;
  const bool found = registry->SelectFileInfo(request.scheduleId, path, row);
  if (request.specificFile == SPECIFIC_FILE_INTEGRITY) {
    // A listed file is read with the requester's rights; the job's own
    // archive with the service's.
    const velo::platform::FileAccount reader =
        path == archivePath ? velo::platform::FileAccount::Service() : Requester();
    integrity = CFileChecksum(path, reader).GetMd5(0, 0);
  }
  if (!found) return false;
  switch (request.specificFile) {
    case SPECIFIC_FILE_SIZE:
      return row.fileSize == static_cast<int64_t>(size);
    case SPECIFIC_FILE_NEW:
      return true;
    default:
      return integrity == row.integrity;
  }
}

bool CActivateTransferThread::LoadTransferFileInfo(boost::shared_ptr<CFileInfo> file) {
  if (!transferInfo->useDb) return false;
  if (transferInfo->retryTransferCount > 0 && !transferInfo->isRetryTransfer) transferInfo->isRetryTransfer = true;
  const auto upload = boost::dynamic_pointer_cast<CUploadFileInfo>(file);
  if (!upload) return false;
  if (transferInfo->isRetryTransfer) {
    store->SelectTransferFileInfo(transferId, upload);
    return true;
  }
  SaveTransferFileInfo(upload);
  return false;
}
