#include "transfer/upload/SliceEventArgs.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>

#include "common/StringConvert.h"
#include "platform/CrtFile.h"
#include "request/VeloCURL.h"
#include "transfer/job/TransferManagerBaseThread.h"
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

size_t ReadSliceData(char* buffer, size_t size, size_t count, void* data) {
  auto& args = *static_cast<SliceEventArgs*>(data);
  if (args.job.IsCancel() || args.job.IsError()) return CURL_READFUNC_ABORT;
  if (size * count == 0) return 0;
  const boost::shared_ptr<CTransferFileInfo> file = args.fileInfo;
  const boost::shared_ptr<CUploadTransferItem> item = args.item;
  const boost::shared_ptr<CFileSlice> slice = args.slice;
  if (!file || !item || !slice) return CURL_READFUNC_ABORT;

  size_t result = 0;
  if (file->GetFileSize() != 0) {
    const int64_t remaining =
        (item->GetEndOffset() - item->GetStartOffset() + 1) - slice->GetTotalTransferBytes();
    size_t n = size * count;
    if (remaining <= 0)
      n = 0;
    else if (static_cast<uint64_t>(remaining) < n)
      n = static_cast<size_t>(remaining);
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
  if (!args.dataStarted) {
    args.job.AddTransferringFile(Utf8ToWide(args.item->GetUniqueId()));
    args.job.IncreaseActiveTransferCount();
    args.job.NotifyTransferPhase(2);
    args.slice->SetProgressTime(boost::posix_time::microsec_clock::universal_time());
  }
  if (args.job.IsCancel()) return CURL_READFUNC_ABORT;
  args.slice->SetReceiving(true);
  args.slice->AddTransferBytes(static_cast<int64_t>(result));
  args.slice->AddTotalTransferBytes(static_cast<int64_t>(result));
  args.fileInfo->AddTransferBytes(result);
  args.AddTransferredBytes(result);
  args.dataStarted = true;
  return result;
}
