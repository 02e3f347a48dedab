/*
 * Re-posts pending relay file lists until they are delivered or their retry scenario runs out. A
 * list enters the table with a due time, Entry picks the earliest one under wakeMutex, and
 * StartAttempt gives it a thread of its own. It stays in the table while being sent, so the end of
 * SendRelayFileList decides whether it goes or gets a new due time. Changes made on other threads
 * end in Notify, because Entry bases its wait on the table as it last saw it. Locks nest in the
 * order addMutex, wakeMutex, then the table's mutex or clockMutex.
 */
#include "notify/RelayFileListManagerThread.h"

#include <algorithm>
#include <cstdint>

#include <boost/chrono/duration.hpp>
#include <boost/format.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>

#include "common/VeloLog.h"
#include "common/VeloSingleton.h"
#include "notify/RelayPost.h"
#include "service/ComponentLog.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/job/JobThread.h"

namespace {

namespace pt = boost::posix_time;

using Singleton = CVeloSingleton<CRelayFileListManagerThread>;

// A due time farther away than this is waited for in steps: the wait's
// millisecond count stays far from overflowing.
constexpr int64_t kLongestWaitMillis = 86400 * 1000;

pt::ptime LocalNow() { return pt::microsec_clock::local_time(); }

}  // namespace

// ---- table ----

CRelayFileListTable::CRelayFileListTable() : scenario(MakeDefaultRetryScenario()) {}

bool CRelayFileListTable::Insert(const boost::shared_ptr<CRelayFileList>& list, const pt::ptime& now) {
  if (!list) return false;
  boost::lock_guard<boost::mutex> lock(mutex);
  // Looked up before anything is written, so a refused list keeps its times and an entry already
  // under that transferId stays.
  const int32_t delay = GetRetryDelay(scenario, list->retry);
  if (delay < 0) return false;
  list->SetNextTransferTime(delay, now);
  lists[list->transferId] = list;
  return true;
}

void CRelayFileListTable::Reschedule(const boost::shared_ptr<CRelayFileList>& list) {
  boost::lock_guard<boost::mutex> lock(mutex);
  const auto found = lists.find(list->transferId);
  // A list added again meanwhile replaced this one and keeps its own time.
  if (found == lists.end() || found->second != list) return;
  const int32_t delay = GetRetryDelay(scenario, list->retry);
  if (delay < 0) {
    lists.erase(found);
    return;
  }
  list->SetNextTransferTime(delay, list->lastTransferTime);
}

void CRelayFileListTable::Erase(const std::string& transferId) {
  boost::lock_guard<boost::mutex> lock(mutex);
  lists.erase(transferId);
}

void CRelayFileListTable::Clear() {
  boost::lock_guard<boost::mutex> lock(mutex);
  lists.clear();
}

size_t CRelayFileListTable::GetCount() {
  boost::lock_guard<boost::mutex> lock(mutex);
  return lists.size();
}

boost::shared_ptr<CRelayFileList> CRelayFileListTable::GetNext() {
  boost::lock_guard<boost::mutex> lock(mutex);
  boost::shared_ptr<CRelayFileList> next;
  pt::ptime nextTime;
  for (const auto& [transferId, list] : lists) {
    if (list->IsSending()) continue;
    const pt::ptime time = list->GetNextTransferTime();
    // nextTime starts as not_a_date_time, which gives no usable comparison, so the first candidate
    // is taken through !next.
    if (!next || time <= nextTime) {
      next = list;
      nextTime = time;
    }
  }
  return next;
}

// ---- process-wide instance ----

boost::shared_ptr<CRelayFileListManagerThread> CRelayFileListManagerThread::GetInstance() {
  bool created = false;
  boost::shared_ptr<CRelayFileListManagerThread> instance = Singleton::Get(
      []() -> CRelayFileListManagerThread* {
        auto* made = new CRelayFileListManagerThread;
        if (made->thread) return made;
        delete made;
        return nullptr;
      },
      &created);
  if (instance && created) WriteComponentLog(L"CRelayFileListManagerThread::GetInstance created\r\n");
  return instance;
}

void CRelayFileListManagerThread::ReleaseInstance() {
  const boost::shared_ptr<CRelayFileListManagerThread> released = Singleton::Release();
  if (!released) return;
  // Dropping this pointer need not run the destructor, since a running attempt holds the manager
  // too; hence the explicit stop.
  released->Stop();
  WriteComponentLog(L"CRelayFileListManagerThread::ReleaseInstance\r\n");
}

