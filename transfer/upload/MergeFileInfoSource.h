#pragma once
// What a merged upload's threads ask of their job manager: the one merged
// record whose slices carry the pieces of the job's small files. The
// merged-upload manager derives from it; the sessions and the schedule find
// it through their CTransferManagerBaseThread pointer.
#include <boost/shared_ptr.hpp>

class CMergeUploadFileInfo;

class CMergeFileInfoSource {
 public:
  virtual ~CMergeFileInfoSource() = default;
  // A copy of the held pointer; empty when the job's creator gave none.
  virtual boost::shared_ptr<CMergeUploadFileInfo> GetMergeFileInfo() const = 0;
};
