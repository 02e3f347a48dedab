/*
 * Sets up the plain upload file-list thread with the rules for a document server; the walk itself
 * is inherited, and only the rules and the destructor's join are added here.
 */
#include "ecm/CreateKarmoECMUploadFileInfoThread.h"

#include <utility>

CCreateKarmoECMUploadFileInfoThread::CCreateKarmoECMUploadFileInfoThread(CJobContext* job,
                                                                         boost::shared_ptr<CPropertyDataBase> options)
    : CCreateUploadFileInfoThread(job, std::move(options), EcmListingRules()) {}

CCreateKarmoECMUploadFileInfoThread::~CCreateKarmoECMUploadFileInfoThread() {
  // The body runs this object's rules: it ends before the object does.
  StopAndJoin();
}

// Static because the constructor calls it while building the argument for the base class, before
// the object exists.
CCreateUploadFileInfoThread::ListingRules CCreateKarmoECMUploadFileInfoThread::EcmListingRules() {
  ListingRules rules;
  rules.linePrefix = L"CreateKarmoECMUploadFileInfoThread - ";
  rules.chooseCompression = false;
  rules.skipEmptyFiles = true;
  rules.endListOnLimitInWalk = false;
  return rules;
}
