#pragma once
// CTransferInfoDBManager: the transfer state store, the one object of the
// service that keeps transfer state on disk so that transfers survive a
// restart and can be resumed, retried or cleaned up. Its SQLite files lie
// below "<root>/transferInfo" (names in store/TransferStoreNames.h): four
// shared files opened by Initialize and kept for the store's life, and
// per-transfer files in "<root>/transferInfo/<transferId>", opened on demand
// and kept in one map per kind.
//
// Conventions of every operation:
//   - Statements are prepared with bound values; table and column names are
//     the store's constants. Texts are stored as they are.
//   - Writes return true when SQLite reported success; reads return what they
//     found, or false / an empty pointer / an empty list.
//   - An operation whose file is not open returns its failure value at once,
//     without a statement and without a log entry (so everything fails
//     quietly before Initialize).
//   - A transferId that is not one plain folder name (IsPlainFolderName) is
//     refused with the failure value and an error-log line; nothing is made.
//   - A failing statement writes SQLite's message to the error log; table
//     statements of the opens are not logged. A stored value that does not
//     convert is logged and its row reads as absent. No exception leaves an
//     operation.
//   - Files and folders belong to the service account alone (0600, 0700).
//
// Ownership: the process-wide pointer holds the store from GetInstance until
// ReleaseInstance; callers may keep copies for a call or a job, and the store
// closes every connection and joins its cleanup thread when the last goes.
// A GetInstance after ReleaseInstance makes a new store (pause and continue),
// which may open the same files while the old one is still finishing writes:
// SQLite's file locks and the busy timeout keep the two apart.
//
// Concurrency: any thread may call. Each operation takes the one lock of its
// file or kind for its whole run and never a second one of the store; the
// locks are not recursive, so an operation that needs another's work under
// the same lock calls a variant that takes none. The reader-writer locks are
// taken exclusively by opening, closing and writing, shared by the reads that
// say so.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "store/PerTransferFiles.h"
#include "store/RelayFileList.h"
#include "store/SqliteFile.h"

class CDownloadFileInfo;
class CDownloadFileSlice;
class CFileSlice;
class CTransferFileInfo;
class CFileInfo;
class CFileInfoList;
class CTransferBaseInfo;
class CUploadFileInfo;
class CTransferInfo;
class CTransferDownloadInfo;

class CTransferInfoDBManager {
 public:
  // Seconds between two cleanup rounds, and the age after which a record goes.
  static constexpr long kCleanupPeriodSeconds = 86400;
  static constexpr long kCleanupMaxAgeSeconds = 2592000;

  // The process-wide store, made on first use (no file is opened then).
  static boost::shared_ptr<CTransferInfoDBManager> GetInstance();
  // Empties the process-wide pointer; the store goes with its last copy.
  static void ReleaseInstance();

  CTransferInfoDBManager();
  ~CTransferInfoDBManager();
  CTransferInfoDBManager(const CTransferInfoDBManager&) = delete;
  CTransferInfoDBManager& operator=(const CTransferInfoDBManager&) = delete;

  // Opens the four shared files, each step running even when an earlier one
  // failed: the transfer records with their column migrations, the download
  // resume records, the domain list with its migrations, the relay file
  // lists. True when all four are open, and only then is the whole
  // "transferInfo" folder given the service's rights again.
  bool Initialize();
  // Starts the cleanup thread once per store; later calls do nothing. The
  // thread runs a cleanup pass at once, then one per period, until the store
  // goes.
  void StartCleanupThread();
  // One cleanup pass over "<root>/transferInfo": in every transfer folder
  // the regular files born more than maxAgeSeconds before the pass began
  // (birth time, else change time; exactly maxAgeSeconds stays) and the
  // empty folders are removed, then every empty folder directly in the
  // store folder goes with the download resume entries of its transferId.
  // Files directly in the store folder are never touched, nor a transfer
  // that has a connection open in any kind (an open file could be deleted
  // here). A removal that fails is forgotten until the next pass; nothing is
  // logged. False when the store's end stopped the pass.
  bool RunCleanupPass(int64_t maxAgeSeconds);
  // The cleanup's clock, seconds since 1970-01-01 UTC; the system clock
  // when empty. Set before StartCleanupThread.
  std::function<int64_t()> cleanupClock;

