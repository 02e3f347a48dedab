#include "transfer/download/FileWriteThread.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>
#include <sys/uio.h>
#include <system_error>
#include <vector>

#include "common/FileChecksum.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "transfer/download/DownloadFileErrors.h"
#include "transfer/download/DownloadJobContext.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/JobOutcome.h"
#include "transfer/job/NamedMutexManager.h"
#include "transfer/model/DecryptFileInfo.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferItem.h"

namespace {

CNamedMutexRegistry& PathLocks() {
  static CNamedMutexRegistry registry;
  return registry;
}

boost::shared_ptr<CDownloadFileSlice> AsDownloadSlice(const boost::shared_ptr<CFileSlice>& slice) {
  return boost::dynamic_pointer_cast<CDownloadFileSlice>(slice);
}

}  // namespace

CFileWriteThread::CFileWriteThread(CDownloadJobContext& job, boost::shared_ptr<CPropertyDataBase> options,
                                   boost::shared_ptr<CFileInfoList> fileList)
    : job(job), options(options), fileList(std::move(fileList)), requests(job, options) {
  // The thread keeps the default stack: it also makes HTTPS requests (the
  // integrity checks, the completion notice), whose stack use is the
  // client library's.
  thread = boost::thread([this] { Entry(); });
}

CFileWriteThread::~CFileWriteThread() { Join(); }

void CFileWriteThread::PushRequest(const FileWriteRequest& request) { queue.PushCoded(request); }

void CFileWriteThread::Close() { queue.CloseCoded(); }

void CFileWriteThread::Join() {
  if (thread.joinable() && thread.get_id() != boost::this_thread::get_id()) thread.join();
}

boost::shared_ptr<CNamedMutexManager> CFileWriteThread::AcquireNamedMutex(const std::wstring& path) {
  return PathLocks().AcquireNamedMutex(path);
}

void CFileWriteThread::ReleaseNamedMutex(const std::wstring& path) { PathLocks().ReleaseNamedMutex(path); }

size_t CFileWriteThread::GetNamedMutexCount() { return PathLocks().GetEntryCount(); }

bool CFileWriteThread::SendIntegrity(const boost::shared_ptr<CDownloadFileInfo>& file,
                                     const boost::shared_ptr<CDownloadFileSlice>& slice) {
  return requests.SendIntegrity(file, slice, slice->TakeWrittenDigest(CRunningDigest::Kind::kMd5));
}

std::optional<CRunningDigest::Kind> CFileWriteThread::CheckedDigestKind(const CDownloadFileSlice& slice) const {
  if (options->downloadIntegrity && options->GetDownloadType() == "stream") return CRunningDigest::Kind::kMd5;
  if (slice.GetIntegrityValue().empty()) return std::nullopt;
  const std::wstring type = slice.GetIntegrityType();
  if (type == L"md5") return CRunningDigest::Kind::kMd5;
  if (type == L"sha1") return CRunningDigest::Kind::kSha1;
  return std::nullopt;
}

bool CFileWriteThread::SendFileIntegrity(const boost::shared_ptr<CDownloadFileInfo>& file) {
  return requests.SendFileIntegrity(file);
}

bool CFileWriteThread::SendDownloadFileCompleted(const boost::shared_ptr<CDownloadFileInfo>& file) {
  return requests.SendDownloadFileCompleted(file);
}

const CJobLog& CFileWriteThread::JobLog() const { return job.GetJobLog(); }

void CFileWriteThread::Entry() {
  for (;;) {
    const FileWriteRequest request = queue.WaitPop();
    if (request.code == kStop) {
      queue.Clear();
      return;
    }
    if (request.code != kWrite && request.code != kDecryptedWrite) continue;
    const auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(fileList->FindFileInfo(request.key));
    if (!file) {
      // The file left the job (finished, cancelled or passed over) while
      // blocks were on their way: the block is gone with its record, and
      // the writer goes on with the job's other files.
      job.GetJobLog().Debug([&] { return "FileWriteThread\t" + request.key + "\tErase FileInfo\r\n"; });
      job.ReleaseBufferedBytes(request.bytes);
      continue;
    }
    if (request.code == kDecryptedWrite)
      WriteDecryptedSlice(request, file);
    else if (file->IsTempSize())
      WriteTempSizeSlice(request, file);
    else
      WriteSlice(request, file);
  }
}

