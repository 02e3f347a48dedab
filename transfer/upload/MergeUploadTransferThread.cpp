/*
 * Runs one session of a merged upload: a thread that takes items from the job's work queue and
 * sends them as slices, plus the read callback that streams a merged slice to libcurl. The
 * callback shares its entry checks, chunk length and byte counting with ReadSliceData, and differs
 * in fetching bytes through the slice's own pieces.
 */
#include "transfer/upload/MergeUploadTransferThread.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/pointer_cast.hpp>
#include <vector>

#include "transfer/job/JobLog.h"
#include "transfer/model/MergeFileSlice.h"
#include "transfer/model/TransferFileInfo.h"
#include "transfer/model/TransferItem.h"
#include "transfer/model/TransferItemQueue.h"
#include "transfer/upload/SliceEventArgs.h"

CMergeUploadTransferThread::CMergeUploadTransferThread(int32_t sessionIndex, CUploadJobContext& job,
                                                       boost::shared_ptr<CPropertyDataBase> options,
                                                       boost::shared_ptr<CFileInfoList> fileList,
                                                       CTransferItemQueue* workQueue)
    : CUploadTransferThread(sessionIndex, job, std::move(options), std::move(fileList), workQueue, true) {
  // Started in the body, when the base is fully built, so the new thread runs this class's Entry.
  StartThread();
}

// Joined here and not left to the base, since Entry must have returned before this class's part of
// the object goes.
CMergeUploadTransferThread::~CMergeUploadTransferThread() { Join(); }

void CMergeUploadTransferThread::Entry() {
  job.GetJobLog().Debug([&] { return L"CMergeUploadTransferThread Start\r\n"; });
  for (;;) {
    const boost::shared_ptr<CTransferItem> item = workQueue->WaitPop();
    if (!item) continue;
    // Type 0 ends the session; a type other than 0 and 1 is dropped and the loop waits again.
    if (item->GetType() == 0) break;
    if (item->GetType() == 1) ExecuteSendMergeAttachFile(item);
  }
  job.GetJobLog().Basic([&] { return L"CMergeUploadTransferThread Terminate\r\n"; });
}

size_t ReadMergeSliceData(char* buffer, size_t size, size_t count, void* data) {
  auto& args = *static_cast<SliceEventArgs*>(data);
  size_t answer = 0;
  if (!MayReadChunk(args, size * count, answer)) return answer;
  const boost::shared_ptr<CUploadTransferItem> item = args.item;
  const auto slice = boost::dynamic_pointer_cast<CMergeFileSlice>(args.slice);
  if (!slice) return CURL_READFUNC_ABORT;

  size_t result = 0;
  if (args.fileInfo->GetFileSliceCount() > 0) {
    const int64_t done = slice->GetTotalTransferBytes();
    const size_t n = NextChunkLength(*item, done, size * count);
    if (n != 0) {
      // The offset comes from the counted bytes, not from a file position: a slice starting at
      // 1000 with 300 bytes done reads on from 1300.
      const int got = slice->ReadMergeData(buffer, item->GetStartOffset() + done,
                                           static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (got < 0) return CURL_READFUNC_ABORT;
      result = static_cast<size_t>(got);
    }
  }
  return CountReadChunk(args, result);
}