  // --- Shared files (each under its own lock). ---
  // Opens "transferInfo" and makes its three tables; false when the file
  // cannot be opened or a table cannot be made.
  bool OpenTransferInfoDB();
  // Adds the columns of later versions to the two record tables; failures
  // (the column exists) are ignored. Nothing when the file is not open.
  void MigrateTransferBaseInfoTable();
  bool OpenDownloadResumeFileInfoDB();
  bool OpenDomainDB();
  void MigrateDomainTable();
  bool OpenRelayDB();

  // --- Transfer records (transferInfo lock). ---
  // Writes the info's row of "transferBaseInfo_table" (all columns rewritten)
  // and, for an upload or download request (class code 1 or 2), its row of
  // "transferInfo_table". False for any other class code (the base row stays
  // written), and without writing when the install secret that protects the
  // secret columns is unavailable.
  bool ReplaceTransferBaseInfo(const boost::shared_ptr<CTransferBaseInfo>& info);
  bool SetSentFileInfoList(std::string transferId, bool value);
  bool SetStopRetry(std::string transferId, bool value);
  bool SetFinishAddDownloadFiles(std::string transferId, bool value);
  bool ReplaceDuplicationInfo(std::string transferId, bool isAllCheck, int duplicationType);
  // Both record rows; true also when there were none.
  bool DeleteTransferInfo(std::string transferId);
  bool DeleteDuplicationInfo(std::string transferId);
  // The stored record recreated as its class (0 CTransferBaseInfo, 1
  // CTransferInfo, 2 CTransferDownloadInfo; an upload or download request is
  // then parsed again from its stored request); empty when there is none, for
  // any other class code, and when a value does not convert.
  boost::shared_ptr<CTransferBaseInfo> SelectTransferInfo(std::string transferId);
  // True when the transfer has a record.
  bool SelectTransferBaseInfo(std::string transferId);
  // The request row alone, as a base record whatever its class (a page's
  // request, which SelectTransferInfo does not make, too); its class code
  // is kept. Empty without a row, or for one that does not convert.
  boost::shared_ptr<CTransferBaseInfo> SelectTransferBaseRecord(std::string transferId);
  // The transferIds of all records, in row order, empty ones left out.
  std::vector<std::string> SelectTransferIdList();
  // The account a page transfer belongs to, in its stored form
  // (FileAccount::ToText), in "transferOwner_table". It may outlive the
  // transfer's records (its logs may stay, and so does whose they are):
  // whoever releases a transferID deletes it (page/upload/PageJobOwner.h).
  // Nothing when none is recorded (or the file is not open).
  std::optional<std::string> SelectTransferOwner(std::string transferId);
  // Records the owner unless one is recorded already (the first stays).
  bool InsertTransferOwner(std::string transferId, std::string owner);
  // Forgets the owner; true also when none was recorded.
  bool DeleteTransferOwner(std::string transferId);
  // The transferIds with an owner record, in row order.
  std::vector<std::string> SelectTransferOwnerIdList();
  // The transfer has a folder of per-transfer files in the store.
  bool HasTransferFolder(std::string transferId) const;
  // The store holds something of the transfer: its folder of per-transfer
  // files, its record, a resume-list row or a relay file list naming it.
  // Takes each of those locks in turn, never two at once.
  bool HoldsTransferState(std::string transferId);

