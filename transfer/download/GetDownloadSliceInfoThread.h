#pragma once
// CGetDownloadSliceInfoThread: the file-list thread of a relay download. It
// polls the transfer server's "receive_filesliceinfo" action, which hands
// out the job's files and the slices that have already reached the relay,
// adds each new file to the job (CDownloadManagerThread::AddDownloadFileInfo)
// and queues each new slice for the slice-list schedule.
//
// A poll asks with "_retry" "true" until the first 2xx answer; ids given
// with AddFileId go out once, in the next poll, as "_fileIds". The relay
// answers "finish" when it has nothing more; the thread then ends unless
// ids wait. More than 300 polls in a row without a usable answer fail the
// job.
//
// Answers come from a server: a file whose values do not convert, or whose
// name or sub-folder would leave the download folder, is refused with a
// job-log line (a refused target is listed flagged to be passed over, and no
// slice of it is queued); a slice with no bytes is refused the same way.
//
// Locks: idLock guards the requested-id set; it is held while a poll reads
// and empties the set and while a "finish" decides whether to stop, so an id
// added meanwhile is either sent or keeps the thread running.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "transfer/job/CreateFileInfoBaseThread.h"
#include "transfer/job/JobLog.h"

class CDownloadJobContext;
class CVeloCURL;
struct RelayFileEntry;

class CGetDownloadSliceInfoThread : public CCreateFileInfoBaseThread {
 public:
  // Polls without a usable answer after which the job fails.
  static constexpr uint32_t kMaxFailedRounds = 300;
  // Schedule requests queued above which the thread waits.
  static constexpr int kMaxQueuedScheduleRequests = 1000;

  // job: the download job (not owned; its manager joins the thread).
  CGetDownloadSliceInfoThread(CDownloadJobContext* job, boost::shared_ptr<CPropertyDataBase> options);
  ~CGetDownloadSliceInfoThread() override;

  // The next poll asks for the slices of this file again.
  void AddFileId(const std::string& fileId) override;

 protected:
  void Entry() override;

 private:
  // The poll's request: headers and fields, the ids asked for once (then
  // idsSent) or "_retry".
  void PreparePoll(CVeloCURL& client, bool retry, bool& idsSent);
  // One poll; false when the body is to end at once (stopped while waiting
  // for the schedule).
  bool Poll(CVeloCURL& client, bool& retry, bool& idsSent);
  // One file of an answer; false when the body is to end at once.
  bool HandleFile(const RelayFileEntry& entry, bool idsSent);
  // The job error after too many failed polls.
  void FailJob();
  // A basic line of the job log; makeText runs only when that level is on.
  template <typename MakeText>
  void Log(MakeText&& makeText) const {
    JobLog().Basic(std::forward<MakeText>(makeText));
  }
  const CJobLog& JobLog() const;

  CDownloadJobContext* const downloadJob;  // the same job as the base's
  uint32_t failedRounds = 0;  // the body's own
  boost::mutex idLock;
  std::set<std::string> requestedIds;  // idLock
};
