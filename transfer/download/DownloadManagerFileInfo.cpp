// The download manager's addition of files while the job runs: files that a
// relay answer or a file-info record names, and the slices the server holds
// of them.
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "common/PathHelper.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/UuidHelper.h"
#include "transfer/download/DownloadListing.h"
#include "transfer/download/DownloadManagerThread.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"

// Takes files and slices named by a server into a running job. ParseFileInfo turns a JSON record
// into an entry, has AddDownloadFileInfo list and schedule it when its id is unknown, adds its
// bytes to the job's totals, then passes its slices to QueueServerSlices. AddDownloadFileInfo
// raises the file count but no byte totals, so its caller adds those. An empty result means the
// file was not taken.
boost::shared_ptr<CDownloadFileInfo> CDownloadManagerThread::AddDownloadFileInfo(const DownloadFileEntry& entry) {
  DownloadFileEntry named = entry;
  // The id becomes the file's key in the list, the store and the logs: one
  // plain name, never a path.
  if (named.uniqueId.empty()) named.uniqueId = CreateUuidA();
  if (!IsPlainFolderName(named.uniqueId)) {
    GetJobLog().Basic([&] {
      return L"AddDownloadFileInfo\t" + Utf8ToWide(named.uniqueId) + L"\t" + named.fileName +
             L"\trefused\t\"fileId\" is not one plain name\r\n";
    });
    return {};
  }
  if (!fileInfoList->AddDownloadFileInfoEx(named)) return {};
  auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(fileInfoList->FindFileInfo(named.uniqueId));
  if (!file) return {};
  // Counted only once the list has taken the file and returned it by id, so a refused entry leaves
  // the total unchanged.
  IncreaseTotalFileCount();
  // The null test and the call share one lock, so no other holder of it can change scheduleThread
  // in between.
  boost::lock_guard<boost::mutex> lock(threadListLock);
  if (scheduleThread) scheduleThread->AddFile(file);
  return file;
}

// False means that a new file was refused; refused slices or a missing slice list still give true.
bool CDownloadManagerThread::ParseFileInfo(const WJsonValue& record) {
  const std::string fileId = WJsonValueToString(WJsonMember(record, L"fileId"), "");
  // A record without an id matches no file, so each one adds a file under a fresh id.
  auto file = fileId.empty() ? boost::shared_ptr<CDownloadFileInfo>()
                             : boost::dynamic_pointer_cast<CDownloadFileInfo>(FindFileInfo(fileId));
  if (!file) {
    DownloadFileEntry entry;
    entry.uniqueId = fileId;
    entry.controlId = WJsonValueToString(WJsonMember(record, L"boxId"), "");
    entry.url = WJsonValueToWString(WJsonMember(record, L"downloadUrl"), L"");
    entry.fileName = WJsonValueToWString(WJsonMember(record, L"printFileName"), L"");
    entry.fileSize = WJsonValueToUint64(WJsonMember(record, L"fileSize"), 0);
    entry.isFolder = WJsonValueToBool(WJsonMember(record, L"isFolder"), false);
    entry.folderName = WJsonValueToWString(WJsonMember(record, L"subFolder"), L"");
    entry.type = WJsonValueToInt(WJsonMember(record, L"encrypt"), 0) == 1 ? 1 : 0;
    entry.isCompress = WJsonValueToBool(WJsonMember(record, L"compress"), false);
    const WJsonValue& mrtInfo = WJsonMember(record, L"mrtInfo");
    if (mrtInfo.IsObject()) entry.mrtInfo = &mrtInfo;
    entry.downloadPath = fileInfoList->downloadPath;
    // An encrypted file is deciphered with the key pair the server handed
    // out in the handshake.
    const auto metaKey = options->GetMetaKey();
    const auto metaIv = options->GetMetaIv();
    // The entry holds bare pointers, so metaKey and metaIv must stay in scope until
    // AddDownloadFileInfo returns.
    entry.key = metaKey.get();
    entry.iv = metaIv.get();
    // Checked before the file is added, so an oversized value reaches neither the list nor the
    // totals.
    if (entry.fileSize > static_cast<uint64_t>(INT64_MAX)) {
      GetJobLog().Basic([&] {
        return L"ParseFileInfo\t" + Utf8ToWide(fileId) + L"\t" + entry.fileName +
               L"\trefused\t\"fileSize\" is not a size\r\n";
      });
      return false;
    }
    file = AddDownloadFileInfo(entry);
    if (!file) return false;
    // Byte totals change only for a newly added file; a repeated record for a known id skips this
    // block and counts nothing twice.
    AddTotalBytes(entry.fileSize);
    if (file->IsTransferCompleted()) {
      AddCompletedBytes(entry.fileSize);
      AddTransferredBytes(entry.fileSize);
      PostTransferCompletedItem(true);
      RequestNextSchedule();
    } else {
      // Bytes the file already has count as progress: with 400 of 1000 bytes present, the total
      // grows by 1000 and both progress counts by 400.
      AddCompletedBytes(file->GetTransferBytes());
      AddTransferredBytes(file->GetTransferBytes());
    }
  }
  if (file->IsTransferCompleted()) return true;

  std::vector<RelaySliceEntry> slices;
  const WJsonValue& list = WJsonMember(record, L"slice");
  if (list.IsArray())
    for (const WJsonValue& element : list.GetArray()) slices.push_back(ReadRelaySlice(element));
  QueueServerSlices(file, slices, L"ParseFileInfo\t" + Utf8ToWide(file->GetUniqueId()) + L"\t" + file->GetFileName());
  return true;
}

void CDownloadManagerThread::QueueServerSlices(const boost::shared_ptr<CDownloadFileInfo>& file,
                                               const std::vector<RelaySliceEntry>& slices,
                                               const std::wstring& logPrefix) {
  const std::string key = file->GetUniqueId();
  for (const RelaySliceEntry& item : slices) {
    if (!item.refusal.empty()) {
      GetJobLog().Basic([&] { return logPrefix + L"\tslice refused\t" + item.refusal + L"\r\n"; });
      continue;
    }
    const auto start = static_cast<int64_t>(item.startOffset);
    if (file->IsFileRangeCompleted(start)) continue;
    if (const auto existing = boost::dynamic_pointer_cast<CDownloadFileSlice>(file->FindFileSlice(start))) {
      // A slice that is done or handed out is left alone, as queuing it again would fetch its
      // bytes twice.
      if (existing->IsTransferCompleted() || existing->IsAssigned()) continue;
      // Only the integrity fields are refreshed; the slice keeps the range it already has.
      existing->SetIntegrityType(item.integrityType);
      existing->SetIntegrityValue(item.integrityValue);
      PushScheduleFile(key, existing);
      continue;
    }
    boost::shared_ptr<CDownloadFileSlice> slice;
    if (file->IsCrypt())
      slice = boost::make_shared<CDecryptFileSlice>();
    else
      slice = boost::make_shared<CDownloadFileSlice>();
    slice->SetTransferStartOffset(start);
    // The end offset is inclusive: start 1000 with size 500 ends at 1499. ReadSlice refuses size 0
    // and ranges past the int64_t maximum, so the sum cannot overflow.
    slice->SetTransferEndOffset(start + static_cast<int64_t>(item.sliceSize) - 1);
    slice->SetIntegrityType(item.integrityType);
    slice->SetIntegrityValue(item.integrityValue);
    PushScheduleFileLocked(key, slice);
  }
}