  // Called with a transferId whenever something the store held of it went
  // (per-transfer files removed, its record or relay list deleted, a
  // resume-list row naming it deleted or given to another transfer, its
  // folder removed by the cleanup), on the thread that removed it and with
  // no lock of the store held; the listener must not wait for another
  // thread's store call. One listener for the process, kept across stores;
  // an empty one ends the notices.
  static void SetTransferStateRemovedListener(std::function<void(const std::string&)> listener);
  // Tells the listener that something of the transfer went; no store lock
  // may be held. The store's own removals call it; so does whoever keeps
  // more of a transfer beside the store (the log upload queue).
  static void NotifyStateRemoved(const std::string& transferId);
  // The duplicate decision; the outputs keep what the caller put in them when
  // there is none (or a value does not convert).
  void SelectDuplicationInfo(std::string transferId, bool& isAllCheck, int& duplicationType);
  bool IsSentFileInfoList(std::string transferId);
  bool IsFinishAddDownloadFiles(std::string transferId);

  // --- Per-transfer files (each kind under its own lock). ---
  // Open: true when the transfer's file is open with its table; opening an
  // open file makes its table again (columns of later versions added) and
  // keeps the connection. Close: the connection goes, the file and its rows
  // stay. Remove: the connection goes, then the file with its side files and
  // the transfer's folder when nothing else is in it.
  bool OpenTransferUploadFileInfoDB(std::string transferId);
  void CloseTransferUploadFileInfoDB(std::string transferId);
  void RemoveTransferUploadFileInfoDB(std::string transferId);
  bool OpenTransferDownloadFileInfoDB(std::string transferId);
  void CloseTransferDownloadFileInfoDB(std::string transferId);
  void RemoveTransferDownloadFileInfoDB(std::string transferId);
  bool OpenTransferUploadFileSliceDB(std::string transferId);
  void CloseTransferUploadFileSliceDB(std::string transferId);
  void RemoveTransferUploadFileSliceDB(std::string transferId);
  bool OpenTransferDownloadFileSliceDB(std::string transferId);
  void CloseTransferDownloadFileSliceDB(std::string transferId);
  void RemoveTransferDownloadFileSliceDB(std::string transferId);
  bool OpenSendRelayFileSliceDB(std::string transferId);
  void CloseSendRelayFileSliceDB(std::string transferId);
  void RemoveSendRelayFileSliceDB(std::string transferId);
  // freshStart deletes the file an earlier run of the transfer left, but
  // only while the transfer has no connection open here (a later open keeps
  // the list it started). The list has no close: it stays open until its
  // remove or the store's end.
  bool OpenVirtualFileInfoDB(std::string transferId, bool freshStart);
  void RemoveVirtualFileInfoDB(std::string transferId);
  // Remove is always true.
  bool OpenLastFolderDB(std::string transferId);
  void CloseLastFolderDB(std::string transferId);
  bool RemoveLastFolderDB(std::string transferId);

  // --- Upload file records (upload file-info lock, in the transfer's open
  // "transferUploadFileInfo"). A file's row is keyed by its rowId, coded
  // path and size; insertId tags the rows one job object saves. Nothing
  // happens (failure value) while the transfer's file is not open. ---
  // Saves every stored property of the file (an existing row keeps its
  // transferId and its first-completed flag, and moves to this insertId).
  bool UpsertTransferFileInfo(std::string transferId, std::string insertId, boost::shared_ptr<CUploadFileInfo> file);
  // Restores the file's saved progress from its row. True when the query
  // ran, also when there is no row (the file is then unchanged).
  bool SelectTransferFileInfo(std::string transferId, boost::shared_ptr<CUploadFileInfo> file);
  // New records of the rows of insertId, in row order: a CEncryptFileInfo
  // for an encrypted file. limit <= 0 reads all (and ignores the offset).
  std::vector<boost::shared_ptr<CUploadFileInfo>> SelectTransferFileInfoPage(std::string transferId,
                                                                             std::string insertId, int offset,
                                                                             int limit);
  int GetTransferFileInfoCount(std::string transferId, std::string insertId);
  bool SetFirstTransferCompleted(std::string transferId, boost::shared_ptr<CUploadFileInfo> file, bool value);

