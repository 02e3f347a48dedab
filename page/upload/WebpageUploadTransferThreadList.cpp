// CWebpageUploadTransferThread: the page's "files" entries into the job's
// list, in the request and in later batches ("addUploadFiles").
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "page/upload/WebpageImageVariants.h"
#include "page/upload/WebpageUploadTransferThread.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileInfoListBuild.h"
#include "transfer/model/WebpageTransferInfo.h"

using namespace boost::placeholders;

namespace {

boost::shared_ptr<CAdditionUploadFileInfo> EndOfList() {
  auto end = boost::make_shared<CAdditionUploadFileInfo>();
  end->isEndOfList = true;
  return end;
}

// One page entry: an object, or a path text standing for {"filePath": ...}.
struct PageEntry {
  std::wstring path;
  std::wstring basePath;
  std::wstring rootName;
  std::wstring uniqueFileName;
  std::string rowId;
  std::string boxId;
  std::wstring uploadUrl;
  uint64_t fileSize = 0;
  const WJsonValue* postData = nullptr;
  const WJsonValue* mrtInfo = nullptr;
};

bool ReadEntry(const WJsonValue& element, const std::wstring& defaultUrl, PageEntry& entry) {
  entry.uploadUrl = defaultUrl;
  if (element.IsString()) {
    entry.path = WJsonValueToWString(element, std::wstring());
    return true;
  }
  if (!element.IsObject()) return false;
  const auto text = [&](const wchar_t* key) { return WJsonValueToWString(WJsonMember(element, key), std::wstring()); };
  entry.path = text(L"filePath");
  entry.basePath = text(L"basePath");
  entry.rootName = text(L"rootName");
  entry.uniqueFileName = text(L"uniqueFileName");
  entry.rowId = WJsonValueToString(WJsonMember(element, L"rowID"), std::string());
  entry.boxId = WJsonValueToString(WJsonMember(element, L"boxId"), std::string());
  const WJsonValue& url = WJsonMember(element, L"uploadUrl");
  if (!url.IsNull()) entry.uploadUrl = WJsonValueToWString(url, std::wstring());
  entry.fileSize = WJsonValueToUint64(WJsonMember(element, L"fileSize"), 0);
  entry.postData = &WJsonMember(element, L"postData");
  entry.mrtInfo = &WJsonMember(element, L"mrtInfo");
  return true;
}

// A later batch may find the job running: its schedule took the list's
// files when it started, so a file added to the list then would never be
// sent, nor counted before the job ends. A later batch's records are
// therefore made as the request's own are (new names, the sizes of virtual
// entries and all) on a list of the entry's own, and each goes through the
// addition queue as a ready-made record, which the file-info thread hands
// to the running job in the page's order.
boost::shared_ptr<CFileInfoList> MakeBatchList(CActivateTransferThread& thread) {
  auto list = boost::make_shared<CFileInfoList>();
  list->fileCheckCallback =
      boost::bind(&CActivateTransferThread::CheckModifiedFile, &thread, _1, _2, _3, _4, _5, _6, _7, _8);
  return list;
}

// Nothing for the request's own entries (no batch list).
void HandOver(const boost::shared_ptr<CFileInfoList>& batchList, CAdditionFileInfoQueue& queue) {
  if (!batchList) return;
  for (const auto& file : batchList->GetFileInfoRange(0, static_cast<int>(batchList->GetFileInfoCount()))) {
    if (!file) continue;
    auto addition = boost::make_shared<CAdditionUploadFileInfo>();
    addition->listedFile = file;
    queue.Push(addition);
  }
}

}  // namespace

void CWebpageUploadTransferThread::CreateLists() {
  if (!additionQueue) additionQueue = boost::make_shared<CAdditionFileInfoQueue>();
  if (pageInfo->karmoECM && !karmoAdditionQueue) karmoAdditionQueue = boost::make_shared<CAdditionFileInfoQueue>();
  if (!fileInfoList) {
    fileInfoList = boost::make_shared<CFileInfoList>();
    fileInfoList->fileCheckCallback =
        boost::bind(&CActivateTransferThread::CheckModifiedFile, this, _1, _2, _3, _4, _5, _6, _7, _8);
    fileInfoList->fileAddedCallback = [this](const boost::shared_ptr<CFileInfo>& file) { LoadTransferFileInfo(file); };
    // The end results read a job's files from the store's rows, else from
    // this list: a finished file may leave the list only when the store
    // keeps it (not without "useDb", nor in a job whose store is switched
    // off).
    fileInfoList->removeFinishedFiles = pageInfo->useDb && !propertyData->disableDB;
  }
  fileInfoList->maxFileCount = propertyData->maxFileCount;
  fileInfoList->maxTotalFileSize = propertyData->maxTotalFileSize;
}

bool CWebpageUploadTransferThread::ParseFileList(const WJsonValue& files, bool lastFiles) {
  CreateLists();
  if (pageInfo->isCompress) return PackPageArchive(files, lastFiles);
  fileInfoList->presetTotalFileSize = pageInfo->totalFileSize;
  return ListEntries(files, lastFiles, false);
}

