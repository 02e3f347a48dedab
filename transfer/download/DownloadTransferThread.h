#pragma once
// CDownloadTransferThread: one download session. It takes slice items from
// the job's transfer-item queue, fetches each byte range of its file (a
// "Range" header, or the range in the query for stream downloads), queues
// the received blocks on the slice for the file writer, and decides what
// happens to a slice that failed: queued again at the head or at the tail,
// the file given up, or the job failed.
//
// Life: the constructor starts the thread; it runs until it takes a stop
// marker and is joined by the manager (or the destructor). The session's
// request object and each round's answer object belong to its thread.
//
// A slice is fetched again only once the blocks an earlier attempt queued
// have left its queue, so a retry never asks for bytes that are still on
// their way to the file. Redirects follow the rule of every request of the
// job (http and https only, the cookie and custom headers only to the first
// origin), at most 5 per slice.
//
// Two variants of the fetch (DownloadTransferRelay.cpp): a file with a relay
// URL is fetched by posting getFileSlice to the relay, which names the
// file's own URL and the range as form fields; a job that uses pre-signed
// URLs first asks the file's URL for a storage URL of the slice. A storage
// URL is used only when it is http or https; it carries its authorisation
// in its query, so logs and error records get it without the query, and
// the job's cookie and custom headers go there only when it lies on the
// file URL's own origin.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "transfer/job/JobLog.h"
#include "transfer/job/TransferBaseThread.h"

class CDownloadData;
class CDownloadFileInfo;
class CDownloadFileSlice;
class CDownloadJobContext;
class CTransferItem;
class TransferErrorInfo;

class CDownloadTransferThread : public CTransferBaseThread {
 public:
  // Redirects followed per slice at most.
  static constexpr int kMaxRedirects = 5;
  // Slice-missing answers between which the job received nothing, after
  // which the slice fails.
  static constexpr int kMaxSliceMissing = 10;

  // Throws boost::thread_resource_error when the thread cannot be made.
  // job: the download job (not owned; its manager joins the session).
  CDownloadTransferThread(int32_t sessionIndex, CDownloadJobContext& job,
                          boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfoList> fileList,
                          CTransferItemQueue* workQueue);
  ~CDownloadTransferThread() override;

  // One attempt at one slice. True: done, or nothing more to do (the job is
  // ending). False: failed; retry asks for the item to be queued again
  // (front: at the head), else the record describes the failure.
  bool ExecuteGetFileSlice(const boost::shared_ptr<CTransferItem>& item, TransferErrorInfo& error, bool& retry,
                           bool& front);
  // The plain fetch.
  bool GetFileSlice(const boost::shared_ptr<CTransferItem>& item, TransferErrorInfo& error, bool& retry,
                    bool& front);
  // The relay fetch: never asks for the head of the queue; retry (at the
  // tail) after a cut answer of the announced length.
  bool GetViaFileSlice(const boost::shared_ptr<CTransferItem>& item, TransferErrorInfo& error, bool& retry);
  // The pre-signed URL of the slice. Empty with the record's code 0: no
  // pre-signed URL is used (option off, job ending, no usable URL in the
  // answer); a failed request leaves its code in the record.
  std::wstring GetPreSignedUrl(const boost::shared_ptr<CDownloadFileInfo>& file, int64_t requestStart,
                               int64_t endOffset, bool presigned, int64_t sliceStart, TransferErrorInfo& error);

  // How long a slice-missing answer holds the session before the slice is
  // asked for again (5 s; tests shorten it before the first item).
  std::atomic<int> sliceMissingPauseMs{5000};

 protected:
  void Entry() override;

 private:
  // A whole decimal number (no sign); false for anything else or an overflow.
  static bool ReadDecimal(const std::wstring& text, int64_t limit, int64_t& value);