void CFileWriteThread::WriteDecryptedSlice(const FileWriteRequest& request,
                                           const boost::shared_ptr<CDownloadFileInfo>& downloadFile) {
  const auto file = boost::dynamic_pointer_cast<CDecryptFileInfo>(downloadFile);
  const auto slice =
      file ? boost::dynamic_pointer_cast<CDecryptFileSlice>(file->GetNextDecryptBufferSlice()) : nullptr;
  if (!slice) {
    Log([&] { return L"FileWrite decryptFileSlice\terror\r\n"; });
    job.ReleaseBufferedBytes(request.bytes);
    return;
  }
  const int64_t start = slice->GetTransferStartOffset();
  const boost::shared_ptr<CDecryptBuffer> block = slice->PopDecryptBuffer();
  if (!block) {
    job.ReleaseBufferedBytes(request.bytes);
    return;
  }
  // Every byte has arrived and nothing flows any more: what remains is
  // decryption, which the page shows as its own phase.
  if (job.GetActiveTransferCount() < 1 && job.GetTransferredBytes() == job.GetTotalBytes())
    job.NotifyTransferPhase(1);

  const int64_t size = block->GetSize();
  const int64_t position = start + slice->GetDecryptWriteSize();
  bool seekFailed = false;
  bool writeFailed = false;
  // An empty chunk (an empty file, or a slice whose plain bytes were all
  // written before a resume) has nothing to write.
  if (size > 0) {
    file->WithWriteFile([&](CVeloLogFile& writeFile) {
      if (!writeFile.IsOpen() || !block->GetData()) {
        writeFailed = true;
        return;
      }
      if (position != file->GetWriteOffset() && writeFile.Seek(position) == -1) {
        seekFailed = true;
        return;
      }
      if (writeFile.Write(block->GetData().get(), static_cast<int>(size)) != size) {
        writeFailed = true;
        file->SetWriteOffset(-1);
        return;
      }
      file->SetWriteOffset(position + size);
    });
  }
  if (seekFailed || writeFailed) {
    HandleDecryptedWriteFailure(request, file, slice, block, seekFailed);
    return;
  }
  if (size >= 16) slice->SetCurrent(block->GetChainBlock());
  slice->AddDecryptWriteSize(size);
  job.ReleaseBufferedBytes(request.bytes);

  if (!slice->IsDecryptCompleted() || slice->GetDecryptBufferCount() != 0) {
    job.NotifySliceTransferred(file, slice);
    return;
  }
  slice->SetTransferCompleted(true);
  job.NotifySliceCompleted(file, slice);
  if (file->IsAllFileSlicesCompleted()) {
    if (!CompleteDecryptedFile(file)) return;
  } else {
    job.NotifyFileStatus(file);
    job.NotifySliceTransferred(file, slice);
  }
  PostSliceNotice(file, slice);
}

void CFileWriteThread::HandleDecryptedWriteFailure(const FileWriteRequest& request,
                                                   const boost::shared_ptr<CDecryptFileInfo>& file,
                                                   const boost::shared_ptr<CDecryptFileSlice>& slice,
                                                   const boost::shared_ptr<CDecryptBuffer>& block, bool seek) {
  if (job.IsError()) {
    // The job failed already: the chunk is dropped.
    job.ReleaseBufferedBytes(request.bytes);
    return;
  }
  const std::wstring partial = file->GetVelotraFilePath();
  Log([&] {
    return L"FileWriteThread\t" + partial + (seek ? L"Decrypt File Seek error\r\n" : L"Decrypt File Write error\r\n");
  });
  TransferErrorInfo error = FileAccessError(file, seek ? 20003 : 20004,
                                            seek ? L"DecryptFile Seek" : L"DecryptFile Write", partial);
  if (job.NotifyFileError(file, slice, error)) {
    if (ApplyPassRule(file, error)) {
      job.ReleaseBufferedBytes(request.bytes);
    } else {
      // The same chunk is written first when the request comes round.
      slice->PushDecryptBuffer(block);
      PushRequest(request);
    }
  } else {
    job.ReleaseBufferedBytes(request.bytes);
    job.SetErrorInfo(error);
  }
  job.NotifyFileStatus(file);
}

