#pragma once
// Per-path write locks. Several jobs, and several threads of one job, may
// write into one file; each path being written has one entry that counts
// its users and holds the mutex a writer takes around each write.
//
// CNamedMutexManager is one entry; CNamedMutexRegistry is a process-wide
// table of them, keyed by the exact path (letter case counts). A component
// that serialises work per path keeps one registry of its own for the whole
// process (the download schedules one, the file writers another), so
// different components never exclude each other on a path.
//
// The registry's lock is held only inside AcquireNamedMutex and
// ReleaseNamedMutex; an entry's write mutex is never held while acquiring
// or releasing an entry.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cstdint>
#include <map>
#include <string>

class CNamedMutexManager {
 public:
  explicit CNamedMutexManager(std::wstring path = {}) : path(std::move(path)) {}
  CNamedMutexManager(const CNamedMutexManager&) = delete;
  CNamedMutexManager& operator=(const CNamedMutexManager&) = delete;

  void IncreaseRefCount();
  void DecreaseRefCount();
  int GetRefCount() const;
  // The write mutex: held by a writer for one write to the path's file.
  boost::mutex& GetMutex() { return writeMutex; }
  const std::wstring& GetPath() const { return path; }

 private:
  const std::wstring path;
  mutable boost::shared_mutex countLock;
  int32_t refCount = 0;  // countLock
  boost::mutex writeMutex;
};

class CNamedMutexRegistry {
 public:
  CNamedMutexRegistry() = default;
  CNamedMutexRegistry(const CNamedMutexRegistry&) = delete;
  CNamedMutexRegistry& operator=(const CNamedMutexRegistry&) = delete;

  // The path's entry (made when the path has none), with one more user.
  // The caller releases it with ReleaseNamedMutex once per acquisition.
  boost::shared_ptr<CNamedMutexManager> AcquireNamedMutex(const std::wstring& path);
  // One user less; the entry leaves the table with its last user. A path
  // without entry is left alone.
  void ReleaseNamedMutex(const std::wstring& path);
  // Entries held now (for tests and diagnostics).
  size_t GetEntryCount() const;
  bool HasEntry(const std::wstring& path) const;

 private:
  mutable boost::mutex tableLock;
  std::map<std::wstring, boost::shared_ptr<CNamedMutexManager>> entries;  // tableLock
};
