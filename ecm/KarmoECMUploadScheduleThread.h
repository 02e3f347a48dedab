#pragma once
// CKarmoECMUploadScheduleThread: the schedule of an upload to the KARMO
// document server (ECM). It is the plain upload schedule (file choice, the
// local checks, slicing, the item queue) with the ECM's own announcement
// and close, chosen through the plain schedule's hooks:
//   - no getFileInfo: a file's place on the server is worked out locally
//     (PrepareServerFileInfo): its server path below the job's root path,
//     sub-folder and folder name, the job's document title (the first
//     prepared file's name unless the settings give one) and the file
//     notice. Nothing is sent and nothing can fail; the resume text stays
//     empty, so a file goes on from its own state alone (a relay keeps the
//     bytes it holds, a file that must start again loses them);
//   - no attachFileCompleted: a file whose document the server took is
//     closed locally (CompleteAttachFile), which cannot fail either;
//   - one slice per file: the slice size is the file's size, whatever the
//     job's slice options say, so every file is one document upload (a
//     0-byte file is the one slice 0..0 that carries no byte).
//
// Life, workers and locks as in CUploadScheduleThread.
#include <boost/shared_ptr.hpp>

#include "transfer/upload/UploadScheduleThread.h"

class CKarmoECMUploadScheduleThread : public CUploadScheduleThread {
 public:
  CKarmoECMUploadScheduleThread(CUploadJobContext* job, boost::shared_ptr<CPropertyDataBase> options,
                                boost::shared_ptr<CFileInfoList> fileList, CTransferItemQueue* transferItemQueue);
  // Joins the workers first: they call this class's overrides.
  ~CKarmoECMUploadScheduleThread() override;

  // The whole file is the slice.
  void GetSliceSize(const boost::shared_ptr<CTransferFileInfo>& fileInfo) override;

  // The file's server path and name, the job's document title and the file
  // notice. Always true.
  bool PrepareServerFileInfo(const boost::shared_ptr<CUploadFileInfo>& fileInfo);
  // Closes a file whose document the server took (or that was skipped):
  // timed, completed, moved to the completed files, reported and posted as
  // finished. Always true.
  bool CompleteAttachFile(const boost::shared_ptr<CUploadFileInfo>& fileInfo);

 protected:
  bool AnnounceFile(const boost::shared_ptr<CVeloCURL>& client, const boost::shared_ptr<CUploadFileInfo>& file,
                    std::string& resumeInfo) override;
  bool SendAttachFileCompleted(const boost::shared_ptr<CVeloCURL>& client,
                               const boost::shared_ptr<CUploadFileInfo>& fileInfo, TransferErrorInfo& error,
                               bool& retry) override;
};
