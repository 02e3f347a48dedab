#pragma once
// CCreateKarmoECMDownloadFileInfoThread: the file-list thread of an ECM
// download job. The page names folders of the customer's document server,
// one CAdditionKarmoECMDownloadFileInfo each in the job's addition queue;
// for each the thread lists the folder's documents page by page, then its
// sub-folders depth first (each one's documents, then its sub-folders), and
// hands every document, and every folder with neither documents nor
// sub-folders, to the job as a download file record. The download itself
// is the plain pipeline's.
//
// Requests: a multipart POST per folder list ("user", "folder") and per
// file-list page ("user", "folder", "pgsz", "pgno"), through the ECM request
// of ecm/EcmRequest.h; a stop of this thread ends a running one at once.
//
// Names come from a server: an entry is handed over only when its "name" is
// one plain name (no separator, not "." or "..", no drive form, no control
// character), its ID is one plain name not yet in the job, and its target
// lies inside the download folder; otherwise it is left out with a line in
// the job log. A folder whose name or path is refused is not walked.
//
// Back-pressure: before each request item, each folder and each document
// the thread waits while more than kMaxPendingFiles files are handed to the
// schedule and not finished; a stop ends the wait at once. Every folder and
// document listed counts against the job's kMaxListedEntries: a server that
// lists without end fails the job with the file-count error.
//
// The body ends when the addition queue is empty (the job's list is then
// complete; an item queued after that is not read) or when stopped (the
// list stays open). A failed item is logged and does not fail the job: the
// entries it handed over stay.
#include <boost/shared_ptr.hpp>
#include <string>

#include "transfer/job/CreateFileInfoBaseThread.h"

class CAdditionKarmoECMDownloadFileInfo;

class CCreateKarmoECMDownloadFileInfoThread : public CCreateFileInfoBaseThread {
 public:
  // Documents asked for per file-list page.
  static constexpr int kPageSize = 100;
  // The folder list's answer for a folder without sub-folders ("no folder
  // can be listed"), compared exactly, its line break included.
  static const std::wstring kNoFoldersMessage;

  CCreateKarmoECMDownloadFileInfoThread(CJobContext* job,
                                        boost::shared_ptr<CPropertyDataBase> options);
  ~CCreateKarmoECMDownloadFileInfoThread() override;

  // Walks the folder folderId: with listOwnFiles (the chosen folder) its
  // own documents first and, when the server says it has no sub-folders,
  // its own folder entry; then every sub-folder below it. True when the
  // whole walk succeeded.
  bool ListFolders(const std::wstring& folderListUrl, const std::wstring& user, const std::string& folderId,
                   const boost::shared_ptr<CAdditionKarmoECMDownloadFileInfo>& item, bool listOwnFiles);
  // Lists the documents of folderId from pageNumber on into localFolder (a
  // folder name below the download folder); a full page asks for the next.
  // found becomes true once a document of the first page is taken. True
  // when every page was listed.
  bool ListFiles(const std::wstring& fileListUrl, const std::wstring& user, const std::string& folderId,
                 const std::wstring& localFolder, int pageNumber, int pageSize,
                 const boost::shared_ptr<CAdditionKarmoECMDownloadFileInfo>& item, bool& found);

  // The original's URL of a document URL: the first "/files/" becomes
  // "/orgfiles/", and a URL that ends with the user loses that ending and
  // then one "/".
  static std::wstring OriginUrl(std::wstring url, const std::wstring& user);
  // A folder path as the server writes it with blanks before its slashes
  // and at its end: one final blank goes, and every " /" becomes "/".
  static std::wstring CleanUpFolderPath(std::wstring path);
  // The local folder name of a server folder path: the first occurrence of
  // the base path left out, leading and trailing slashes dropped, below the
  // sub-folder, cleaned up.
  static std::wstring LocalFolderName(const std::wstring& subFolder, std::wstring serverPath,
                                      const std::wstring& basePath);

 protected:
  void Entry() override;

 private:
  struct Listing;
  // Posts one listing request; false when no JSON object came back.
  bool PostListing(const std::wstring& name, const std::wstring& url, const std::wstring& user,
                   const std::string& folderId, int pageNumber, int pageSize, Listing& listing);
  // Waits while too many files are pending; false (the in-work flag
  // cleared) once stopped.
  bool WaitWhileBacklogged();
  // Makes the record of one document (folder false) or empty folder and
  // hands it on, unless a check refuses it.
  void AddEntry(const CAdditionKarmoECMDownloadFileInfo& item, bool folder, const std::string& id,
                const std::wstring& url, const std::wstring& name, const std::wstring& folderName, uint64_t size);
  void LogRefused(const CAdditionKarmoECMDownloadFileInfo& item, const std::wstring& name,
                  const std::wstring& why) const;
};
