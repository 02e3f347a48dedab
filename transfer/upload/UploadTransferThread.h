#pragma once
// CUploadTransferThread: one upload session. It takes slices from the job's
// transfer-item queue and sends each with attachFile, reports it to the
// job, hands a file whose last slice went out to the schedule for closing,
// and on a failure retries the slice, gives up the file or fails the job as
// the job's error decision says. It reaches its job through the upload job
// context (CUploadJobContext), never the manager itself.
//
// Life: the constructor starts the thread; it runs until it takes a stop
// marker (the manager's CTransferItemQueue::Stop) and is joined by the
// manager (or the destructor). Between two items it holds nothing; the
// session's request object belongs to its thread.
//
// Threads and locks: every member function runs on the session's own
// thread (ExecuteSendAttachFile and the Send* steps may also be called by
// a test on its thread while the session idles). The session keeps no
// state between two items and needs no lock of its own: the slice and
// file records lock themselves, the job's counters are atomics, and the
// work queue locks itself. One attachFile attempt's state lives in an
// AttachAttempt on the calling thread's stack.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "transfer/job/TransferBaseThread.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/upload/AttachFileFixedFields.h"
#include "transfer/upload/UploadJobContext.h"

class CFileSlice;
class CResponseData;
class CTransferItem;
class CUploadFileInfo;
class CUploadTransferItem;
class CVeloCURL;
class TransferErrorInfo;
struct TransferAnswer;

class CUploadTransferThread : public CTransferBaseThread {
 public:
  // Throws boost::thread_resource_error when the thread cannot be made.
  // job and workQueue: the job's (not owned; they outlive the session).
  CUploadTransferThread(int32_t sessionIndex, CUploadJobContext& job, boost::shared_ptr<CPropertyDataBase> options,
                        boost::shared_ptr<CFileInfoList> fileList, CTransferItemQueue* workQueue);
  ~CUploadTransferThread() override;

  // One slice item: sent, then counted, retried or given up.
  void ExecuteSendAttachFile(const boost::shared_ptr<CTransferItem>& item);
  // attachFile for the item's slice. True when the server took the slice,
  // and when the transport failed because the job is ending; false with
  // the record filled otherwise. A session to another kind of server sends
  // its own request here; the bookkeeping around it stays this session's.
  virtual bool SendAttachFile(const boost::shared_ptr<CUploadTransferItem>& item, TransferErrorInfo& error);
  // The slice's bytes by PUT to the pre-signed URL attachFile handed out,
  // confirmed with attachFileSliceCompleted when the file asks for it. True
  // when the part was stored, when there was nothing to send and when the
  // transport failed because the job is ending.
  bool SendAttachFileByPut(const boost::shared_ptr<CUploadTransferItem>& item, TransferErrorInfo& error);
  // Tells the transfer server that the slice's part is in place. True on
  // code 0 and when the transport failed because the job is ending.
  bool SendAttachFileSliceCompleted(const boost::shared_ptr<CUploadTransferItem>& item, TransferErrorInfo& error);

 protected:
  // For a merged session (CMergeUploadTransferThread): every item is a
  // slice of the job's merged record. Does not start the thread; the
  // derived constructor does.
  CUploadTransferThread(int32_t sessionIndex, CUploadJobContext& job, boost::shared_ptr<CPropertyDataBase> options,
                        boost::shared_ptr<CFileInfoList> fileList, CTransferItemQueue* workQueue, bool merged);
  void Entry() override;
  // The session's name in its start and end log lines.
  virtual const wchar_t* SessionLogName() const { return L"CUploadTransferThread"; }

  const bool merged = false;
  CUploadJobContext& uploadJob;  // the same job as the base's

 private:
  // The attachFile fields of the file this session sent last that stay the
  // same between its slices; the session's thread only.
  AttachFileFixedFields fixedFields;