CRelayFileListManagerThread::CRelayFileListManagerThread() : clock(&LocalNow) {
  CVeloLog::Init();
  // Started last, when the clock and the other members are ready. No shared pointer to the manager
  // exists yet; Entry reaches shared_from_this only for a due list, and the table stays empty
  // until a caller has the instance.
  thread = StartJobThread([this] { Entry(); });
}

CRelayFileListManagerThread::~CRelayFileListManagerThread() { Stop(); }

// ---- the manager thread ----

void CRelayFileListManagerThread::Entry() {
  for (;;) {
    WriteComponentLog(L"CRelayFileListManagerThread::Entry()\r\n");
    boost::shared_ptr<CRelayFileList> due;
    {
      boost::unique_lock<boost::mutex> lock(wakeMutex);
      if (stopFlag.load()) break;
      const boost::shared_ptr<CRelayFileList> next = table.GetNext();
      if (!next) {
        // No time limit: the table is empty or holds only lists being sent, whose attempts notify
        // when they end. A spurious wake-up just runs the loop again.
        wakeCondition.wait(lock);
      } else {
        const pt::time_duration remaining = next->GetNextTransferTime() - Now();
        if (remaining.is_negative() || remaining.total_microseconds() == 0) {
          due = next;
        } else {
          // Rounded up, so the wait does not end just before the due time.
          const int64_t millis =
              std::min<int64_t>((remaining.total_microseconds() + 999) / 1000, kLongestWaitMillis);
          // With 1,500 microseconds left, (1500 + 999) / 1000 gives 2 ms; with two days left the
          // wait is cut to 86,400,000 ms, after which the loop measures the rest again.
          wakeCondition.wait_for(lock, boost::chrono::milliseconds(millis));
        }
      }
      if (stopFlag.load()) break;
    }
    // The manager thread alone raises retry, and only of a list that is not
    // sending, so no attempt reads it meanwhile.
    if (due) {
      // Raised before the attempt, so a failure waits the delay of the new count: a list entered
      // with retry 0 waits the delay for 0, is sent as 1 and, if refused, waits the delay for 1.
      ++due->retry;
      if (!due->IsSending()) StartAttempt(due);
    }
  }
  table.Clear();
  WriteComponentLog(L"CRelayFileListManagerThread::Entry End\r\n");
}

void CRelayFileListManagerThread::StartAttempt(const boost::shared_ptr<CRelayFileList>& list) {
  list->SetSending(true);
  // Counted before the thread exists; otherwise a quick attempt could decrement first and the
  // count would dip below zero.
  ++runningAttempts;
  const boost::shared_ptr<CRelayFileListManagerThread> self = shared_from_this();
  boost::shared_ptr<boost::thread> attempt = StartJobThread([self, list] {
    self->SendRelayFileList(list);
    --self->runningAttempts;
  });
  if (!attempt) {
    // Due again after the delay of its count, as after a failed attempt.
    --runningAttempts;
    list->lastTransferTime = Now();
    table.Reschedule(list);
    list->SetSending(false);
    return;
  }
  boost::lock_guard<boost::mutex> lock(attemptMutex);
  // Ended attempts are joined here, which also drops their hold on the
  // manager and their list.
  attempts.erase(std::remove_if(attempts.begin(), attempts.end(),
                                [](const boost::shared_ptr<boost::thread>& ended) {
                                  // A zero wait only polls: an ended attempt is joined and its
                                  // handle goes, while one still sending stays for a later call or
                                  // for Stop.
                                  return ended->try_join_for(boost::chrono::milliseconds(0));
                                }),
                 attempts.end());
  attempts.push_back(std::move(attempt));
}