bool CFileWriteThread::PrepareLength(const FileWriteRequest& request, const boost::shared_ptr<CDownloadFileInfo>& file,
                                     int64_t sliceStart) {
  if (file->IsFolder() || file->IsSliceCreationDone()) return true;
  const int64_t sliceSize = file->GetSliceSize();
  const auto created = static_cast<int64_t>(file->GetCreatedSliceSize());
  if (sliceStart <= created) return true;
  const std::wstring partial = file->GetVelotraFilePath();
  const boost::shared_ptr<CNamedMutexManager> entry = AcquireNamedMutex(partial);
  bool covered = true;
  {
    boost::lock_guard<boost::mutex> pathLock(entry->GetMutex());
    int64_t length = created + sliceSize + 1;
    // Slices a server names may be shorter than the file's slice size: the
    // file is never made longer than it is, or its end would keep bytes
    // that no slice writes.
    if (file->GetFileSize() > 0) length = std::min(length, file->GetFileSize());
    // Only ever lengthened: a partial file taken over from an earlier
    // download may already be longer, and cutting it would lose bytes. The
    // length is the open file's own, not that of whatever the path names.
    file->WithWriteFile([&](CVeloLogFile& writeFile) {
      if (writeFile.Length() < length && writeFile.Truncate(length)) file->SetWriteOffset(length);
    });
    file->SetCreatedSliceSize(static_cast<uint64_t>(length));
    if (length + sliceSize >= file->GetFileSize()) file->SetSliceCreationDone(true);
    if (sliceStart > length) {
      PushRequest(request);
      covered = false;
    }
  }
  ReleaseNamedMutex(partial);
  return covered;
}

bool CFileWriteThread::WriteBlock(const FileWriteRequest& request, const boost::shared_ptr<CDownloadFileInfo>& file,
                                  const boost::shared_ptr<CDownloadFileSlice>& slice) {
  // The blocks stay queued until they are counted: a session that waits for
  // the slice's blocks to be taken then asks for the rest from a start
  // that counts every byte that arrived.
  const bool writes = !file->IsFolder() && !options->IsDisableClientIO();
  std::vector<boost::shared_ptr<CDownloadBuffer>> blocks = slice->FrontBuffers(writes ? kMostBlocksPerWrite : 1);
  if (blocks.empty()) {
    job.ReleaseBufferedBytes(request.bytes);
    return false;
  }
  // The slice's queued blocks are its next bytes, one after the other, and
  // each came with a request of its own: the requests for this file queued
  // right behind this one are taken with the blocks written together, so
  // none of them is later left without a block.
  std::vector<FileWriteRequest> joined;
  FileWriteRequest next;
  const auto sameFile = [&](const FileWriteRequest& queued) {
    return queued.code == kWrite && queued.key == request.key;
  };
  while (joined.size() + 1 < blocks.size() && queue.TryPopFrontIf(sameFile, next)) joined.push_back(std::move(next));
  blocks.resize(joined.size() + 1);

  const int64_t position = slice->GetTransferStartOffset() + slice->GetTotalTransferBytes();
  int64_t size = 0;
  for (const auto& block : blocks) size += block->GetSize();
  if (writes) {
    std::vector<struct iovec> parts;
    parts.reserve(blocks.size());
    for (const auto& block : blocks)
      parts.push_back({block->GetData().get(), static_cast<size_t>(block->GetSize())});
    bool writeFailed = false;
    file->WithWriteFileShared([&](CVeloLogFile& writeFile) {
      // One positioned write of the whole run of blocks (blocks of no
      // bytes, an empty file's marker, write nothing). A short write is a
      // failure too: the rest of the bytes would be lost.
      writeFailed = size > 0 && !writeFile.WritePartsAt(position, parts.data(), static_cast<int>(parts.size()));
      // The descriptor's position was not moved by it, and a write that
      // follows the position (a decrypted chunk) must seek first.
      file->SetWriteOffset(-1);
    });
    if (writeFailed) {
      // Handled as the failure of the first block; the others' requests
      // come round again in their place.
      queue.ReturnToFront(std::move(joined));
      HandleWriteFailure(request, file, slice);
      return false;
    }
  } else if (!file->IsFolder()) {
    file->SetWriteOffset(file->GetWriteOffset() + size);
  }

  // The slice's digest for its integrity check, taken in this pass while
  // the blocks are at hand.
  const auto kind = writes ? CheckedDigestKind(*slice) : std::nullopt;
  int64_t at = position;
  for (const auto& block : blocks) {
    const int64_t blockSize = block->GetSize();
    if (writes)
      slice->FeedWrittenBytes(at, block->GetData().get(), static_cast<size_t>(blockSize), kind ? &*kind : nullptr);
    at += blockSize;
    slice->AddTransferBytes(blockSize);
    slice->AddTotalTransferBytes(blockSize);
    slice->DropBuffer(block);
  }
  // The last references of received blocks: they go back to the receive
  // pool before the release wakes sessions waiting for room.
  blocks.clear();
  uint64_t released = request.bytes;
  for (const auto& taken : joined) released += taken.bytes;
  file->AddTransferBytes(static_cast<uint64_t>(size));
  job.AddTransferredBytes(static_cast<uint64_t>(size));
  job.ReleaseBufferedBytes(released);
  return true;
}

