/*
 * Readers of the title share the lock; the setter tests and stores under one exclusive hold, so
 * racing setters cannot both store.
 */
#include "common/KarmoECMUploadInfo.h"

#include <boost/thread/locks.hpp>

std::wstring CKarmoECMUploadInfo::GetDocTitle() const {
  boost::shared_lock<boost::shared_mutex> lock(mutex);
  return docTitle;
}

void CKarmoECMUploadInfo::SetDocTitle(const std::wstring& title) {
  boost::unique_lock<boost::shared_mutex> lock(mutex);
  if (docTitle.empty()) docTitle = title;
}