  // --- Download file records (download file-info lock, in the transfer's
  // open "transferDownloadFileInfo"). A file's row is keyed by the coded
  // form of its rowId, fileName, downloadPath and origFileSize under the
  // transferId; insertId tags the rows of one list. Nothing happens
  // (failure value) while the transfer's file is not open. ---
  // Saves every stored property; an existing row keeps its first-completed
  // flag and moves to this insertId.
  bool UpsertTransferDownloadFileInfo(std::string transferId, std::string insertId,
                                      boost::shared_ptr<CDownloadFileInfo> file);
  // Restores the file's saved progress from its row; false when there is
  // none (the file is then unchanged).
  bool SelectTransferDownloadFileInfo(std::string transferId, boost::shared_ptr<CDownloadFileInfo> file);
  // Takes over the partial-file state (destination and temporary names,
  // folder name, slice sizes, origFileSize) that the earlier transfer's row
  // rowId left for this file, reading that transfer's file by itself,
  // read-only and only when it exists. False when there is no such row.
  bool SelectResumeDownloadFileInfo(std::string earlierTransferId, std::string rowId,
                                    boost::shared_ptr<CDownloadFileInfo> file);
  // New records of the rows of insertId in row order (a CDecryptFileInfo for
  // an encrypted file): the one at index, or count from offset (count <= 0:
  // all from offset).
  boost::shared_ptr<CDownloadFileInfo> SelectTransferDownloadFileInfoAt(std::string transferId, std::string insertId,
                                                                        int index);
  std::vector<boost::shared_ptr<CDownloadFileInfo>> SelectTransferDownloadFileInfoPage(std::string transferId,
                                                                                       std::string insertId,
                                                                                       int offset, int count);
  int GetTransferDownloadFileInfoCount(std::string transferId, std::string insertId);
  bool SetDownloadFirstTransferCompleted(std::string transferId, boost::shared_ptr<CDownloadFileInfo> file,
                                         bool completed);

  // --- Download resume records (resume lock, in the shared file
  // "downloadResumeFileInfo"). One row per file identity: the page's domain,
  // the file's fileName, downloadPath and origFileSize. Its value lists the
  // partial files of that identity, each with the transfer and row that
  // wrote it. Nothing happens (failure value, no log) while the file is not
  // open. ---
  // Records the file's partial file (GetVelotraFilePath) for transferId,
  // replacing an earlier entry of the same path; a new row is dated today.
  // False when the file has no partial-file path or the write fails.
  bool InsertDownloadResumeFileInfo(std::string transferId, std::string domain,
                                    boost::shared_ptr<CDownloadFileInfo> file);
  // The row's value text; empty when there is none.
  std::string SelectDownloadResumeFileInfo(std::string domain, boost::shared_ptr<CDownloadFileInfo> file);
  // Looks for a partial file of the identity that this file may continue:
  // its own, or one whose uniqueId no file of fileList has. Entries whose
  // partial file is gone are dropped on the way (a row left empty goes);
  // the usable entry stays. An entry whose path is not in the file's
  // download folder, or whose transferId is not one plain folder name, is
  // passed over with a log line; the rowId is any text. True with the entry's transferId
  // and rowId when one was found.
  bool DeleteDownloadResumeFileInfoEntry(std::string domain, boost::shared_ptr<CFileInfoList> fileList,
                                         boost::shared_ptr<CDownloadFileInfo> file, std::string& transferId,
                                         std::string& rowId);
  // Drops the entries of the partial file at path whose uniqueId differs
  // from uniqueId (an empty uniqueId drops them all). True when rows naming
  // the path were found.
  bool DeleteDownloadResumeFileInfoByUniqueId(std::wstring path, std::string uniqueId);
  // Drops every entry transferId wrote. True when rows naming it were found.
  bool DeleteDownloadResumeFileInfoByTransferId(std::string transferId);

