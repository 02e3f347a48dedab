#pragma once
// CUploadJobContext: what the upload pipeline's workers need of their job
// beyond what every job offers (CJobContext): the count of attachFileCompleted
// requests waiting for their answer, and the merged record of a merged
// upload.
//
// CUploadManagerThread implements it (the merged-upload manager adds its
// merged record); the sessions, the schedules and the helpers they share
// hold a CUploadJobContext and reach nothing else of the manager. The
// common members come from the same CJobContext the manager implements (a
// virtual base), so a worker holds one reference for both.
//
// Threads and locks: every member may be called from any worker thread.
// The count is one atomic; the merged record is fixed before the workers
// start.
#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "transfer/job/JobContext.h"

class CMergeUploadFileInfo;

class CUploadJobContext : public virtual CJobContext {
 public:
  // The schedule raises the count around each attachFileCompleted it sends;
  // the sessions read it to tell the page that the server, not the
  // network, is working.
  virtual void IncreaseAttachCompletedCount() = 0;
  virtual void DecreaseAttachCompletedCount() = 0;
  virtual int32_t GetAttachCompletedCount() const = 0;
  // The one record whose slices carry the pieces of a merged upload's small
  // files; empty for a job that merges nothing, or whose creator gave none.
  virtual boost::shared_ptr<CMergeUploadFileInfo> GetMergeFileInfo() const = 0;
};
