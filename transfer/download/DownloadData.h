#pragma once
// CDownloadData: the answer object of one slice request. Error answers are
// kept whole in the body for their evaluation; the data of a 2xx answer is
// copied block by block into the slice's buffer queue, each block announced
// to the file writer, so the bytes never collect in the answer.
//
// One object per request round, used only on the session's thread (libcurl
// calls its callbacks there).
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>

#include "request/ResponseData.h"

class CJobContext;
class CDownloadFileInfo;
class CDownloadFileSlice;
class CDownloadManagerThread;
class CTransferItem;

class CDownloadData : public CResponseData {
 public:
  // What the write callback returns to make libcurl abort the transfer.
  static constexpr size_t kAbortTransfer = 268435456;

  CDownloadData(CDownloadManagerThread* manager, boost::shared_ptr<CDownloadFileInfo> file,
                boost::shared_ptr<CDownloadFileSlice> slice, boost::shared_ptr<CTransferItem> item,
                const std::string& charset);
  ~CDownloadData() override;

  // CURLOPT_WRITEFUNCTION with the CDownloadData as its data.
  static size_t OnWriteData(char* data, size_t size, size_t count, void* answer);

  // The byte range the request asked for, [first, last]: of the file, or of
  // the storage object of a slice-scoped URL. With rangeHeader the range
  // went out as a "Range" header and a 206 must name it in Content-Range; a
  // 200 then answers only when whole is set (the range is the whole
  // resource). Without it the range went in the query or a form field, and
  // the server answers it with a 200 or 206 of that length. Either way the
  // body never goes past last. Not called: no range is checked (a file of
  // provisional size).
  void ExpectRange(int64_t first, int64_t last, bool rangeHeader, bool whole);
  // Why the answer's data could not be taken for the asked range (another
  // status or range, a body past the range's end); empty when it could.
  // Nothing of the answer was queued past the point it names.
  const std::wstring& GetMismatch() const { return mismatch; }
  // An error answer's body was cut (CResponseData::KeepErrorBody): the
  // abort is no transport failure.
  bool IsErrorBodyCut() const { return errorBodyCut; }

  // The body ran past the asked range: its bytes up to the range's end
  // were queued, the rest was not read (the transfer was aborted).
  bool IsOverlong() const { return overlong; }

  // The first block of this answer was queued.
  bool IsStarted() const { return started; }
  // Bytes of this answer queued on the slice.
  uint64_t GetReceivedBytes() const { return received; }

 private:
  size_t Write(const char* data, size_t count);
  // The status and Content-Range against the asked range, at the first byte.
  bool CheckAnswerRange();
  // The range to be taken, "bytes F-L".
  std::wstring RangeText() const;
  // Copies the bytes into a block queued on the slice for the writer.
  void Queue(const char* data, size_t count);

  CDownloadManagerThread* const manager;
  CJobContext& job;  // the same job, as its workers see it
  boost::shared_ptr<CDownloadFileInfo> file;
  boost::shared_ptr<CTransferItem> item;
  boost::shared_ptr<CDownloadFileSlice> slice;
  bool started = false;
  uint64_t received = 0;
  bool rangeKnown = false;
  bool rangeHeader = false;
  bool rangeWhole = false;
  int64_t rangeFirst = 0;
  // Bytes of the answer that may be taken: the asked range's length, or the
  // shorter range a 206 named.
  uint64_t rangeLength = 0;
  std::wstring mismatch;
  bool overlong = false;
};
