#pragma once
// The file record of a download job: the target folder, the partial file
// (the final name followed by ".vtx0", next to the final file) and how far
// it is written, the flags by which the download schedules remember which
// per-file requests were sent, the slices whose received data waits for the
// file writer, and the resume record the schedule sends to the server.
//
// Shared through boost::shared_ptr like every transfer record. Each property
// has its own reader-writer lock (getters shared and returning copies,
// setters exclusive). The write-waiting map is guarded by the slice-list
// lock of CTransferFileInfo and follows its lock order; this record's own
// property locks are taken one at a time, after the slice list when both
// are held.
//
// Target paths. The folder and file names come from the server (or from
// stored state), so a target is built only when it stays inside the job's
// download folder: a folder name may not be absolute, carry a drive letter
// or a ".." component, a plain name may not hold a separator, be "." or ".."
// or carry a drive letter, and the normalised result (links followed as far
// as they exist) must lie below the normalised download folder. A folder
// name in the peer's Windows form ("a\b") is read with "\" as separator.
#include <cstdint>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>

#include "common/VeloLogFile.h"
#include "transfer/model/RecordValue.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferFileInfo.h"

// Suffix of the partial file written during a download.
inline constexpr wchar_t VELOTRA_FILE_SUFFIX[] = L".vtx0";
// Message of the error record for a target name that is refused.
inline constexpr wchar_t ERROR_MSG_UNSAFE_DOWNLOAD_NAME[] =
    L"The download file name was refused: it would leave the download folder.";
// Step named in that error record.
inline constexpr wchar_t ERROR_STEP_DOWNLOAD_PATH[] = L"DownloadPath";

class CDownloadFileInfo : public CTransferFileInfo {
 public:
  using WaitingSliceMap = std::map<int64_t, boost::shared_ptr<CFileSlice>>;

  CDownloadFileInfo() = default;
  // Closes a write file that is still open.
  ~CDownloadFileInfo() override;

  // The CTransferFileInfo keys, then "createdSliceSize" and "origFileSize"
  // (decimal), "firstSchedule" and "isTempSize" ("0"/"1") and
  // "velotraFileName" (UTF-8). An "origFileSize" that does not convert
  // falls back to fileSize; the other keys throw boost::bad_lexical_cast.
  void SetValue(const char* key, const char* value) override;

  // Inserts the slice under its start offset (an existing entry stays and
  // the slice is dropped); a new slice that is not completed also waits for
  // the writer. Then joins completed, sealed neighbours.
  void AddFileSlice(boost::shared_ptr<CFileSlice> slice) override;
  // Download form: with a provisional size, true once the first slice is
  // assigned or completed. Otherwise the assigned or completed slices must
  // run without a gap from offset 0 to the last byte of the file (true for
  // an empty file or a folder).
  bool IsFileSliceListComplete() override;
  // The CTransferFileInfo form, then clears downloadStartSent and sets the
  // write offset to 0.
  void ResetTransferState() override;
  // The first write-waiting slice, in offset order, whose buffer queue holds
  // data; completed slices leave the map on the way. Empty when none.
  virtual boost::shared_ptr<CFileSlice> GetNextWriteSlice();
  // ResetTransfer, then clears firstSchedule, downloadStartSent,
  // downloadFileInfoSent and sliceCreationDone and drops the write-waiting
  // slices with their queued data. The names, the download folder, the
  // duplicate check, createdSliceSize, the write offset and the write file
  // stay. Virtual so that a decrypting record also resets its cursor when
  // reset through this class.
  virtual void ResetDownload();