bool CWebpageUploadTransferThread::ListEntries(const WJsonValue& files, bool lastFiles, bool laterBatch) {
  const CWebpageTransferInfo& request = *pageInfo;
  if (!files.IsArray()) return false;
  listTotalFileCount += static_cast<int32_t>(files.Size());
  const bool virtualFiles = propertyData->IsDisableClientIO();
  const int type = request.security ? 1 : 0;

  int position = -1;
  for (const auto& element : files.GetArray()) {
    ++position;
    if (IsStopRequested()) return true;
    // A later batch's records are made on a list of the entry's own and
    // then handed on; the request's own go to the job's list.
    const boost::shared_ptr<CFileInfoList> batchList = laterBatch ? MakeBatchList(*this) : nullptr;
    CFileInfoList& target = batchList ? *batchList : *fileInfoList;
    try {
      PageEntry entry;
      if (!ReadEntry(element, request.transferServer, entry)) continue;
      if (entry.uploadUrl.empty()) continue;
      if (virtualFiles) {
        // Listed by the given size only: the page's files are not on this
        // machine's disk.
        target.AddLocalUploadFile(type, entry.uploadUrl, entry.fileSize, propertyData->GetFileKey(),
                                  propertyData->GetFileIv());
        HandOver(batchList, *additionQueue);
        ++listedFileCount;
        continue;
      }
      if (fileInfoList->isLimitExceeded) break;
      // The page's paths are looked at, walked and read with the rights of
      // the account that asked.
      if (request.massFileTransfer || IsNonEmptyFolder(entry.path, Requester())) {
        NoteListedFolder(entry.path);
        auto addition = boost::make_shared<CAdditionUploadFileInfo>(entry.uploadUrl, entry.path, type,
                                                                    request.createRootFolder, request.isSliceTransfer,
                                                                    entry.rowId, entry.boxId);
        addition->SetText2(entry.basePath);
        addition->SetText3(entry.rootName);
        if (entry.postData) addition->SetPostData(*entry.postData);
        if (entry.mrtInfo) addition->SetMrtInfo(*entry.mrtInfo);
        std::copy(propertyData->GetFileKey(), propertyData->GetFileKey() + addition->fileKey.size(),
                  addition->fileKey.begin());
        std::copy(propertyData->GetFileIv(), propertyData->GetFileIv() + addition->fileIv.size(),
                  addition->fileIv.begin());
        addition->checkAnotherProcess = propertyData->checkAnotherProcess;
        addition->account = RequesterRef();
        addition->SetFolderCallback([this](const std::wstring& url, const std::wstring& path,
                                           const std::wstring& name, const std::wstring& folderName, uint64_t size,
                                           int64_t time, int flag, std::wstring& integrity) {
          return CheckModifiedFile(url, path, name, folderName, size, time, flag != 0, integrity);
        });
        additionQueue->Push(addition);
        if (karmoAdditionQueue) karmoAdditionQueue->Push(addition);
        ++listedFileCount;
        continue;
      }
      NoteListedFile(entry.path);
      UploadFileEntry file;
      file.type = type;
      file.url = entry.uploadUrl;
      file.path = entry.path;
      file.newFileName = entry.uniqueFileName;
      file.postData = entry.postData;
      file.mrtInfo = entry.mrtInfo;
      file.includeTopFolderName = request.createRootFolder;
      file.usePresignedUrl = request.isSliceTransfer;
      file.key = propertyData->GetFileKey();
      file.iv = propertyData->GetFileIv();
      file.basePath = entry.basePath;
      file.rootFolderName = entry.rootName;
      file.rowId = entry.rowId;
      file.controlId = entry.boxId;
      file.account = RequesterRef();
      // An image entry of the request may go as the pictures made of it, in
      // their order; it still counts as one entry.
      const ImageVariantMap images = laterBatch ? ImageVariantMap() : MakeImageVariants(entry.path, position);
      if (images.empty()) target.AddUploadFileInfoEx2(file);
      for (const auto& [key, image] : images) {
        UploadFileEntry variant = file;
        variant.path = image.path;
        variant.pageFileFlag = image.generated;
        // A picture made here is the service's own file.
        if (image.generated) variant.account = nullptr;
        variant.newFileName = VariantFileName(entry.uniqueFileName, entry.path, image.path);
        target.AddUploadFileInfoEx2(variant);
      }
      HandOver(batchList, *additionQueue);
      ++listedFileCount;
    } catch (const std::exception&) {
      // What was added for the entry stays; the walk goes on.
      HandOver(batchList, *additionQueue);
    }
  }
  if (lastFiles) {
    additionQueue->Push(EndOfList());
    if (karmoAdditionQueue) karmoAdditionQueue->Push(EndOfList());
  }
  return true;
}

// ---- later batches ----

bool CWebpageUploadTransferThread::AddUploadFiles(std::string filesJson) {
  if (trayTransfer) return AddTrayFiles(filesJson);
  // A text that does not parse is queued all the same: its batch has no
  // files and does not end the list.
  const auto queue = CurrentBatchQueue();
  return queue &&
         queue->PushIfOpen(WebpageFilesBatch{boost::make_shared<const std::string>(std::move(filesJson)), false});
}

void CWebpageUploadTransferThread::AddFilesWorker(boost::shared_ptr<WebpageFilesBatchQueue> queue) {
  for (;;) {
    if (IsStopRequested()) break;
    WebpageFilesBatch batch = queue->WaitPop();
    if (batch.end || !batch.text) break;
    if (IsStopRequested()) break;
    // One batch at a time becomes a document, read from its UTF-8 text
    // straight into wide values (the text was read as a page's text is).
    WJsonDocument document;
    document.Parse<rapidjson::kParseIterativeFlag, rapidjson::UTF8<>>(batch.text->c_str());
    batch.text.reset();
    const bool lastFiles = !document.HasParseError() && WJsonValueToBool(WJsonMember(document, L"lastFiles"), false);
    static const WJsonValue kNone;
    const WJsonValue& files = document.HasParseError() ? kNone : WJsonMember(document, L"files");
    ListEntries(files, lastFiles, true);
    if (lastFiles) break;
  }
  // Later batches of this run are answered false.
  queue->PushEndMarker();
}
