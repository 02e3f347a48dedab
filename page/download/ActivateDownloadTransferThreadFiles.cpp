// CActivateDownloadTransferThread: the job's file list built from the
// request, with its optional date folder, and the size probe for entries
// that name no size.
#include <algorithm>

#include <boost/bind/bind.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "common/JsonValue.h"
#include "common/PathHelper.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "page/download/ActivateDownloadTransferThread.h"
#include "page/download/DownloadJobRequest.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileInfoListBuild.h"
#include "transfer/model/TransferDownloadInfo.h"
#include "transfer/model/WebpageDownloadTransferInfo.h"

using namespace boost::placeholders;

namespace {

// The date folder names one folder directly below the download folder; a
// suffix or stored value that is empty, "." or "..", or holds a separator or
// a control character, could reach elsewhere and is refused.
bool IsPlainFolderName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  // The range test refuses each character below 0x20, such as tab, newline and an embedded null.
  // 0x7f is the one control character above that range that is checked.
  for (const wchar_t c : name)
    if (c == L'/' || c == L'\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

// A decimal Content-Length; 0 for anything else (empty, signs, letters, a
// value past 64 bits).
uint64_t ParseContentLength(const std::wstring& text) {
  // Leading blanks are spaces and tabs only, while the end may also carry the line end of the
  // header line. A text such as " 120\r\n" is therefore read as 120.
  size_t first = text.find_first_not_of(L" \t");
  size_t last = text.find_last_not_of(L" \t\r\n");
  // A text made only of line ends passes this test with last at npos. The loop then returns 0 on
  // its first character, so it does not run past the end.
  if (first == std::wstring::npos) return 0;
  uint64_t value = 0;
  for (size_t i = first; i <= last; ++i) {
    const wchar_t c = text[i];
    if (c < L'0' || c > L'9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - L'0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a digit 5 is accepted and gives exactly UINT64_MAX, while a digit 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Gives the name of the date folder, or an empty string when the mode asks for none. On 5 March
// 2024 the mode "datefolder" gives 20240305, and "date" with inputDir "_a" gives 20240305_a. The
// suffix is not checked here; ParseFileList checks the whole name before it joins it to a path.
std::wstring CActivateDownloadTransferThread::DateFolderName() const {
  // A clock that is set replaces the system time, so the folder can be made for a chosen moment.
  const std::time_t now = clock ? clock() : std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 124, 2 and 5 become 20240305. The padding keeps
  // month and day at two digits.
  const std::wstring date =
      (boost::wformat(L"%d%02d%02d") % (local.tm_year + 1900) % (local.tm_mon + 1) % local.tm_mday).str();
  if (transferInfo->targetSubMode == L"datefolder") return date;
  if (transferInfo->targetSubMode == L"date") return date + transferInfo->inputDir;
  return std::wstring();
}

// Builds fileInfoList from one of three sources: server folders, the request's own file array, or
// entries that arrive while the job runs. False means that the folder name was refused or that the
// needed file array is absent.
bool CActivateDownloadTransferThread::ParseFileList() {
  // A list that is already there is kept, so a repeated call adds no entry twice.
  if (fileInfoList) return true;
  fileInfoList = boost::make_shared<CFileInfoList>();
  // The results walk the stored rows when the job keeps them, else this
  // list: a finished file may leave the list only when the store keeps it.
  fileInfoList->removeFinishedFiles = transferInfo->useDb && !propertyData->disableDB;
  // Both callbacks hold a plain this, so the list must not call them once this object is gone.
  // They are set before the loop below adds its first entry.
  fileInfoList->fileCheckCallback =
      boost::bind(&CActivateDownloadTransferThread::CheckModifiedFile, this, _1, _2, _3, _4, _5, _6, _7, _8);
  fileInfoList->fileAddedCallback = [this](const boost::shared_ptr<CFileInfo>& file) { LoadTransferFileInfo(file); };

  std::wstring targetFolder = transferInfo->rootPath;
  // A stored folder wins over today's date. It passes through the same name check as a fresh one,
  // since it comes from saved data.
  std::wstring dateFolder = transferInfo->dataSubDir;
  if (dateFolder.empty()) dateFolder = DateFolderName();
  if (!dateFolder.empty()) {
    // A refused name ends the parse before an entry is read, and dataSubDir keeps the value it
    // had.
    if (!IsPlainFolderName(dateFolder)) return false;
    targetFolder = JoinPathW(targetFolder, dateFolder);
    // A later run of the stored request uses the same folder on any day.
    transferInfo->dataSubDir = dateFolder;
  }

  if (IsEcmDownload()) {
    // The entries name server folders: the manager's file-list thread
    // lists their documents into the download folder.
    if (!downloadInfo->GetFilesJson().IsArray()) return false;
    // EcmFolderQueue takes the path of its folders from here, so this must be set before that
    // queue is built.
    fileInfoList->downloadPath = targetFolder;
    return true;
  }
  const std::wstring sliceInfoUrl = downloadInfo ? downloadInfo->downloadSliceInfoUrl : std::wstring();
  const bool relay = downloadInfo && downloadInfo->newRelayTransfer;
  if (sliceInfoUrl.empty() && !relay) {
    if (!downloadInfo) return false;
    const WJsonValue& files = downloadInfo->GetFilesJson();
    if (!files.IsArray()) return false;
    for (const auto& entry : files.GetArray()) {
      // Checked before each entry because the size probe below may wait for a server. A stop
      // leaves the entries added so far in the list, and the method still returns true.
      if (IsStopRequested()) break;
      DownloadFileEntry file;
      file.type = transferInfo->security ? 1 : 0;
      file.rowId = WJsonValueToString(WJsonMember(entry, L"rowID"), std::string());
      file.uniqueId = WJsonValueToString(WJsonMember(entry, L"fileId"), std::string());
      file.controlId = WJsonValueToString(WJsonMember(entry, L"boxId"), std::string());
      file.url = WJsonValueToWString(WJsonMember(entry, L"downloadUrl"), std::wstring());
      file.fileName = WJsonValueToWString(WJsonMember(entry, L"printFileName"), std::wstring());
      file.isTempSize = WJsonValueToBool(WJsonMember(entry, L"isTempFileSize"), false);
      // Only an entry that names no size asks the server for it.
      file.fileSize = entry.IsObject() && entry.HasMember(L"fileSize")
                          ? WJsonValueToUint64(WJsonMember(entry, L"fileSize"), 0)
                          : GetFileSizeFromUrl(file.url);
      file.folderName = WJsonValueToWString(WJsonMember(entry, L"subFolder"), std::wstring());
      file.isFolder = WJsonValueToBool(WJsonMember(entry, L"isFolder"), false);
      file.serverHost = WJsonValueToWString(WJsonMember(entry, L"serverHost"), std::wstring());
      file.serverId = WJsonValueToWString(WJsonMember(entry, L"serverID"), std::wstring());
      file.serverGroupId = WJsonValueToWString(WJsonMember(entry, L"serverGroupID"), std::wstring());
      file.serverLatitude = WJsonValueToWString(WJsonMember(entry, L"serverLatitude"), std::wstring());
      file.serverLongitude = WJsonValueToWString(WJsonMember(entry, L"serverLongitude"), std::wstring());
      const WJsonValue& mrtInfo = WJsonMember(entry, L"mrtInfo");
      // The entry gets a pointer to the JSON value, not a copy, so the value must stay alive until
      // AddDownloadFileInfoEx has used it. A null member leaves the pointer unset.
      if (!mrtInfo.IsNull()) file.mrtInfo = &mrtInfo;
      file.usePresignedUrl = transferInfo->isSliceTransfer;
      file.key = propertyData->GetFileKey();
      file.iv = propertyData->GetFileIv();
      file.downloadPath = targetFolder;
      file.viaUrl = transferInfo->viaUrl;
      fileInfoList->AddDownloadFileInfoEx(file);
    }
    return true;
  }
  // The files come from the slice-information address, or are added to the
  // relay transfer while it runs.
  if (relay && transferInfo->retryTransferCount > 0) transferInfo->isRetryTransfer = true;
  fileInfoList->downloadPath = targetFolder;
  return true;
}

// The cast gives null for another kind of job and also when transferInfo is empty, so both count
// as no ECM download.
bool CActivateDownloadTransferThread::IsEcmDownload() const {
  const auto* page = dynamic_cast<const CWebpageDownloadTransferInfo*>(transferInfo.get());
  return page != nullptr && page->karmoECM;
}

// Turns each entry of the request into one folder to be listed. Call it after ParseFileList, which
// sets the download path used here. Without a request, a list or a file array the result is an
// empty queue, not a null pointer.
boost::shared_ptr<CAdditionFileInfoQueue> CActivateDownloadTransferThread::EcmFolderQueue() const {
  auto queue = boost::make_shared<CAdditionFileInfoQueue>();
  if (!downloadInfo || !fileInfoList) return queue;
  const WJsonValue& files = downloadInfo->GetFilesJson();
  if (!files.IsArray()) return queue;
  const auto text = [](const WJsonValue& entry, const wchar_t* name) {
    return WJsonValueToWString(WJsonMember(entry, name), std::wstring());
  };
  for (const auto& entry : files.GetArray()) {
    auto folder = boost::make_shared<CAdditionKarmoECMDownloadFileInfo>();
    folder->url = text(entry, L"userlvUrl");
    folder->path = fileInfoList->downloadPath;
    folder->baseFolder = text(entry, L"basePath");
    folder->rootFolderName = text(entry, L"subFolder");
    folder->fileType = transferInfo->security ? 1 : 0;
    // The length comes from the destination, so the job's key and iv must hold at least that many
    // elements. Each queued folder gets its own copy.
    std::copy_n(propertyData->GetFileKey(), folder->fileKey.size(), folder->fileKey.begin());
    std::copy_n(propertyData->GetFileIv(), folder->fileIv.size(), folder->fileIv.begin());
    folder->usePresignedUrl = transferInfo->isSliceTransfer;
    folder->rowId = WJsonValueToString(WJsonMember(entry, L"rowID"), std::string());
    folder->printFileName = text(entry, L"printFileName");
    folder->isTempFileSize = WJsonValueToBool(WJsonMember(entry, L"isTempFileSize"), false);
    folder->serverHost = text(entry, L"serverHost");
    folder->serverId = text(entry, L"serverId");
    folder->serverGroupId = text(entry, L"serverGroupId");
    folder->serverLatitude = text(entry, L"serverLatitude");
    folder->serverLongitude = text(entry, L"serverLongitude");
    folder->SetPostData(WJsonMember(entry, L"postData"));
    folder->SetMrtInfo(WJsonMember(entry, L"mrtInfo"));
    folder->ecmText = text(entry, L"pageUrl");
    folder->ecmUser = text(entry, L"user");
    folder->isOrigin = WJsonValueToBool(WJsonMember(entry, L"isOrigin"), false);
    queue->Push(folder);
  }
  return queue;
}

// Asks the server for the size without fetching the content, and blocks the calling thread
// meanwhile. Each failure gives 0, so a caller cannot tell an unknown size from an empty file.
uint64_t CActivateDownloadTransferThread::GetFileSizeFromUrl(const std::wstring& url) {
  if (!propertyData || url.empty()) return 0;
  CVeloLog log(false, propertyData);
  auto request = MakeDownloadJobRequest(*propertyData, url);
  CResponseData answer("UTF-8", false, nullptr, nullptr);
  // The request writes into the local answer through a pointer, so it must not be sent again after
  // this method returns.
  request->SetHeaderData(&answer);
  request->SetWriteCallback(&answer, &WriteBodyToText);
  // Makes libcurl send HEAD for an HTTP address, so the size arrives in the headers and no file
  // body is transferred.
  curl_easy_setopt(request->handle, CURLOPT_NOBODY, 1L);
  const int code = request->SendRequest(false, nullptr, nullptr, nullptr, nullptr);
  if (code != 0) {
    log.Write(4, 1, GetCurlErrorText(code) + L"\tGetFileSizeFromUrl Failed\r\n");
    return 0;
  }
  log.Write(4, 7,
            L"GetFileSizeFromUrl\r\n\r\n" + request->GetRequestText() + L"\r\n" + answer.GetHeaderText() +
                answer.GetBody());
  // Integer division keeps the whole 2xx range: 200 and 206 give 2, while 404 gives 4. The length
  // in an error answer would describe the error page, not the file.
  if (answer.GetStatusCode() / 100 != 2) return 0;
  return ParseContentLength(answer.GetHeader(L"Content-Length"));
}
