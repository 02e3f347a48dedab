#pragma once
// CPerTransferFiles: the open files of one kind of per-transfer state, the
// one procedure by which every kind is opened, closed and removed. A kind's
// file of a transfer is "<store folder>/<transferId>/<file name>"; the store
// folder is "<root>/transferInfo". Every transfer's kinds share its folder,
// which goes with the last of them.
//
// Opening makes the transfer's folder when missing, opens the file with the
// kind's flags and the store's pragma text (CSqliteFile: 0700 folder, 0600
// files, no link followed), makes the kind's table (also when the transfer's
// connection is open already; a table of another layout holding rows is
// refused) and adds the columns of later versions, ignoring failures. The
// connection is kept until the kind's close or remove, or the object goes.
//
// Removing closes the connection and deletes the file with its "-wal" and
// "-shm" side files, then the transfer's folder when nothing else is in it.
// Nothing of opening, closing or removing is logged.
//
// Every operation first checks that the transferId is one plain folder name
// (IsPlainFolderName): another is refused with the failure value and an
// error-log line naming the operation; nothing is made or deleted.
//
// Concurrency: one reader-writer lock per kind, held by each operation for
// its whole run: exclusive by opening, closing, removing and Write, shared by
// Read and IsOpen. No operation takes another kind's lock. Row work happens
// inside Write and Read, so no connection is closed under a statement.
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "store/SqliteFile.h"
#include "store/StoreStatements.h"

// What tells one kind from another.
struct PerTransferKind {
  const char* fileName;
  const char* table;
  // The columns of the first table statement, then those that later
  // versions added, in the order they are added.
  const StoreColumn* columns;
  size_t columnCount;
  const StoreColumn* laterColumns;
  size_t laterColumnCount;
  int openFlags;  // CSqliteFile::kOpenReadWriteCreate or ...FullMutex
};

class CPerTransferFiles {
 public:
  explicit CPerTransferFiles(const PerTransferKind& kind) : kind_(kind) {}
  CPerTransferFiles(const CPerTransferFiles&) = delete;
  CPerTransferFiles& operator=(const CPerTransferFiles&) = delete;

  const PerTransferKind& Kind() const { return kind_; }

  // True when the transfer's connection is open with its table afterwards.
  // freshStart deletes a file left by an earlier run first (with its side
  // files), but only when the transfer has no connection yet; a file that
  // cannot be deleted fails the open. False for an empty store folder.
  bool Open(const char* operation, const std::string& storeFolder, const std::string& transferId,
            bool freshStart = false);
  // Closes and forgets the transfer's connection; the file stays.
  void Close(const char* operation, const std::string& transferId);
  // Closes the connection when there is one, then deletes the file, its side
  // files and the then empty folder; file-system failures are passed over.
  void Remove(const char* operation, const std::string& storeFolder, const std::string& transferId);
  // Closes every connection (the store's end).
  void CloseAll();
  bool IsOpen(const std::string& transferId) const;

  // Runs work(CSqliteFile&) on the transfer's connection under the kind's
  // lock, exclusive for Write and shared for Read, and returns its result;
  // returns absent without running it when the transferId is refused or
  // has no open connection (the latter is not logged).
  template <class Result, class Work>
  Result Write(const char* operation, const std::string& transferId, Result absent, Work work) {
    if (!CheckTransferId(operation, transferId)) return absent;
    boost::unique_lock<boost::shared_mutex> lock(lock_);
    CSqliteFile* file = FindLocked(transferId);
    return file != nullptr ? work(*file) : absent;
  }
  template <class Result, class Work>
  Result Read(const char* operation, const std::string& transferId, Result absent, Work work) const {
    if (!CheckTransferId(operation, transferId)) return absent;
    boost::shared_lock<boost::shared_mutex> lock(lock_);
    CSqliteFile* file = FindLocked(transferId);
    return file != nullptr ? work(*file) : absent;
  }

  // Runs work() under the kind's lock held shared, for work on a file of
  // the kind that is not open here (another transfer's, read by itself).
  template <class Work>
  auto WithSharedLock(Work work) const {
    boost::shared_lock<boost::shared_mutex> lock(lock_);
    return work();
  }

  // The transferId rule, logging a refusal of operation.
  static bool CheckTransferId(const char* operation, const std::string& transferId);

 private:
  CSqliteFile* FindLocked(const std::string& transferId) const;

  const PerTransferKind& kind_;
  mutable boost::shared_mutex lock_;
  std::map<std::string, std::unique_ptr<CSqliteFile>> connections_;  // guarded by lock_
};