  void SetOrigFileSize(uint64_t value);
  uint64_t GetOrigFileSize() const;
  void SetFirstSchedule(bool value);
  bool IsFirstSchedule() const;
  void SetDuplicateChecked(bool value);
  bool IsDuplicateChecked() const;
  void SetDownloadStartSent(bool value);
  bool IsDownloadStartSent() const;
  void SetDownloadFileInfoSent(bool value);
  bool IsDownloadFileInfoSent() const;
  void SetDownloadPath(std::wstring value);
  std::wstring GetDownloadPath() const;
  void SetVelotraFileName(std::wstring value);
  std::wstring GetVelotraFileName() const;
  // velotraFileName = newFileName followed by the suffix.
  void MakeVelotraFileName(const std::wstring& suffix);
  void SetExecute(bool value);
  bool IsExecute() const;
  void SetSliceCreationDone(bool value);
  bool IsSliceCreationDone() const;
  void SetCreatedSliceSize(uint64_t value);
  uint64_t GetCreatedSliceSize() const;
  void SetWriteOffset(int64_t value);
  int64_t GetWriteOffset() const;
  bool IsTempSize() const { return isTempSize; }

  // downloadPath [/ folderName] / velotraFileName. Empty when the name is
  // empty (error untouched), or when the target is refused (see above); a
  // refusal fills *error when given.
  std::wstring GetVelotraFilePath(TransferErrorInfo* error = nullptr) const;
  // The same with newFileName: the final target of the download.
  std::wstring GetDownloadFullPath(TransferErrorInfo* error = nullptr) const;
  // The two paths as the transfer state store keeps them: the same texts
  // and the same name rules, without following the links of the download
  // folder. The store keeps them as text and never opens them; every open
  // and move of the file goes down from the download folder without
  // following a link (below), which is what keeps it inside. They are
  // written for every slice, and resolving the folder's links each time
  // cost more than the write.
  std::wstring GetRecordedVelotraFilePath() const;
  std::wstring GetRecordedDownloadFullPath() const;

  // Closes an open write file, then opens the path for reading and writing,
  // created when missing; true when it is open. The write offset is then 0,
  // where the new descriptor stands. A path below downloadPath is
  // opened from the download folder down in one step with its check: no link
  // is followed on the way or at the end and nothing outside the folder is
  // reached, so a sub-folder swapped for a link after GetVelotraFilePath
  // checked it makes the open fail instead of writing elsewhere. Only a
  // regular file opens (never a FIFO or device).
  bool OpenWriteFile(const std::wstring& path);
  // Opens the partial file (GetVelotraFilePath) read-only into `file` the
  // same way: reached from the download folder without following a link.
  // False when the name is refused or the file cannot be opened.
  bool OpenPartialFileForReading(CVeloLogFile& file) const;
  // Renames the partial file (GetVelotraFilePath) to the final target
  // (GetDownloadFullPath) the same way: both names are checked and reached
  // from the download folder without following a link. False, with *error
  // filled for a refused name, when either path is refused or the rename
  // fails (errno tells why). The moved file loses the owner tags.
  bool MoveVelotraFileToTarget(TransferErrorInfo* error = nullptr);
  // Creates the final target and the partial file when they are absent,
  // empty, the way OpenWriteFile opens (nothing followed, nothing outside
  // the download folder, never truncated), and closes them at once. Both
  // carry this file's owner tag of the transfer, the final-name file also
  // the partial file's name (below); a final-name file that cannot carry
  // them is not made, and the final name then appears only when the
  // partial file is moved there. False when a name is refused or either
  // cannot be made.
  bool CreateTargetFiles(const std::string& transferId);

