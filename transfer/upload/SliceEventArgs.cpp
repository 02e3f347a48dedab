/*
 * Feeds a slice to libcurl chunk by chunk and keeps its byte counts. A read callback first asks
 * MayReadChunk, sizes the chunk with NextChunkLength, places the bytes and returns what
 * CountReadChunk answers. The slice's total transferred bytes link the calls: a counted chunk is
 * added to it, and the next call works out the remaining length from it.
 */
#include "transfer/upload/SliceEventArgs.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>

#include "common/StringConvert.h"
#include "platform/CrtFile.h"
#include "request/VeloCURL.h"
#include "transfer/job/JobContext.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferFileInfo.h"
#include "transfer/model/TransferItem.h"

SliceEventArgs::SliceEventArgs(CJobContext* job, boost::shared_ptr<CVeloCURL> request,
                               boost::shared_ptr<CTransferFileInfo> fileInfo, boost::shared_ptr<CFileSlice> slice,
                               boost::shared_ptr<CUploadTransferItem> item, bool noClientIO)
    : job(*job),
      fileInfo(std::move(fileInfo)),
      item(std::move(item)),
      slice(std::move(slice)),
      request(std::move(request)),
      noClientIO(noClientIO) {}

void SliceEventArgs::AddTransferredBytes(uint64_t n) {
  sentBytes += n;
  job.AddTransferredBytes(n);
}

bool MayReadChunk(const SliceEventArgs& args, size_t room, size_t& answer) {
  // Set first so that the missing-record case at the end also answers with an abort.
  answer = CURL_READFUNC_ABORT;
  if (args.job.IsCancel() || args.job.IsError()) return false;
  if (room == 0) {
    answer = 0;
    return false;
  }
  return args.fileInfo && args.item && args.slice;
}

size_t NextChunkLength(const CUploadTransferItem& item, int64_t done, size_t room) {
  // The end offset is inclusive, hence the + 1: a range of 100 to 199 with 60 bytes done leaves
  // 40.
  const int64_t remaining = (item.GetEndOffset() - item.GetStartOffset() + 1) - done;
  if (remaining <= 0) return 0;
  // Compared in 64 bits before narrowing, so a large remainder is not cut where size_t has 32
  // bits.
  return static_cast<uint64_t>(remaining) < room ? static_cast<size_t>(remaining) : room;
}

size_t ReadSliceData(char* buffer, size_t size, size_t count, void* data) {
  auto& args = *static_cast<SliceEventArgs*>(data);
  size_t answer = 0;
  if (!MayReadChunk(args, size * count, answer)) return answer;
  const boost::shared_ptr<CUploadTransferItem> item = args.item;

  size_t result = 0;
  // Offsets 0 to 0 also describe a one-byte slice, for which NextChunkLength gives 1, so an empty
  // file has to be caught by its size.
  if (args.fileInfo->GetFileSize() != 0) {
    const size_t n = NextChunkLength(*item, args.slice->GetTotalTransferBytes(), size * count);
    if (n != 0) {
      if (args.noClientIO) {
        std::fill(buffer, buffer + n, '\0');
        result = n;
      } else {
        std::wstring path;
        const int fd = item->GetFileHandle(path);
        if (fd != -1) {
          const int got = velo::platform::CrtRead(fd, buffer, static_cast<int>(std::min<size_t>(n, 1 << 30)));
          if (got < 0) {
            args.readFailed = true;
            return CURL_READFUNC_ABORT;
          }
          result = static_cast<size_t>(got);
        }
      }
    }
  }
  return CountReadChunk(args, result);
}

size_t CountReadChunk(SliceEventArgs& args, size_t result) {
  // Reached with a result of 0 too, so an empty file is also announced as transferring.
  if (!args.dataStarted) {
    args.job.AddTransferringFile(Utf8ToWide(args.item->GetUniqueId()));
    args.job.IncreaseActiveTransferCount();
    args.job.NotifyTransferPhase(2);
    args.slice->SetProgressTime(boost::posix_time::microsec_clock::universal_time());
  }
  // A cancel may arrive during the read; testing before the counters keeps the dropped chunk out
  // of them.
  if (args.job.IsCancel()) return CURL_READFUNC_ABORT;
  args.slice->SetReceiving(true);
  args.slice->AddTransferBytes(static_cast<int64_t>(result));
  args.slice->AddTotalTransferBytes(static_cast<int64_t>(result));
  args.fileInfo->AddTransferBytes(result);
  args.AddTransferredBytes(result);
  args.dataStarted = true;
  return result;
}
