/*
 * Fills in the upload's steps for the run skeleton of the base: Run hands its texts to RunJob, and
 * the overrides below make the file-list thread, the schedule and the sessions. The schedule and
 * the sessions are given the same transferItemQueue, through which work passes between them. The
 * methods that look at stopFlag hold stopLock shared until they are done, so a stop that takes the
 * lock exclusively cannot fall between the check and the creation. sessionCount follows the size
 * of transferThreads and is refreshed whenever sessions are added.
 */
#include "transfer/upload/UploadManagerThread.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "transfer/job/TransferCompletedRequest.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/FileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/upload/CreateUploadFileInfoThread.h"
#include "transfer/upload/UploadScheduleThread.h"
#include "transfer/upload/UploadTransferThread.h"

namespace {

using SharedStopLock = boost::shared_lock<boost::shared_mutex>;
using Lock = boost::lock_guard<boost::mutex>;

// Server refusals of getVerifyKey carry this plus the server's code.
constexpr int32_t kVerifyKeyCodeBase = 80000;

}  // namespace

CUploadManagerThread::CUploadManagerThread(boost::shared_ptr<CPropertyDataBase> options,
                                           boost::shared_ptr<CFileInfoList> fileList,
                                           boost::shared_ptr<CAdditionFileInfoQueue> additionQueue,
                                           boost::shared_ptr<CStringTable> messageTable)
    : CTransferManagerBaseThread(std::move(options), std::move(fileList), std::move(additionQueue), 1,
                                 std::move(messageTable)) {}

CUploadManagerThread::~CUploadManagerThread() {
  // The run calls this object's slots: it ends before the object does.
  Join();
}

void CUploadManagerThread::Run(bool continued, bool notifyEnd) {
  JobRunTexts texts;
  texts.kind = L"Upload";
  texts.jobKind = 1;
  texts.createTransferThreadFailed = L"CreateTransferThread  Failed\r\n";
  RunJob(continued, notifyEnd, texts);
}

void CUploadManagerThread::DecideJobSettings() {
  ApplyJobSettings(JobSettings::Decide(*options, JobSettings::Direction::kUpload));
}

bool CUploadManagerThread::AfterTransferStart(TransferErrorInfo& error) {
  // A sliced job needs no verify key and passes at once. With an empty key no request goes out, so
  // GetVerifyKey adds nothing to the record and it only gets the mark below.
  if (!options->nonSliceTransfer) return true;
  if (!options->verifyKey.empty() && GetVerifyKey(error)) return true;
  GetJobLog().Basic([] { return L"Upload Error - GetVerifyKey Failed\r\n"; });
  error.MarkFlag4();
  return false;
}

bool CUploadManagerThread::CheckFileListEndState() {
  if (!fileInfoList->isLimitExceeded) return false;
  // The limit is the job's error as it stands; no other error came first.
  boost::unique_lock<boost::shared_mutex> lock(errorLock);
  errorRecord.SetType(L"License");
  // The count limit is looked at first: a list that broke both limits is reported with 100013, and
  // its size is not mentioned.
  if (fileInfoList->isFileCountExceeded) {
    errorRecord.SetCode(100013);
    errorRecord.SetMessage(L"Max file count error.");
  } else {
    errorRecord.SetCode(100014);
    errorRecord.SetMessage(L"Max total file size error.");
  }
  return true;
}

void CUploadManagerThread::OnWorkersRunning() {
  // The callback is optional; an unset one is skipped, since calling an empty function object
  // would throw.
  if (transfersRunningCallback) transfersRunningCallback();
}

bool CUploadManagerThread::CreateFileInfoThread() {
  boost::shared_ptr<CCreateUploadFileInfoThread> thread;
  {
    Lock lock(threadListLock);
    if (fileInfoThread) return false;
    thread = boost::make_shared<CCreateUploadFileInfoThread>(this, options);
    // The member is set before the thread runs and stays set even if Run fails, so a second call
    // returns false instead of making another thread.
    fileInfoThread = thread;
  }
  // Run is called with threadListLock released, so the new thread can take that lock without
  // waiting for its creator.
  return thread->Run();
}