  // --- Whose files these are. ---
  // A run of a transfer may lose every record of the run before it (the
  // store's folder removed, its key gone): the files that run made for
  // this file still tell they are its own. The empty file at the final
  // name is then taken over under that name, not numbered around, and the
  // partial file it names is written again, so no empty file is left to
  // pass for the download and no partial file is left behind.
  // The owner tag: a digest of the transfer id and what names the file in
  // the request (its folder name, its file name, its URL), the same in
  // every run of the transfer.
  std::string OwnerTag(const std::string& transferId) const;
  // True when `path` (below the download folder) is an empty regular file
  // of this process's user that carries `owner`; *partialName (when given)
  // receives the name of the partial file it records, beside it.
  bool IsOwnPlaceholder(const std::wstring& path, const std::string& owner, std::wstring* partialName) const;
  // True when `path` (below the download folder) is a regular file of this
  // process's user that carries `owner`.
  bool IsOwnPartialFile(const std::wstring& path, const std::string& owner) const;
  // Takes the owner tags off the final file once the partial file became
  // it: the download's file is the user's plain file.
  void ClearOwnerTags() const;
  bool IsWriteFileOpen() const;
  // True when no file is open or the close succeeds. The descriptor is
  // given up either way, as Linux releases it even when close() fails.
  bool CloseWriteFile();
  // Closes the write file when it is open, in one step: true only for the
  // call that found it open, so a count of open files is lowered once.
  bool ReleaseWriteFile();
  // The open partial file. It stays owned by the record: use it only
  // between OpenWriteFile and CloseWriteFile, from the one thread that
  // writes the file, and never close it directly.
  CVeloLogFile& GetWriteFile();
  // Runs work(CVeloLogFile&) with the write file's lock held, so a seek,
  // write or length change of the writer never meets a close from another
  // thread (a file given up while its blocks are written).
  template <class Work>
  auto WithWriteFile(Work work) {
    boost::unique_lock<record_value::RecordMutex> lock(writeFileLock);
    return work(writeFile);
  }
  // The same with the lock held shared, for a positioned write of the one
  // thread that writes the file: it moves nothing another holder reads, so
  // the schedule's look at the open file does not wait for the disk, while
  // a close still waits for the write to end.
  template <class Work>
  auto WithWriteFileShared(Work work) {
    boost::shared_lock<record_value::RecordMutex> lock(writeFileLock);
    return work(writeFile);
  }

  // Empties the buffer queue of every write-waiting slice; the map stays.
  void ClearWriteSlices();
  // Every slice is under request or completed (true for no slice).
  bool IsAllSlicesRequested() const;

  // The resume record sent as "_resumeInfo": a compact JSON object with the
  // transfer id, the file's path, name, size and folder flag, and one entry
  // per slice. Empty when the record has no slice.
  std::wstring GetResumeInfoJson(const std::wstring& transferId) const;

  // Written before the record is shared, read only afterwards.
  bool isTempSize = false;       // the announced size is provisional
  std::string resumeTransferId;  // earlier download whose partial file is taken over
  std::string resumeUniqueId;    // uniqueId of that earlier record
  std::string resumeRowId;       // rowId of that earlier record (its slices' key)

 protected:
  // Builds downloadPath [/ folderName] / name under the rules above; with
  // followLinks false the target's links are not looked at.
  std::wstring BuildTargetPath(const std::wstring& name, TransferErrorInfo* error, bool followLinks = true) const;

  // Slices whose received data still waits for the writer; fileSliceListLock.
  WaitingSliceMap writeSlices;

 private:
  mutable record_value::RecordMutex origFileSizeLock;
  mutable record_value::RecordMutex firstScheduleLock;
  mutable record_value::RecordMutex duplicateCheckedLock;
  mutable record_value::RecordMutex downloadStartSentLock;
  mutable record_value::RecordMutex downloadFileInfoSentLock;
  mutable record_value::RecordMutex downloadPathLock;
  mutable record_value::RecordMutex velotraFileNameLock;
  mutable record_value::RecordMutex executeLock;
  mutable record_value::RecordMutex writeFileLock;
  mutable record_value::RecordMutex sliceCreationDoneLock;
  mutable record_value::RecordMutex createdSliceSizeLock;
  mutable record_value::RecordMutex writeOffsetLock;

  uint64_t origFileSize = 0;          // origFileSizeLock
  bool firstSchedule = false;         // firstScheduleLock
  bool duplicateChecked = false;      // duplicateCheckedLock
  bool downloadStartSent = false;     // downloadStartSentLock
  bool downloadFileInfoSent = false;  // downloadFileInfoSentLock
  std::wstring downloadPath;          // downloadPathLock
  std::wstring velotraFileName;       // velotraFileNameLock
  bool execute = false;               // executeLock
  CVeloLogFile writeFile;             // writeFileLock
  bool sliceCreationDone = false;     // sliceCreationDoneLock
  uint64_t createdSliceSize = 0;      // createdSliceSizeLock
  int64_t writeOffset = 0;            // writeOffsetLock
};