  // --- Slices (upload-slice and download-slice locks, in the transfer's
  // open "transferUploadFileSlice" / "transferDownloadFileSlice"). A row is
  // keyed by the file's uniqueId, "_" and the slice's start offset, and is
  // replaced only by the same transfer. The cipher blocks of an encrypted
  // file are kept coded with the file's uniqueId as key text. Nothing
  // happens (failure value) while the transfer's file is not open. The
  // writes take the file record's slice-list lock, then the kind's lock, so
  // they must not be called with the record's slice-list lock held. ---
  // Writes one slice; true without writing for a combined slice. A
  // complete slice is sealed once written.
  bool UpsertTransferFileSlice(std::string transferId, boost::shared_ptr<CFileInfo> file,
                               boost::shared_ptr<CFileSlice> slice);
  // Writes every slice of the file (all are tried; false when one failed);
  // a file without slices has its rows deleted instead (true).
  bool SaveTransferFileSlices(std::string transferId, boost::shared_ptr<CTransferFileInfo> file);
  // The stored slice at that start offset, a CEncryptFileSlice for an
  // encrypted file, sealed when complete; empty when there is none or its
  // values do not convert (logged).
  boost::shared_ptr<CFileSlice> SelectTransferFileSlice(std::string transferId, boost::shared_ptr<CFileInfo> file,
                                                        uint64_t startOffset);
  // The rows of the file; true also when there were none.
  bool DeleteTransferFileSlices(std::string transferId, boost::shared_ptr<CFileInfo> file);

  // The same for downloads; only slices of a plain file are sealed, those of
  // an encrypted file (CDecryptFileSlice) are left to the decrypting writer.
  bool UpsertTransferDownloadFileSlice(std::string transferId, boost::shared_ptr<CDownloadFileInfo> file,
                                       boost::shared_ptr<CDownloadFileSlice> slice);
  bool SaveTransferDownloadFileSlices(std::string transferId, boost::shared_ptr<CDownloadFileInfo> file);
  // The rows of several slices (of one or more files of the transfer) as
  // UpsertTransferDownloadFileSlice writes them, in one transaction: one
  // commit for the lot. Each slice's values are read under its file's
  // slice-list lock, which is let go before the write, so the write holds
  // up no thread that hands out or joins slices; a complete slice of a plain
  // file is sealed once its row is committed. Combined slices are passed
  // over. False when a row could not be made or written (the others are
  // written all the same).
  struct DownloadSliceRow {
    boost::shared_ptr<CDownloadFileInfo> file;
    boost::shared_ptr<CDownloadFileSlice> slice;
  };
  bool UpsertTransferDownloadFileSliceBatch(std::string transferId, const std::vector<DownloadSliceRow>& rows);
  boost::shared_ptr<CDownloadFileSlice> SelectTransferDownloadFileSlice(std::string transferId,
                                                                        boost::shared_ptr<CDownloadFileInfo> file,
                                                                        uint64_t startOffset);
  // The slice that the earlier transfer stored for its file of that rowId at
  // that start offset, read from that transfer's file by itself, read-only
  // and only when it exists; the blocks are deciphered with the earlier
  // file's uniqueId (the row's). Empty when there is none.
  boost::shared_ptr<CDownloadFileSlice> SelectTransferDownloadFileSliceByOffset(
      std::string earlierTransferId, std::string rowId, boost::shared_ptr<CDownloadFileInfo> file,
      uint64_t startOffset);
  bool DeleteTransferDownloadFileSlices(std::string transferId, boost::shared_ptr<CDownloadFileInfo> file);
  bool DeleteTransferDownloadFileSlicesByUniqueId(std::string transferId, std::string uniqueId);