  // A request that ended in a transfer failure (rc not 0).
  struct FailedTransfer {
    int rc;
    int64_t remaining;        // bytes the request asked for
    std::wstring where;       // URL and range of the log lines
    std::wstring requestText;  // the request's HTTP-log text
    const wchar_t* step;      // "getFileSlice" or "getViaFileSlice"
  };
  // The libcurl-failure evaluation: false for a cut answer of the announced
  // length that brought bytes (to be retried at the tail, from where they
  // stopped), or for one cut before its first byte while the slice has
  // retries left (counted, after the job's retry pause); else true with the
  // record filled and its lines logged: "cannot resume this slice" for an
  // answer cut before its first byte, the "Curl" record otherwise.
  bool EvaluateTransferFailure(const FailedTransfer& failed, const CDownloadData& answer, CDownloadFileSlice& slice,
                               TransferErrorInfo& error);
  // The reason of an answer that brought no byte of its slice.
  static constexpr wchar_t kNoByte[] = L"the answer brought no byte";
  // Counts one failed attempt against the slice's retries: true while some
  // are left; false once they are used up, the count then starting again
  // for a handler that lets the job go on.
  bool CountRetry(CDownloadFileSlice& slice);
  // The record of a slice that cannot be resumed from what its answers
  // bring: "GetFileSlice", the status as code, the reason as detail.
  void FillCannotResumeRecord(TransferErrorInfo& error, int status, const std::wstring& reason);
  // An answer whose data cannot be taken for the slice (another status or
  // range, a body past the range, no byte at all): the slice cannot be
  // resumed from it. It counts against the slice's retries and is asked
  // again after the job's retry delay; once they are used up the record
  // says "cannot resume this slice" with the reason as its detail.
  bool UnusableAnswer(const CDownloadFileInfo& file, CDownloadFileSlice& slice, int status,
                      const std::wstring& reason, const std::wstring& where, const std::wstring& url,
                      const wchar_t* step, TransferErrorInfo& error, bool& retry);
  // What the attempts at one slice of GetFileSlice share.
  struct SliceFetch {
    boost::shared_ptr<CTransferItem> item;
    boost::shared_ptr<CDownloadFileInfo> file;
    boost::shared_ptr<CDownloadFileSlice> slice;
    int64_t sliceStart = 0;
    int64_t endOffset = 0;
    int64_t requestStart = 0;           // the slice's first byte not yet written
    std::wstring range;                 // "\tstartOffset: ...\tendOffset: ..." of the lines
    bool presigned = false;             // the file's pre-signed form
    std::wstring nasPath, nasTransfer;  // a NAS file's names under the meta key
    std::wstring presignedUrl;          // the slice's storage URL, or empty
    std::wstring fileUrl;               // the file's URL for this session
    std::wstring url;                   // the URL asked; a redirect replaces it
    int redirects = 0;
    bool credentials = true;  // the cookie and custom headers go along
  };
  // One attempt's texts.
  struct SliceAttempt {
    std::wstring loggedUrl;    // the URL as the logs and records may hold it
    std::wstring where;        // loggedUrl and the range
    std::wstring requestText;  // the request's HTTP-log text
    int64_t remaining = 0;     // bytes asked for
  };
  // A NAS file's path and the transfer id, under the meta key; both empty
  // for another file or without a meta key.
  void EncryptNasValues(const CDownloadFileInfo& file, std::wstring& nasPath, std::wstring& nasTransfer) const;
  // The attempt's URL: for stream downloads with the range, NAS and custom
  // values in its query.
  std::wstring SliceRequestUrl(const SliceFetch& fetch) const;
  // The session's request for the attempt, its range header and the range
  // the answer must bring.
  void PrepareSliceRequest(const SliceFetch& fetch, const std::wstring& requestUrl, CDownloadData& answer);
  // One attempt: the fetch's result, or nothing when a redirect is to be
  // followed.
  std::optional<bool> AttemptSlice(SliceFetch& fetch, TransferErrorInfo& error, bool& retry, bool& front);
  // The redirect of the last answer, when it may be followed: the fetch
  // then names its target.
  bool FollowSliceRedirect(SliceFetch& fetch);
  // A 2xx answer: the slice done, or retried when it brought too little.
  bool TakeSliceAnswer(const SliceFetch& fetch, const SliceAttempt& attempt, CDownloadData& answer,
                       TransferErrorInfo& error, bool& retry);
  // A refusing answer: the slice-missing retry, or the record.
  bool RefusedSlice(const SliceFetch& fetch, const SliceAttempt& attempt, CDownloadData& answer,
                    TransferErrorInfo& error, bool& retry, bool& front);
  // What the steps of one relay fetch share (DownloadTransferRelay.cpp).
  struct ViaFetch;
  // The relay fetch's request: getFileSlice with the range as form fields,
  // and the file's own URL when a relay takes it.
  void PrepareViaRequest(const ViaFetch& via, CDownloadData& answer);
  // Sends it; an answer that ran past the range counts as whole.
  int SendViaRequest(ViaFetch& via, CDownloadData& answer);
  // The relay's answer: an unusable one, a 2xx one, a refusing one or a
  // transport failure, each decided by its step.
  bool JudgeViaAnswer(const ViaFetch& via, CDownloadData& answer, int rc, TransferErrorInfo& error, bool& retry);
  // A 2xx answer: the slice done, or retried when it ended early.
  bool TakeViaAnswer(const ViaFetch& via, const CDownloadData& answer, bool& retry);
  // A refusing answer: the record of the relay's answer.
  bool RefusedViaAnswer(const ViaFetch& via, const CDownloadData& answer, TransferErrorInfo& error);
  // A transport failure: a cut answer of the announced length is retried,
  // else the "Curl" record.
  bool FailViaTransfer(const ViaFetch& via, const CDownloadData& answer, int rc, TransferErrorInfo& error,
                       bool& retry);
  // The slice-missing retry: retry at the head after the pause.
  bool SliceMissingRetry(const boost::shared_ptr<CDownloadFileSlice>& slice, bool& retry, bool& front);
  // Waits until the slice's queued blocks have left its queue; false when
  // the job ends meanwhile.
  bool WaitForQueuedBlocks(const boost::shared_ptr<CDownloadFileSlice>& slice);
  // A basic line of the job log; makeText runs only when that level is on.
  template <typename MakeText>
  void Log(MakeText&& makeText) const {
    JobLog().Basic(std::forward<MakeText>(makeText));
  }
  const CJobLog& JobLog() const;
  // The item's file and slice, after the wait for buffer space and for the
  // slice's queued blocks. False when there is nothing to fetch; result is
  // then the fetch's result (true: the job is ending or the slice is gone).
  bool ResolveItem(const char* label, const boost::shared_ptr<CTransferItem>& item,
                   boost::shared_ptr<CDownloadFileInfo>& file, boost::shared_ptr<CDownloadFileSlice>& slice,
                   bool& result);
  // The settings every slice request of the session shares; the cookie and
  // custom headers only with credentials.
  void SetUpRequest(const std::wstring& url, bool keepEscapes, bool credentials);
  // An empty file or a folder: the slice is done without a request (an
  // empty block for the writer), with the given log line.
  void CompleteWithoutRequest(const boost::shared_ptr<CDownloadFileInfo>& file,
                              const boost::shared_ptr<CDownloadFileSlice>& slice, const std::wstring& line);
  // The record of a failed answer read as a tagged answer: "Custom" for a
  // server code, else "GetFileSlice" with the HTTP status (10 for "0010").
  // label names the request in the custom-error log line.
  void FillAnswerRecord(TransferErrorInfo& error, int status, const std::wstring& rawBody,
                        const std::wstring& body, const wchar_t* label);
  // The "Curl" record of a transfer failure.
  void FillCurlRecord(TransferErrorInfo& error, int rc, const std::wstring& text);
  // Fills the fields every slice record of the file shares.
  void FillFileFields(TransferErrorInfo& error, const CDownloadFileInfo& file, const std::wstring& url,
                      const wchar_t* step);

  CDownloadJobContext& downloadJob;  // the same job as the base's
};