void CFileWriteThread::WriteSlice(const FileWriteRequest& request, const boost::shared_ptr<CDownloadFileInfo>& file) {
  const auto slice = AsDownloadSlice(file->GetNextWriteSlice());
  if (!slice) {
    Log([&] { return L"FileWrite downloadFileSlice\t" + file->GetDownloadFullPath() + L"\terror\r\n"; });
    // The block this request announced was dropped with its slice.
    job.ReleaseBufferedBytes(request.bytes);
    return;
  }
  const int64_t start = slice->GetTransferStartOffset();
  const int64_t end = slice->GetTransferEndOffset();
  if (!PrepareLength(request, file, start)) return;
  if (!WriteBlock(request, file, slice)) return;

  const bool complete = slice->GetTotalTransferBytes() >= end - start + 1 || file->GetFileSize() == 0 || file->IsFolder();
  if (!complete) return;
  if (!CheckSliceIntegrity(file, slice)) {
    HandleIntegrityFailure(file, slice);
    return;
  }
  if (file->IsCrypt() && !file->IsFolder()) {
    if (auto decrypting = boost::dynamic_pointer_cast<CDecryptFileSlice>(slice)) decrypting->SetReadyDecrypt(true);
    job.PushDecryptBuffer(file);
    return;
  }
  FinishSlice(file, slice, false);
}

void CFileWriteThread::WriteTempSizeSlice(const FileWriteRequest& request,
                                          const boost::shared_ptr<CDownloadFileInfo>& file) {
  const auto slice = AsDownloadSlice(file->GetNextWriteSlice());
  if (!slice) {
    Log([&] { return L"FileWrite downloadFileSlice\t" + file->GetDownloadFullPath() + L"\terror\r\n"; });
    job.ReleaseBufferedBytes(request.bytes);
    return;
  }
  if (auto block = slice->FrontBuffer()) {
    const int64_t size = block->GetSize();
    if (!file->IsFolder()) {
      bool failed = false;
      if (!options->IsDisableClientIO()) {
        file->WithWriteFile([&](CVeloLogFile& writeFile) {
          if (!writeFile.IsOpen() || !block->GetData()) {
            // The empty marker of a finished answer carries no bytes.
            failed = size > 0 || !writeFile.IsOpen();
            return;
          }
          failed = size > 0 && writeFile.Write(block->GetData().get(), static_cast<int>(size)) != size;
        });
      }
      if (failed) {
        HandleWriteFailure(request, file, slice);
        return;
      }
      file->SetWriteOffset(file->GetWriteOffset() + size);
    }
    slice->AddTransferBytes(size);
    slice->AddTotalTransferBytes(size);
    slice->DropBuffer(block);
    block.reset();
    file->AddTransferBytes(static_cast<uint64_t>(size));
    job.AddTransferredBytes(static_cast<uint64_t>(size));
    job.ReleaseBufferedBytes(request.bytes);
  } else {
    job.ReleaseBufferedBytes(request.bytes);
  }
  const bool complete = (slice->IsRequested() && slice->GetBufferCount() == 0) || file->IsFolder();
  if (complete) FinishSlice(file, slice, true);
}

bool CFileWriteThread::CheckSliceIntegrity(const boost::shared_ptr<CDownloadFileInfo>& file,
                                           const boost::shared_ptr<CDownloadFileSlice>& slice) {
  if (options->downloadIntegrity && options->GetDownloadType() == "stream") return SendIntegrity(file, slice);
  const std::wstring type = slice->GetIntegrityType();
  const std::wstring value = slice->GetIntegrityValue();
  if (type.empty() || value.empty()) return true;
  const int64_t start = slice->GetTransferStartOffset();
  const int64_t length = slice->GetTransferEndOffset() - start + 1;
  const auto kind = CheckedDigestKind(*slice);
  std::wstring digest = kind ? slice->TakeWrittenDigest(*kind) : std::wstring();
  if (kind && digest.empty()) {
    // Not taken whole as written (a slice resumed halfway): read back.
    const CFileChecksum checksum(file->GetVelotraFilePath());
    digest = *kind == CRunningDigest::Kind::kMd5 ? checksum.GetMd5(start, length) : checksum.GetSha1(start, length);
  }
  return digest == value;
}

TransferErrorInfo CFileWriteThread::RetryOnlyError() const {
  return TransferErrorInfo(options->retryTransferCount, options->retryTransferDelay);
}