  // --- Keying the store again (TransferInfoDBManagerCarryOver.cpp). ---
  // Reads every download transfer of the store (its request, its file rows
  // and the cipher blocks of its slices) with the install secret in use
  // now, calls switchSecret, and writes them all again with the secret in
  // use then: the older layout's tray keyed its store with the service's
  // secret, the tray keys it with its own. The per-transfer files are opened
  // and closed here: call it before any job runs. Upload transfers and the
  // download-resume offers stay as they are (the tray runs no uploads; an
  // offer that no longer reads is passed over). False when a record could
  // not be read or written; what was written stays.
  bool RekeyDownloadTransfers(const std::function<void()>& switchSecret);
  // A download file row as read, with the run that wrote it.
  struct StoredDownloadFile {
    std::string insertId;
    boost::shared_ptr<CDownloadFileInfo> file;
  };
  // Every file row of the transfer; false in *ok when the rows cannot be
  // read or a row does not convert.
  std::vector<StoredDownloadFile> SelectAllTransferDownloadFiles(const std::string& transferId, bool* ok);
  // The cipher blocks of a download slice row, deciphered.
  struct StoredSliceBlocks {
    std::string sliceId;
    std::string uniqueId;
    std::array<uint8_t, 16> current{};
    std::array<uint8_t, 16> next{};
  };
  // The rows of the transfer's encrypted slices (those with blocks); false
  // in *ok when a row cannot be read or deciphered.
  std::vector<StoredSliceBlocks> SelectDownloadSliceBlocks(const std::string& transferId, bool* ok);
  // Writes the blocks coded anew into their rows.
  bool UpdateDownloadSliceBlocks(const std::string& transferId, const std::vector<StoredSliceBlocks>& blocks);

  // --- Relay file lists (relay mutex). ---
  // url and fileInfo are kept coded with the transferId as key text, the two
  // times as Boost's simple time text (empty while unset), retry as a number.
  // Writes every column of the list's row; false without a transferId, when
  // the file is not open, when the texts cannot be coded (no install secret)
  // or the statement fails.
  bool ReplaceRelayFileList(const boost::shared_ptr<CRelayFileList>& list);
  // True when the statement ran, also when no row had the transferId.
  bool DeleteRelayFileList(std::string transferId);
  // Every stored list with a transferId, in row order; a time that does not
  // read stays unset (the row still loads), a retry that does not read is 0.
  std::vector<boost::shared_ptr<CRelayFileList>> SelectAllRelayFileLists();
  // The transfer's list; empty when there is none.
  boost::shared_ptr<CRelayFileList> SelectRelayFileList(std::string transferId);

  // --- Send-relay slices (send-relay lock, in the transfer's open
  // "sendRelayFileSlice"): what a relay upload has sent and the receiving
  // side may fetch, until the notifier has posted it. A slice row is keyed
  // by the file's uniqueId, "_" and the slice's start offset; an entry row
  // (a virtual file or folder of the upload list) by its fileId, "_" and its
  // size. Nothing happens (failure value, no log) while the transfer's file
  // is not open. ---
  // Writes the slice's row: the file's names, size (the encrypted size of an
  // encrypted file), flags and folder, the slice's range and integrity text
  // with integrityKind in lower case. A row of the same id is rewritten.
  bool UpsertSendRelayFileSlice(std::string transferId, boost::shared_ptr<CTransferFileInfo> file,
                                boost::shared_ptr<CFileSlice> slice, std::wstring integrityKind);
  // Writes an entry row without a slice.
  bool UpsertSendRelayFile(std::string transferId, std::string fileId, std::wstring fileName, uint64_t fileSize,
                           bool isFolder, bool isVirtualFile);
  // The ids of all rows, and in fileList the compact JSON array of the files
  // they announce: one object per fileId in the order of its first row, with
  // a "slice" array of its rows unless it is a virtual entry. fileList is
  // left as it was when no id is returned. A row whose numbers do not read
  // is logged and left out of both; one without a fileId is only in the ids.
  std::vector<std::string> SelectSendRelayFileSlices(std::string transferId, std::string* fileList);
  int GetSendRelayFileSliceCount(std::string transferId);
  // Deletes the rows of ids in one transaction. Any failed statement rolls
  // the whole delete back (logged) and gives false; the connection is never
  // left inside a transaction. Ids without a row are passed over.
  bool DeleteSendRelayFileSlices(std::string transferId, std::vector<std::string> ids);

