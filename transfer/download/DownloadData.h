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

  // The first block of this answer was queued.
  bool IsStarted() const { return started; }
  // Bytes of this answer queued on the slice.
  uint64_t GetReceivedBytes() const { return received; }

 private:
  size_t Write(const char* data, size_t count);

  CDownloadManagerThread* const manager;
  boost::shared_ptr<CDownloadFileInfo> file;
  boost::shared_ptr<CTransferItem> item;
  boost::shared_ptr<CDownloadFileSlice> slice;
  bool started = false;
  uint64_t received = 0;
};