bool CFileWriteThread::ApplyPassRule(const boost::shared_ptr<CDownloadFileInfo>& file, const TransferErrorInfo& error) {
  return PassFileIfAsked(job, file, error, [&] { job.RemoveEmptyLeftovers(file); });
}

void CFileWriteThread::HandleIntegrityFailure(const boost::shared_ptr<CDownloadFileInfo>& file,
                                              const boost::shared_ptr<CDownloadFileSlice>& slice) {
  const int64_t start = slice->GetTransferStartOffset();
  const int64_t end = slice->GetTransferEndOffset();
  Log([&] {
    return L"FileWrite\t" + file->GetDownloadFullPath() + L"\t" + file->GetFileName() + L"\t" + std::to_wstring(start) +
           L"\tIntegrity Failed\r\n";
  });
  TransferErrorInfo error = RetryOnlyError();
  if (!job.NotifyFileError(file, slice, error)) {
    job.SetErrorInfo(error);
    job.NotifyFileStatus(file);
    return;
  }
  const int64_t written = slice->GetTotalTransferBytes();
  slice->ResetErrorCount();
  slice->SetTotalTransferBytes(0);
  slice->SetTransferBytes(0);
  slice->SetRequested(false);
  file->SubtractTransferBytes(static_cast<uint64_t>(written));
  job.SubtractTransferredBytes(static_cast<uint64_t>(written));
  if (!ApplyPassRule(file, error)) {
    // Fetched again before other work; the session that takes it gives
    // its scheduled place back like for any slice it was handed.
    auto item = boost::make_shared<CTransferItem>(1);
    item->SetUniqueId(file->GetUniqueId());
    item->SetStartOffset(start);
    item->SetEndOffset(end);
    item->SetFileInfo(file);
    item->SetFileSlice(slice);
    job.IncreaseScheduledSliceCount();
    job.PushTransferItemFront(item);
  }
  job.NotifyFileStatus(file);
  job.NotifyFileProgress(file);
}

void CFileWriteThread::FinishSlice(const boost::shared_ptr<CDownloadFileInfo>& file,
                                   const boost::shared_ptr<CDownloadFileSlice>& slice, bool provisional) {
  slice->SetTransferCompleted(true);
  job.NotifySliceCompleted(file, slice);
  if (file->IsAllFileSlicesCompleted()) {
    if (!CompleteFile(file, provisional)) return;
  } else {
    if (!provisional)
      Log([&] {
        return L"FileWrite\t" + file->GetDownloadFullPath() + L"\t" + file->GetFileName() + L"\t" +
               std::to_wstring(slice->GetTransferStartOffset()) + L"\tFileSlice Write Completed\r\n";
      });
    job.NotifyFileStatus(file);
    job.NotifySliceTransferred(file, slice);
  }
  PostSliceNotice(file, slice);
}

void CFileWriteThread::PostSliceNotice(const boost::shared_ptr<CDownloadFileInfo>& file,
                                       const boost::shared_ptr<CDownloadFileSlice>& slice) {
  if ((file->IsUsePresignedUrl() && !options->GetDownloadSliceInfoUrl().empty()) || options->IsViaTransfer())
    job.PostSliceCompletedAction(file, slice);
}

TransferErrorInfo CFileWriteThread::FileAccessError(const boost::shared_ptr<CDownloadFileInfo>& file, int32_t code,
                                                    const std::wstring& step, const std::wstring& path) const {
  return MakeFileAccessError(*options, *file, code, step, path);
}

void CFileWriteThread::HandleWriteFailure(const FileWriteRequest& request,
                                          const boost::shared_ptr<CDownloadFileInfo>& file,
                                          const boost::shared_ptr<CDownloadFileSlice>& slice) {
  if (job.IsError()) {
    // The job failed already: the block is dropped.
    slice->PopBuffer();
    job.ReleaseBufferedBytes(request.bytes);
    return;
  }
  const std::wstring partial = file->GetVelotraFilePath();
  Log([&] { return L"FileWriteThread\t" + partial + L"Write error\r\n"; });
  TransferErrorInfo error = FileAccessError(file, 20004, L"Write", partial);
  const bool goesOn = job.NotifyFileError(file, slice, error);
  if (goesOn && !ApplyPassRule(file, error)) {
    // The same block is written first when the request comes round.
    PushRequest(request);
  } else {
    // The file was given up, or the job fails: the block is dropped.
    slice->PopBuffer();
    job.ReleaseBufferedBytes(request.bytes);
    if (!goesOn) job.SetErrorInfo(error);
  }
  job.NotifyFileStatus(file);
}