  // --- Virtual files (virtual-file lock, in the transfer's open
  // "virtualFileInfo"): entries a job reports as complete files though it
  // does not move them. An entry is keyed by rowId, "-", file path and "-",
  // size (UTF-8); texts are stored as given. Nothing happens (failure
  // value, no log) while the transfer's file is not open. ---
  // Writes the entry; an existing one of the same key keeps its transferId
  // and takes every other value.
  bool UpsertVirtualFileInfo(std::string transferId, std::string uniqueId, std::string rowId, std::string controlId,
                             std::wstring filePath, std::wstring fileName, uint64_t fileSize, bool isFolder,
                             std::wstring mrtInfo);
  // 0 also for an empty transferId, without touching a file.
  int GetVirtualFileInfoCount(std::string transferId);
  // New plain records of the entries in the order they were first written:
  // limit of them from offset (limit <= 0: all from offset). A row whose
  // values do not convert is logged and left out.
  std::vector<boost::shared_ptr<CTransferFileInfo>> SelectVirtualFileInfoPage(std::string transferId, int offset,
                                                                              int limit);

  // --- Domain resume list (domain mutex, in the shared file "domain"): the
  // last persistent transfer a page of a site started for a user, so that
  // a later page can resume it. A row stands for the domain text and the
  // user, and with a resumeId also for that id and the direction. Its
  // values are coded with the domain text's host ("http://" or "https://"
  // up to the first "/"; empty for any other text) as key text; the
  // transferId is plain. The user name enters the key and its column with
  // every single quote doubled. Nothing happens (false, no log) while the
  // file is not open. ---
  // Writes the row of the key; false for an empty domain text, a refused
  // transferId or a value that cannot be coded.
  bool UpsertDomainInfo(std::string domain, std::string transferId, std::wstring fileList, std::string resumeId,
                        std::wstring userName, bool isUpload);
  // Without a resumeId: the row of the domain text and user stored for this
  // direction; with one: a row of that resumeId, host, direction and user.
  // True with the last matching row's values; the outputs are untouched
  // otherwise. A row whose transferId breaks the transferId rule is passed
  // over with a log line.
  bool SelectDomainInfo(std::string domain, std::string& transferId, std::wstring& fileList, std::string resumeId,
                        std::wstring userName, bool isUpload);
  // The rows a select with the same arguments would find; true when the
  // statement ran, also when none matched.
  bool DeleteDomainInfo(std::string domain, std::string resumeId, std::wstring userName, bool isUpload);
  // As DeleteDomainInfo, for the rows that name this transferId only.
  bool DeleteDomainInfoOfTransfer(std::string domain, std::string resumeId, std::wstring userName, bool isUpload,
                                  std::string transferId);

  // --- Last folder (last-folder lock, in the transfer's open "lastFolder"):
  // the files of an upload with the folder that holds each and the
  // monitoring URL, handed to the tray's folder monitor when the upload
  // ends. One row per file path; the four texts are coded with the
  // transferId as key text. ---
  // False while the transfer's file is not open, or when a text cannot be
  // coded.
  bool UpsertLastFolderInfo(std::string transferId, std::wstring filePath, std::wstring fileName, int64_t fileSize,
                            std::wstring monitoringPath, std::wstring monitoringUrl);

  // The folder that holds "transferInfo" (UTF-8), set by the service start-up
  // before Initialize and not changed afterwards. Empty: nothing is opened.
  std::string rootFolder;

