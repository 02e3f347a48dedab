#include "transfer/download/DownloadData.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/shared_array.hpp>
#include <cstring>

#include "common/StringConvert.h"
#include "transfer/download/DownloadManagerThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferItem.h"

namespace {

// A Content-Length read as a 32-bit signed decimal; false when it does not
// read (also above 2,147,483,647).
bool ReadLength(const std::wstring& text, int64_t& value) {
  if (text.empty() || text.size() > 10) return false;
  int64_t number = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    number = number * 10 + (c - L'0');
  }
  if (number > INT32_MAX) return false;
  value = number;
  return true;
}

}  // namespace

CDownloadData::CDownloadData(CDownloadManagerThread* manager, boost::shared_ptr<CDownloadFileInfo> file,
                             boost::shared_ptr<CDownloadFileSlice> slice, boost::shared_ptr<CTransferItem> item,
                             const std::string& charset)
    : CResponseData(charset, false, nullptr, nullptr),
      manager(manager),
      file(std::move(file)),
      item(std::move(item)),
      slice(std::move(slice)) {}

CDownloadData::~CDownloadData() {
  slice.reset();
  item.reset();
  file.reset();
}

size_t CDownloadData::OnWriteData(char* data, size_t /*size*/, size_t count, void* answer) {
  return static_cast<CDownloadData*>(answer)->Write(data, count);
}

size_t CDownloadData::Write(const char* data, size_t count) {
  if (!IsStatusOk()) {
    // Error answers are short texts, kept whole up to the answers' cap.
    if (bodyText.size() + count > maxBufferedBody) return kAbortTransfer;
    bodyText.append(data, count);
    return count;
  }
  if (manager->IsCancel() || manager->IsError()) return kAbortTransfer;
  if (!file->IsTempSize() && !started) {
    int64_t expected = slice->GetTransferEndOffset() - slice->GetTransferStartOffset() + 1 -
                       slice->GetTotalTransferBytes();
    if (file->GetFileSize() == 0) expected = 0;
    int64_t announced = 0;
    if (ReadLength(GetHeader(L"Content-Length"), announced) && announced != expected) return kAbortTransfer;
  }
  boost::shared_array<char> block(new char[count]);
  std::memcpy(block.get(), data, count);
  if (!started) {
    manager->AddTransferringFile(Utf8ToWide(item->GetUniqueId()));
    manager->IncreaseActiveTransferCount();
    manager->NotifyTransferPhase(2);
    slice->SetProgressTime(boost::posix_time::microsec_clock::universal_time());
  }
  slice->SetReceiving(true);
  slice->AddBuffer(block, static_cast<int64_t>(count));
  manager->PostWriteRequest(file->GetUniqueId(), count);
  started = true;
  received += count;
  return count;
}