bool CRelayFileListManagerThread::SendRelayFileList(boost::shared_ptr<CRelayFileList> list) {
  RelayPost post(list->url, [this] { return stopFlag.load(); });
  post.AddField(L"_param", list->fileInfo);
  const bool delivered = post.Send();
  // Taken when the request is over, so the next delay runs from the end of the attempt. Reschedule
  // reads it, so it must be set first.
  list->lastTransferTime = Now();
  if (delivered) {
    RemoveRelayFileList(list->transferId);
  } else {
    CVeloLog log;
    if (post.LibraryError() != 0) {
      log.Write(CVeloLog::kError, CVeloLog::kLine,
                L"TransferCompleted\t" + post.LibraryErrorText() + L"\t Failed\r\n");
    } else {
      log.Write(CVeloLog::kError, CVeloLog::kLine,
                (boost::wformat(L"TransferCompleted\t%d\r\n") % post.StatusCode()).str() + post.Body() +
                    L" Failed\r\n");
    }
    CTransferInfoDBManager::GetInstance()->ReplaceRelayFileList(list);
    // Waits the delay of its new count; after a stop the table is gone and
    // the stored row is all that counts.
    if (!stopFlag.load()) {
      boost::lock_guard<boost::mutex> lock(addMutex);
      table.Reschedule(list);
    }
  }
  // Cleared only after Reschedule: from here on GetNext may return the list, and with its old due
  // time it would be sent again at once. The Notify after it is needed because Entry left this
  // list out when it chose its wait.
  list->SetSending(false);
  Notify();
  return delivered;
}

// ---- table changes ----

void CRelayFileListManagerThread::AddRelayFileList(const boost::shared_ptr<CRelayFileList>& list) {
  if (!list) return;
  boost::lock_guard<boost::mutex> lock(addMutex);
  table.Insert(list, Now());
  Notify();
}

void CRelayFileListManagerThread::RemoveRelayFileList(const std::string& transferId) {
  boost::lock_guard<boost::mutex> lock(addMutex);
  CTransferInfoDBManager::GetInstance()->DeleteRelayFileList(transferId);
  table.Erase(transferId);
  Notify();
}

void CRelayFileListManagerThread::LoadRelayFileList() {
  WriteComponentLog(L"CRelayFileListManagerThread::LoadRelayFileList\r\n");
  for (const boost::shared_ptr<CRelayFileList>& list : CTransferInfoDBManager::GetInstance()->SelectAllRelayFileLists()) {
    if (stopFlag.load()) break;
    if (!list || list->url.empty()) continue;
    AddRelayFileList(list);
  }
}

void CRelayFileListManagerThread::LoadRelayFileListDB() {
  WriteComponentLog(L"CRelayFileListManagerThread::LoadRelayFileListDB\r\n");
  boost::lock_guard<boost::mutex> lock(loaderMutex);
  // Stop sets the flag before it takes loaderMutex, so a loader is either refused here or found
  // and joined there.
  if (loader || stopFlag.load()) return;
  // The loader runs before the stop joins it, so the manager outlives it.
  loader = StartJobThread([this] { LoadRelayFileList(); });
}

void CRelayFileListManagerThread::Notify() {
  boost::lock_guard<boost::mutex> lock(wakeMutex);
  wakeCondition.notify_all();
}

void CRelayFileListManagerThread::SetClock(Clock replacement) {
  {
    // Released before Notify: Entry takes clockMutex through Now while it holds wakeMutex, so
    // nesting them the other way round could deadlock.
    boost::lock_guard<boost::mutex> lock(clockMutex);
    clock = std::move(replacement);
  }
  Notify();
}

// ---- stop ----

void CRelayFileListManagerThread::Stop() {
  {
    boost::lock_guard<boost::mutex> lock(wakeMutex);
    stopFlag.store(true);
    wakeCondition.notify_all();
  }
  // Joined first because the manager thread alone starts attempts; afterwards the attempts vector
  // cannot grow, and the swap below catches them all.
  JoinJobThread(thread);
  boost::shared_ptr<boost::thread> loaderThread;
  {
    boost::lock_guard<boost::mutex> lock(loaderMutex);
    loaderThread = loader;
  }
  JoinJobThread(loaderThread);
  std::vector<boost::shared_ptr<boost::thread>> running;
  {
    boost::lock_guard<boost::mutex> lock(attemptMutex);
    running.swap(attempts);
  }
  // Their requests end at the stop within a moment; dropping the handles
  // after the join lets the attempts' hold on the manager go.
  for (const auto& attempt : running) JoinJobThread(attempt);
}

pt::ptime CRelayFileListManagerThread::Now() {
  Clock current;
  {
    boost::lock_guard<boost::mutex> lock(clockMutex);
    current = clock;
  }
  return current();
}