 private:
  // "<root>/transferInfo", empty while no root is set.
  std::string StoreFolder() const;
  // Opens a shared file by the store's recipe; false when it cannot be.
  bool OpenSharedFile(CSqliteFile& file, const char* fileName);
  // The transferId rule; logs the refusal of operation.
  static bool CheckTransferId(const char* operation, const std::string& transferId) {
    return CPerTransferFiles::CheckTransferId(operation, transferId);
  }

  // A file's upload row key; empty when its path cannot be coded.
  static std::string UploadFileRowKey(const std::string& transferId, const CFileInfo& file);

  // A file's download row key under transferId with rowId; empty when its
  // texts cannot be coded.
  static std::string DownloadFileRowKey(const std::string& transferId, const std::string& rowId,
                                        const CDownloadFileInfo& file);
  // Slice writes with the file's slice-list lock held by the caller.
  bool UpsertUploadSliceLocked(const std::string& transferId, const CFileInfo& file,
                               const boost::shared_ptr<CFileSlice>& slice);
  bool UpsertDownloadSliceLocked(const std::string& transferId, const CDownloadFileInfo& file,
                                 const boost::shared_ptr<CFileSlice>& slice);
  static boost::shared_ptr<CDownloadFileSlice> DownloadSliceFromRow(const SqlRows& rows, const CDownloadFileInfo& file,
                                                                    const std::string& keyText, const char* operation,
                                                                    const std::string& transferId);
  // The domain rows of DeleteDomainInfo; with a transferId only those that
  // name it. Takes the domain lock; the transferIds of the deleted rows go
  // to the listener afterwards.
  bool DeleteDomainRows(const std::string& domain, const std::string& resumeId, const std::wstring& userName,
                        bool isUpload, const std::string* transferId);
  // The identity key of a file's resume row (plain text).
  static std::string DownloadResumeKey(const std::string& domain, const CDownloadFileInfo& file);
  // The value of the resume row of key; empty when none. Under resumeLock.
  std::string SelectResumeValue(const std::string& key);
  std::vector<boost::shared_ptr<CDownloadFileInfo>> SelectTransferDownloadFileInfoRows(const char* operation,
                                                                                      const std::string& transferId,
                                                                                      const std::string& insertId,
                                                                                      int offset, int count);

  // Under the transferInfo lock.
  bool UpsertTransferInfoRow(const std::map<std::string, std::string>& values);
  bool SelectTransferInfoRow(CTransferInfo& info, SqlRows& rows);
  bool SetFlag(const char* operation, const char* table, const char* column, const std::string& transferId,
               bool value);
  bool IsFlagSet(const char* operation, const char* table, const char* column, const std::string& transferId);
  void CleanupThreadProc(int64_t maxAgeSeconds, int64_t periodSeconds);
  // The stop flag, read under the cleanup mutex.
  bool IsCleanupStopped();
  // True when any kind has a connection of the transfer open.
  bool HasOpenTransferFiles(const std::string& transferId) const;

  boost::mutex transferInfoMutex;
  boost::shared_mutex resumeLock;
  boost::mutex domainMutex;
  boost::mutex relayMutex;

  CSqliteFile transferInfoDB;
  CSqliteFile resumeDB;
  CSqliteFile domainDB;
  CSqliteFile relayDB;  // guarded by relayMutex

  // Per-transfer files, one set per kind, each with its own lock.
  CPerTransferFiles uploadFileInfoDBs;
  CPerTransferFiles uploadFileSliceDBs;
  CPerTransferFiles sendRelayFileSliceDBs;
  CPerTransferFiles downloadFileInfoDBs;
  CPerTransferFiles downloadFileSliceDBs;
  CPerTransferFiles virtualFileInfoDBs;
  CPerTransferFiles lastFolderDBs;

  boost::mutex cleanupMutex;
  boost::condition_variable cleanupChanged;
  bool stopCleanup = false;  // guarded by cleanupMutex
  boost::thread cleanupThread;
};
