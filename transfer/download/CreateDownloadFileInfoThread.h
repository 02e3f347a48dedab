#pragma once
// CCreateDownloadFileInfoThread: the file-list thread of a download job. It
// takes the records that pages add to the running job (the manager's
// addition queue) and makes one download file record of each, or, for a
// virtual record, one per entry of the listing its URL serves in pages
// ("&_offset=N"). Every file goes to the manager's AddFileToSchedule.
//
// Names from a listing come from a server: each target goes through the
// download record's own target check, and an entry whose name is refused,
// or whose values do not convert, is logged by name; a refused target is
// handed on flagged to be passed over with its "FileAccess" record, so the
// job reports it and nothing is created for it.
//
// A listing is read no faster than the job transfers: before each page the
// thread holds while the schedule has more than kMaxPendingFiles files
// pending. A job lists at most kMaxListedEntries entries in all: a listing
// that goes past them (one that never ends, say) fails the job with the
// file-count error ("License", 100013), so memory stays bounded however
// long a server lists.
//
// The body ends when the addition queue is empty or missing (the job's file
// list is then complete) or when stopped; the stop flag is also read
// between the pages of a listing.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "transfer/job/CreateFileInfoBaseThread.h"

class CAdditionDownloadFileInfo;

class CCreateDownloadFileInfoThread : public CCreateFileInfoBaseThread {
 public:
  // job: the download job (not owned; its manager joins the thread).
  CCreateDownloadFileInfoThread(CJobContext* job, boost::shared_ptr<CPropertyDataBase> options);
  ~CCreateDownloadFileInfoThread() override;

  // Largest listing page read, in bytes: a page is held and parsed whole,
  // so a larger one is refused (a server lists more entries in more pages).
  static constexpr uint64_t kMaxListingPageBytes = 4 * 1024 * 1024;

  // One page of a virtual listing: the answer body as UTF-8, or an empty
  // text when the request failed, the status was not 2xx, the page was
  // larger than kMaxListingPageBytes or the job stopped while it was read.
  std::string RecieveDownloadFileInfo(const std::wstring& url, int64_t offset);

 protected:
  void Entry() override;

 private:
  void HandleRecord(const boost::shared_ptr<CAdditionDownloadFileInfo>& record);
  void ListVirtualRecord(const CAdditionDownloadFileInfo& record);
  // Makes the file record and hands it on.
  void AddFile(const CAdditionDownloadFileInfo& record, const std::wstring& url, const std::wstring& printFileName,
               uint64_t fileSize);
};
