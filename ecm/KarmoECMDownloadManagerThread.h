#pragma once
// CKarmoECMDownloadManagerThread: the job manager of a download whose files
// are listed by the KARMO document server (ECM). It is the plain download
// manager in every respect (run, schedule, sessions, writer, end of the
// job) but its file-list thread, which is always the ECM one
// (CCreateKarmoECMDownloadFileInfoThread): the page puts one record per
// chosen server folder into the addition queue, and that thread lists them.
//
// Life and locks as in CDownloadManagerThread.
#include <boost/shared_ptr.hpp>

#include "transfer/download/DownloadManagerThread.h"

class CKarmoECMDownloadManagerThread : public CDownloadManagerThread {
 public:
  // The page-driven download manager's arguments, unchanged.
  CKarmoECMDownloadManagerThread(boost::shared_ptr<CPropertyDataBase> options,
                                 boost::shared_ptr<CFileInfoList> fileList,
                                 boost::shared_ptr<CAdditionFileInfoQueue> additionQueue,
                                 boost::shared_ptr<CStringTable> messageTable);
  // Joins the run and the file-list thread.
  ~CKarmoECMDownloadManagerThread() override;

  // Makes, keeps and starts the ECM file-list thread, whatever the options
  // would choose for a plain download; false when the job has a file-list
  // thread already (it stays) or the thread cannot start.
  bool CreateFileInfoThread() override;
};
