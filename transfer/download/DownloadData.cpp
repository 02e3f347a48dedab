#include "transfer/download/DownloadData.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/shared_array.hpp>
#include <cstring>

#include "common/StringConvert.h"
#include "transfer/download/DownloadJobContext.h"
#include "transfer/download/ReceiveBlockPool.h"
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

CDownloadData::CDownloadData(CDownloadJobContext& job, boost::shared_ptr<CDownloadFileInfo> file,
                             boost::shared_ptr<CDownloadFileSlice> slice, boost::shared_ptr<CTransferItem> item,
                             const std::string& charset)
    : CResponseData(charset, false, nullptr, nullptr),
      job(job),
      file(std::move(file)),
      item(std::move(item)),
      slice(std::move(slice)) {}

CDownloadData::~CDownloadData() {
  HandOver();
  slice.reset();
  item.reset();
  file.reset();
}

size_t CDownloadData::OnWriteData(char* data, size_t /*size*/, size_t count, void* answer) {
  return static_cast<CDownloadData*>(answer)->Write(data, count);
}

void CDownloadData::ExpectRange(int64_t first, int64_t last, bool header, bool whole) {
  rangeKnown = true;
  rangeHeader = header;
  rangeWhole = whole;
  rangeFirst = first;
  rangeLength = last >= first ? static_cast<uint64_t>(last - first + 1) : 0;
}

std::wstring CDownloadData::RangeText() const {
  return L"bytes " + std::to_wstring(rangeFirst) + L"-" +
         std::to_wstring(rangeFirst + static_cast<int64_t>(rangeLength) - 1);
}

bool CDownloadData::CheckAnswerRange() {
  const int status = GetStatusCode();
  const std::wstring asked = RangeText();
  if (status == 200) {
    if (!rangeHeader || rangeWhole) return true;
    mismatch = L"status 200 answers " + asked + L" with the whole resource";
    return false;
  }
  if (status != 206) {
    mismatch = L"status " + std::to_wstring(status) + L" answers " + asked;
    return false;
  }
  const std::wstring contentRange = GetHeader(L"Content-Range");
  if (contentRange.empty()) {
    // A query range answered as partial content names its range only when
    // a Range header asked for it.
    if (!rangeHeader) return true;
    mismatch = L"status 206 without Content-Range answers " + asked;
    return false;
  }
  // "bytes F-L/T" (T a number or "*"): F must be the asked start and L
  // within the asked range; a shorter range is taken, the rest asked again.
  int64_t first = -1, last = -1;
  const std::wstring prefix = L"bytes ";
  const size_t dash = contentRange.find(L'-');
  const size_t slash = contentRange.find(L'/');
  bool readable = contentRange.compare(0, prefix.size(), prefix) == 0 && dash != std::wstring::npos &&
                  slash != std::wstring::npos && dash < slash;
  if (readable) {
    const auto number = [](const std::wstring& text, int64_t& value) {
      if (text.empty() || text.size() > 18) return false;
      int64_t n = 0;
      for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        n = n * 10 + (c - L'0');
      }
      value = n;
      return true;
    };
    readable = number(contentRange.substr(prefix.size(), dash - prefix.size()), first) &&
               number(contentRange.substr(dash + 1, slash - dash - 1), last) && first <= last;
  }
  if (!readable || first != rangeFirst || last > rangeFirst + static_cast<int64_t>(rangeLength) - 1) {
    mismatch = L"Content-Range \"" + contentRange + L"\" does not answer " + asked;
    return false;
  }
  rangeLength = static_cast<uint64_t>(last - first + 1);
  return true;
}

size_t CDownloadData::Write(const char* data, size_t count) {
  // An error answer is evaluated from its first bytes; a server that sends
  // a huge or endless one must neither fill memory nor hold the session.
  if (!IsStatusOk()) return KeepErrorBody(data, count);
  if (job.IsCancel() || job.IsError()) return kAbortTransfer;
  // Checked before a byte is queued: bytes the agent did not ask for would
  // land on another part of the file.
  if (rangeKnown && !started && !CheckAnswerRange()) return kAbortTransfer;
  if (!file->IsTempSize() && !started) {
    int64_t expected = slice->GetTransferEndOffset() - slice->GetTransferStartOffset() + 1 -
                       slice->GetTotalTransferBytes();
    if (file->GetFileSize() == 0) expected = 0;
    // A ranged answer announces the range it carries (a 206 may have named
    // a shorter one). One announced longer carries bytes that were not
    // asked for: no answer to the range, which a later attempt may bring.
    if (rangeKnown) expected = static_cast<int64_t>(rangeLength);
    int64_t announced = 0;
    if (ReadLength(GetHeader(L"Content-Length"), announced) && announced != expected) {
      if (rangeKnown && announced > expected)
        mismatch = L"Content-Length " + std::to_wstring(announced) + L" does not answer " + RangeText();
      return kAbortTransfer;
    }
  }
  if (rangeKnown) {
    if (received + count > rangeLength) {
      // The asked bytes are taken; what runs past them would land on the
      // next slice (or grow without end) and is not read.
      const size_t inRange = static_cast<size_t>(rangeLength - received);
      overlong = true;
      if (inRange > 0) Queue(data, inRange);
      return kAbortTransfer;
    }
  }
  return Queue(data, count) ? count : kAbortTransfer;
}

bool CDownloadData::Queue(const char* data, size_t count) {
  if (!started) {
    job.AddTransferringFile(Utf8ToWide(item->GetUniqueId()));
    job.IncreaseActiveTransferCount();
    job.NotifyTransferPhase(2);
    slice->SetProgressTime(boost::posix_time::microsec_clock::universal_time());
    started = true;
  }
  CReceiveBlockPool& pool = job.GetReceiveBlockPool();
  while (count > 0) {
    if (!block) {
      // Waits while every block of the pool is in use, until the writer
      // gives one back; a job that ends meanwhile takes nothing more.
      block = pool.Take([this] { return job.IsCancel() || job.IsError(); });
      if (!block) return false;
      blockFill = 0;
    }
    const size_t room = pool.GetBlockSize() - blockFill;
    const size_t taken = count < room ? count : room;
    std::memcpy(block.get() + blockFill, data, taken);
    blockFill += taken;
    received += taken;
    data += taken;
    count -= taken;
    if (blockFill == pool.GetBlockSize()) HandOver();
  }
  return true;
}

void CDownloadData::HandOver() {
  if (!block) return;
  if (blockFill > 0) {
    slice->SetReceiving(true);
    slice->AddBuffer(std::move(block), static_cast<int64_t>(blockFill));
    // The pool counts the block's bytes as held until the writer drops it.
    job.PostWriteRequest(file->GetUniqueId(), 0);
  }
  block.reset();
  blockFill = 0;
}