bool CUploadManagerThread::CreateScheduleThread() {
  SharedStopLock stop(stopLock);
  Lock lock(threadListLock);
  // False means either that the job was stopped or that a schedule already exists; an existing one
  // is kept.
  if (stopFlag || scheduleThread) return false;
  scheduleThread = boost::make_shared<CUploadScheduleThread>(this, options, fileInfoList, &transferItemQueue);
  return true;
}

boost::shared_ptr<CTransferBaseThread> CUploadManagerThread::MakeSession(int32_t index) {
  // The manager goes in by reference and the queue by address, so both must outlive the session;
  // options and the list are shared pointers.
  return boost::make_shared<CUploadTransferThread>(index, *this, options, fileInfoList, &transferItemQueue);
}

bool CUploadManagerThread::CreateTransferThread(int count) {
  SharedStopLock stop(stopLock);
  Lock lock(sessionLock);
  if (stopFlag) return false;
  for (int index = 0; index < count; ++index) {
    try {
      transferThreads.push_back(MakeSession(index));
    } catch (const boost::thread_resource_error&) {
      // That session is left out; the others go on.
    }
  }
  // Counted from the sessions really made, not from the number asked for: if one of 4 fails, the
  // count is 3 and the job still starts. Only a job left with no session fails.
  sessionCount = static_cast<int32_t>(transferThreads.size());
  return sessionCount >= 1;
}

bool CUploadManagerThread::AddTransferThread(int count) {
  SharedStopLock stop(stopLock);
  Lock threads(threadListLock);
  Lock sessions(sessionLock);
  if (stopFlag) return false;
  // From here on count is what SessionsAllowed grants, not what the caller asked for.
  count = SessionsAllowed(count);
  if (count <= 0) return false;
  for (int i = 0; i < count; ++i) {
    try {
      // The new index is the current count, which is refreshed after each session: with 3
      // sessions, adding 2 uses the indexes 3 and 4.
      transferThreads.push_back(MakeSession(sessionCount.load()));
    } catch (const boost::thread_resource_error&) {
      // Sessions added before the failing one stay, so the rate limit is brought in line with the
      // count reached even though the answer is false.
      UpdateSessionLimitRate(sessionCount);
      return false;
    }
    sessionCount = static_cast<int32_t>(transferThreads.size());
    if (scheduleThread && SessionsAddScheduleWorkers()) scheduleThread->AddWorkerThread();
  }
  UpdateSessionLimitRate(sessionCount);
  return true;
}

void CUploadManagerThread::SendTransferCompleted(const std::wstring& status, const TransferErrorInfo& error) {
  // The run neither reports nor keeps this request's failure.
  TransferErrorInfo record = error;
  SendTransferCompletedRequest(*this, TransferCompletedForm::kUpload, status, record);
}

bool CUploadManagerThread::GetVerifyKey(TransferErrorInfo& error) {
  const std::wstring server = options->GetTransferServer();
  if (server.empty()) return false;

  TransferRequestPlan plan;
  plan.action = L"getVerifyKey";
  plan.url = server;
  plan.errorCategory = L"VerifyKey";
  plan.fields = {{L"_verifyKey", Utf8ToWide(options->verifyKey)}};
  plan.publicKeyAnswer = true;
  plan.sendPostData = true;
  plan.encryptWithMetaKeyOnly = true;
  plan.logExchange = false;

  GetJobLog().Basic([&] { return L"getVerifyKey\t" + server + L"\r\n"; });
  CTransferRequest request(*this);
  TransferAnswer answer;
  if (!request.Send(plan, answer, error)) return false;
  // An answer without a readable code is recorded with the bare base, 80000. Further down, a
  // refusal with code 3 that is not a custom code becomes 80003.
  if (!answer.parsed || !answer.codeRead) {
    request.FillScriptError(plan, answer, error, L"VerifyKey", kVerifyKeyCodeBase);
    return false;
  }
  if (answer.code == 0) return true;
  if (CTransferRequest::IsCustomCode(answer.code))
    request.FillCustomError(plan, answer, error);
  else
    request.FillScriptError(plan, answer, error, L"VerifyKey",
                            CTransferRequest::AddCodeBase(kVerifyKeyCodeBase, answer.code));
  return false;
}
