/*
 * Runs one transfer's exchange with its relay server on a thread of its own. Entry works in passes
 * paced by WaitForPass: the first ones get the start message accepted, later ones read finished
 * slices from the transfer store, post them through SendMessage and delete what was accepted.
 * Other threads steer it through the finish, wake and stop flags, which the loop looks at between
 * its steps.
 */
#include "notify/SendRelayFileSliceThread.h"

#include <vector>

#include <boost/chrono/duration.hpp>
#include <boost/format.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>

#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "notify/RelayPost.h"
#include "notify/SendRelayFileSliceManager.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/job/JobThread.h"

namespace {

// Also the longest wait before a refused message is tried again.
constexpr int kPassMillis = 1000;

}  // namespace

CSendRelayFileSliceThread::CSendRelayFileSliceThread(boost::weak_ptr<CSendRelayFileSliceManager> manager,
                                                     std::string transferId, std::wstring url, bool started,
                                                     bool finish)
    : manager(std::move(manager)),
      transferId(std::move(transferId)),
      url(std::move(url)),
      started(started),
      finish(finish) {}

CSendRelayFileSliceThread::~CSendRelayFileSliceThread() {
  SetStop();
  Join();
}

bool CSendRelayFileSliceThread::Start() {
  boost::lock_guard<boost::mutex> lock(threadMutex);
  // The handle stays set after the thread ends, so one object runs at most one thread;
  // AddSendThread puts a new object in place of an ended one.
  if (!thread) thread = StartJobThread([this] { Entry(); });
  return static_cast<bool>(thread);
}

void CSendRelayFileSliceThread::Wake() {
  boost::lock_guard<boost::mutex> lock(wakeMutex);
  woken = true;
  wakeCondition.notify_all();
}

void CSendRelayFileSliceThread::SetFinish(bool value) {
  boost::unique_lock<boost::shared_mutex> lock(finishMutex);
  finish = value;
}

bool CSendRelayFileSliceThread::IsFinish() const {
  boost::shared_lock<boost::shared_mutex> lock(finishMutex);
  return finish;
}

void CSendRelayFileSliceThread::SetStop() {
  boost::lock_guard<boost::mutex> lock(wakeMutex);
  stopFlag = true;
  // The request's abort test reads this copy, so it needs no wakeMutex while a post is under way.
  stopRequested.store(true);
  wakeCondition.notify_all();
}

bool CSendRelayFileSliceThread::IsStop() {
  boost::lock_guard<boost::mutex> lock(wakeMutex);
  return stopFlag;
}

void CSendRelayFileSliceThread::Join() {
  // The handle is copied so that threadMutex is free during the join and IsRunning can still
  // answer.
  boost::shared_ptr<boost::thread> running;
  {
    boost::lock_guard<boost::mutex> lock(threadMutex);
    running = thread;
  }
  JoinJobThread(running);
}

bool CSendRelayFileSliceThread::IsRunning() {
  boost::lock_guard<boost::mutex> lock(threadMutex);
  return thread && !ended.load();
}

void CSendRelayFileSliceThread::WaitForPass() {
  boost::unique_lock<boost::mutex> lock(wakeMutex);
  // A wake set before the wait began satisfies the test at once. Several wakes before a pass count
  // as one, since woken is a flag.
  wakeCondition.wait_for(lock, boost::chrono::milliseconds(kPassMillis), [this] { return stopFlag || woken; });
  woken = false;
}

void CSendRelayFileSliceThread::Entry() {
  const boost::shared_ptr<CTransferInfoDBManager> store = CTransferInfoDBManager::GetInstance();
  store->OpenSendRelayFileSliceDB(transferId);
  bool finishSent = false;
  bool completed = false;
  for (;;) {
    if (IsStop()) break;
    WaitForPass();
    if (IsStop()) break;
    if (url.empty()) {
      SetFinish(true);
      break;
    }
    const boost::shared_ptr<CSendRelayFileSliceManager> owner = manager.lock();
    if (!started) {
      // The stored mark is read first, so a start accepted in an earlier run is not posted again.
      started = owner && owner->IsRelayFileSliceStarted(transferId);
      if (!started && SendMessage("startDownload", nullptr, false)) {
        if (owner) owner->SetRelayFileSliceStarted(transferId);
        started = true;
      }
      continue;
    }
    std::string fileList = "[]";
    const std::vector<std::string> ids = store->SelectSendRelayFileSlices(transferId, &fileList);
    // Read once, so the message and finishSent agree. If the flag turns true during the post,
    // finishSent stays false and a later pass sends the finish.
    const bool finishRead = IsFinish();
    if ((!ids.empty() || finishRead) && SendMessage("addDownloadFiles", &fileList, finishRead)) {
      // Deleting after acceptance means a refused post leaves its rows for the next pass. Only the
      // posted ids go; rows added meanwhile stay.
      store->DeleteSendRelayFileSlices(transferId, ids);
      if (finishRead) finishSent = true;
    }
    // Example: a pass posts two rows with finish false, then the flag is set. The next pass has no
    // ids but still posts "[]" with finish true; once accepted, the count is 0 and the transfer is
    // removed.
    if (IsFinish() && finishSent && store->GetSendRelayFileSliceCount(transferId) == 0) {
      if (owner) owner->DeleteRelayFileSlice(transferId);
      store->RemoveSendRelayFileSliceDB(transferId);
      completed = true;
      break;
    }
  }
  // The rows wait for the next start.
  if (!completed && !IsFinish()) store->CloseSendRelayFileSliceDB(transferId);
  // Set after the store work, so AddSendThread does not replace this sender while its thread still
  // uses the store.
  ended.store(true);
}

bool CSendRelayFileSliceThread::SendMessage(const std::string& action, const std::string* fileList, bool finishFlag) {
  RelayPost post(url, [this] { return stopRequested.load(); });
  post.AddField(L"_action", action);
  post.AddField(L"_transferId", transferId);
  // The start message passes null and carries neither the list nor the finish field.
  if (fileList != nullptr) {
    post.AddField(L"_fileList", *fileList);
    post.AddField(L"_finish", std::string(finishFlag ? "true" : "false"));
  }
  const bool accepted = post.Send();
  CVeloLog log;
  if (accepted) {
    log.Write(CVeloLog::kError, CVeloLog::kBlock,
              L"SendRelayFileSliceThread Send\t" + post.RequestText() + L"\r\n\r\n" + post.Body() + L"\r\n");
  } else if (post.LibraryError() != 0) {
    log.Write(CVeloLog::kError, CVeloLog::kLine,
              L"SendRelayFileSliceThread Send\t" + post.LibraryErrorText() + L"\t Failed\r\n");
  } else {
    log.Write(CVeloLog::kError, CVeloLog::kLine,
              (boost::wformat(L"SendRelayFileSliceThread Send\t%d\r\n") % post.StatusCode()).str() + post.Body() +
                  L" Failed\r\n");
  }
  return accepted;
}