  // The record an item belongs to: the merged record in a merged session,
  // else the job list's record of the item's key.
  boost::shared_ptr<CUploadFileInfo> ItemFile(const std::string& key) const;
  // A merged slice the server took completes the source files' slices it
  // carries, and each source file whose last slice that was.
  void CompleteMergedSources(const boost::shared_ptr<CFileSlice>& slice);
  // The item's file record and slice; false, with the "Erase FileInfo" or
  // "Erase FileSlice" line under the operation's name, when either left
  // the job.
  bool FindItemSlice(const CUploadTransferItem& item, const char* operation, boost::shared_ptr<CUploadFileInfo>& file,
                     boost::shared_ptr<CFileSlice>& slice);
  // The shape shared by the session's requests about one slice: the
  // file's redirect port and path, the session's adapter, the public-key
  // answer of meta-data encryption V2; jobEnding is set when a transport
  // failure came because the job is ending.
  TransferRequestPlan MakeSlicePlan(const std::wstring& action, const std::wstring& url, const CUploadFileInfo& file,
                                    bool& jobEnding);
  // The slice's integrity value of the job's "integritySlice" kind (over
  // the slice's encrypted file for an encrypted file), stored on the slice.
  // False when a value was asked for and none could be made.
  bool MakeSliceIntegrity(const boost::shared_ptr<CUploadFileInfo>& file, const boost::shared_ptr<CFileSlice>& slice,
                          int64_t start, int64_t length, std::wstring& crc32, std::wstring& md5, std::wstring& sha1);

  // ---- the attachFile exchange, one step each ----
  struct AttachAttempt;
  // Finds the item's record and slice and reads where the slice stands;
  // false (logged) when either left the job.
  bool BeginAttachAttempt(AttachAttempt& attempt);
  // The slice's integrity value and the item's open, positioned data;
  // false with the record filled.
  bool CheckAttachData(AttachAttempt& attempt);
  // The form of one attempt (a redirect writes it again, after the last
  // attempt's counted bytes are rolled back).
  void WriteAttachFileFields(AttachAttempt& attempt, CVeloCURL& curl, const std::string& publicKey, bool credentials);
  void WriteMergedSliceFields(AttachAttempt& attempt, CVeloCURL& curl, const std::string& publicKey);
  void WritePlainSliceFields(AttachAttempt& attempt, CVeloCURL& curl, const std::string& publicKey);
  // The "_public" field of a public-key answer.
  static void WritePublicKeyField(CVeloCURL& curl, const std::string& publicKey);
  // What the attempt's fixed fields are made of now.
  AttachFileFixedInputs ReadFixedInputs(const AttachAttempt& attempt) const;
  // The fields a slice's requests start with: the action, the product,
  // the transfer and the file's names.
  void WriteSliceHeadFields(CVeloCURL& curl, const wchar_t* action, const CUploadFileInfo& file);
  // The job's and the file's extra fields and the public-key field.
  void WriteJobFields(CVeloCURL& curl, const CUploadFileInfo& file, const std::string& publicKey);
  // The attempt's data no longer counts as in flight.
  void EndAttachAttempt(AttachAttempt& attempt);
  // Takes the attempt's counted bytes back from the slice, file and job.
  void RollBackAttachAttempt(AttachAttempt& attempt);
  // The record of an attachFile that got no HTTP answer; false.
  bool FillAttachSendFailure(AttachAttempt& attempt, const TransferAnswer& answer);
  // The record of a refusal: the common fields, then the code's own.
  void FillAttachRefusalHead(AttachAttempt& attempt, const TransferAnswer& answer);
  void FillAttachRefusal(AttachAttempt& attempt, const TransferAnswer& answer);
  // What an accepted answer leaves on the slice: stored (its ETag kept),
  // announced for a PUT (its URL kept), or, for a merged slice handed a
  // URL, a failure for good (false).
  bool KeepAttachAnswer(AttachAttempt& attempt, const TransferAnswer& answer);
  void MarkSliceStored(AttachAttempt& attempt, std::wstring etag);

  // ---- the storage PUT and its slice-completed notice, one step each ----
  struct PartExchange;
  // Finds the item's record and slice and reads where the slice stands;
  // false (logged under operation) when either left the job.
  bool BeginPartExchange(PartExchange& exchange, const char* operation);
  // The session's client set up for the PUT to the storage URL.
  void PreparePutClient(const PartExchange& exchange, CVeloCURL& curl);
  // The item's data open and positioned; false with the record filled.
  bool CheckPutData(PartExchange& exchange);
  // A PUT that got no HTTP answer: true when the job is ending, else the
  // record filled; false.
  bool FillPutSendFailure(PartExchange& exchange, int result, bool readFailed);
  // The storage's answer: the part stored (its ETag kept, the notice sent
  // when the file asks for it), or the record filled; false.
  bool KeepPutAnswer(PartExchange& exchange, CVeloCURL& curl, const CResponseData& response);
  void WriteSliceCompletedFields(const PartExchange& exchange, CVeloCURL& curl, const std::string& publicKey,
                                 bool credentials);
  // True on code 0; else the record filled.
  bool JudgeSliceCompletedAnswer(PartExchange& exchange, CTransferRequest& request, const TransferRequestPlan& plan,
                                 const TransferAnswer& answer);
};
