#pragma once
// CVeloTransferLog: the log of one transfer job. It writes the six kinds of
// the service log (same levels, file names, entry form) into a folder of the
// transfer's own, <log root>/VELOTRA/<transfer folder>, so that everything
// about one transfer can be read and uploaded apart from the rest.
//
// Differences from the service log:
// - Names, files and locks belong to the object. The dated names are fixed at
//   construction: a job running past midnight keeps its first day's files.
// - Level 8 follows the job's "MTLog" switch as levels 1, 2 and 4 follow
//   "basicLog", "httpLog" and "debugLog"; levels 16 and 32 are always written.
// - WriteA keeps the caller's level.
// The transfer's folder is created by the first entry of any kind; each
// kind's file is opened by its first entry and stays open while the object
// lives. A file that cannot be opened leaves its kind silent for the life of
// the object. Nothing is reported to the writer.
//
// The transfer folder is the transfer id itself when the id is one plain path
// component (see TransferFolderName); any other id gets a derived name, so an
// id from outside can never lead a log file out of the VELOTRA folder. An
// empty id writes into the service log's own folder and files.
//
// Usage: the job manager makes one per job and shares it (boost::shared_ptr)
// with the job's threads; page-driven job threads also make their own for
// single messages. Two objects for the same transfer append to the same
// files independently.
//
// Concurrency: Write and WriteA may be called from any thread. Each kind's
// mutex guards that kind's name and file and serialises its entries, so the
// entries of one kind never interleave; kinds proceed in parallel. Reopening
// a file (folder test and creation, open) also holds reopenMutex exclusively,
// taken inside the kind's mutex.
#include <array>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "common/PathHelper.h"
#include "common/VeloLog.h"

class CPropertyDataBase;
class CVeloLogFile;

class CVeloTransferLog : public CVeloLog {
 public:
  // The longest transfer id used as its folder name unchanged.
  static constexpr size_t kMaxPlainFolderName = ::kMaxPlainFolderName;

  // options must be set (an empty pointer is taken as an empty transfer id).
  // Refreshes the service log's names, then fixes this log's folder from the
  // log root and the options' transfer id, and its names from today's date.
  CVeloTransferLog(bool detailOnly, boost::shared_ptr<CPropertyDataBase> options);
  ~CVeloTransferLog() override;
  CVeloTransferLog(const CVeloTransferLog&) = delete;
  CVeloTransferLog& operator=(const CVeloTransferLog&) = delete;

  // CVeloLog::Write (inherited, not hidden, so a transfer log passed as a
  // CVeloLog writes here too) goes into this transfer's files, with level 8
  // switched by the options' "MTLog".
  using CVeloLog::WriteA;
  // The UTF-8 text (up to its first NUL, invalid sequences skipped) written
  // with Write at the caller's level.
  void WriteA(int level, std::string text, int flags);

  // Lets go of every open file; the next entry of a kind opens its file
  // again. A job that ended keeps its log for the lines its page's later
  // reads write, but no descriptor while nobody writes.
  void CloseFiles();

  // The transfer's log folder, in wide form.
  const std::wstring& GetFolder() const { return folder; }
  const std::string& GetTransferId() const { return transferId; }

  // The folder name for a transfer id under the VELOTRA folder: the id itself
  // when it is 1 to 128 letters, digits, "-", "_" or "." and not "." or "..";
  // empty for an empty id (the VELOTRA folder itself); otherwise "~sha256-"
  // and the lower-case hex SHA-256 of the id's bytes. "~" never appears in a
  // plain id, so a derived name cannot collide with one.
  static std::string TransferFolderName(const std::string& transferId);

 private:
  // Computes the folder and the six dated names; constructor only.
  void Init();

  bool PassesLevel(int level) const override;
  void WriteLevelEntry(int level, const std::wstring& entry) override;
  bool FoldsRepeatedErrorLines() const override { return false; }

  bool WriteBasicFile(const std::wstring& entry);
  bool WriteHttpFile(const std::wstring& entry);
  bool WriteDebugFile(const std::wstring& entry);
  bool WriteMftTransferFile(const std::wstring& entry);
  bool WriteErrorFile(const std::wstring& entry);
  bool WriteTransferErrorFile(const std::wstring& entry);
  bool WriteKindFile(int kind, const std::wstring& entry);

  // Serialises reopening (folder creation, open) across kinds; exclusive use
  // only, always taken inside a kind's mutex.
  boost::shared_mutex reopenMutex;
  // Fixed by Init in the constructor, before the object is shared.
  std::wstring folder;
  // kindMutexes[i] guards names[i] and files[i]; level order.
  std::array<std::wstring, kKindCount> names;
  std::array<boost::mutex, kKindCount> kindMutexes;
  std::array<boost::shared_ptr<CVeloLogFile>, kKindCount> files;  // empty until first entry
  // Copied from the options at construction.
  std::string transferId;
};
