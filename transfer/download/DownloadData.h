#pragma once
// CDownloadData: the answer object of one slice request. Error answers are
// kept whole in the body for their evaluation; the data of a 2xx answer is
// copied into a large block of the job's receive pool, chunk after chunk,
// and each block is queued on the slice and announced to the file writer
// once it is full or the answer ended (HandOver). Bytes not handed over are
// not yet on the slice: the session hands the last block over as soon as
// the request returns, before it looks at what the slice counts.
//
// One object per request round, used only on the session's thread (libcurl
// calls its callbacks there).
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>

#include "request/ResponseData.h"

class CDownloadJobContext;
class CDownloadFileInfo;
class CDownloadFileSlice;
class CTransferItem;

class CDownloadData : public CResponseData {
 public:
  // What the write callback returns to make libcurl abort the transfer.
  static constexpr size_t kAbortTransfer = 268435456;

  CDownloadData(CDownloadJobContext& job, boost::shared_ptr<CDownloadFileInfo> file,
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

  // Queues the block being filled on the slice for the writer; nothing
  // when it holds no byte. The destructor does it too.
  void HandOver();

  // The first bytes of this answer were taken.
  bool IsStarted() const { return started; }
  // Bytes of this answer taken (queued on the slice once handed over).
  uint64_t GetReceivedBytes() const { return received; }

 private:
  size_t Write(const char* data, size_t count);
  // The status and Content-Range against the asked range, at the first byte.
  bool CheckAnswerRange();
  // The range to be taken, "bytes F-L".
  std::wstring RangeText() const;
  // Copies the bytes into the block being filled, handing each full one
  // over; false when the job ended while it waited for a block (the bytes
  // not copied are not counted).
  bool Queue(const char* data, size_t count);

  CDownloadJobContext& job;
  boost::shared_ptr<CDownloadFileInfo> file;
  boost::shared_ptr<CTransferItem> item;
  boost::shared_ptr<CDownloadFileSlice> slice;
  bool started = false;
  uint64_t received = 0;
  boost::shared_array<char> block;  // being filled; empty before the first byte
  size_t blockFill = 0;             // bytes in block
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
