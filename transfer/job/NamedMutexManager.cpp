/*
 * Finds, creates, counts and erases entries under the table lock, so no thread can acquire an
 * entry while another is erasing it.
 */
#include "transfer/job/NamedMutexManager.h"

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

void CNamedMutexManager::IncreaseRefCount() {
  boost::unique_lock<boost::shared_mutex> lock(countLock);
  ++refCount;
}

void CNamedMutexManager::DecreaseRefCount() {
  boost::unique_lock<boost::shared_mutex> lock(countLock);
  --refCount;
}

int CNamedMutexManager::GetRefCount() const {
  boost::shared_lock<boost::shared_mutex> lock(countLock);
  return refCount;
}

boost::shared_ptr<CNamedMutexManager> CNamedMutexRegistry::AcquireNamedMutex(const std::wstring& path) {
  boost::lock_guard<boost::mutex> lock(tableLock);
  // For a new path operator[] inserts a null pointer, which the next line fills through this
  // reference.
  boost::shared_ptr<CNamedMutexManager>& entry = entries[path];
  if (!entry) entry = boost::make_shared<CNamedMutexManager>(path);
  entry->IncreaseRefCount();
  return entry;
}

void CNamedMutexRegistry::ReleaseNamedMutex(const std::wstring& path) {
  boost::lock_guard<boost::mutex> lock(tableLock);
  const auto it = entries.find(path);
  if (it == entries.end()) return;
  it->second->DecreaseRefCount();
  // With two users the first release leaves 1 and keeps the entry; the second leaves 0 and erases
  // it, though shared pointers still held keep the object alive.
  if (it->second->GetRefCount() < 1) entries.erase(it);
}

size_t CNamedMutexRegistry::GetEntryCount() const {
  boost::lock_guard<boost::mutex> lock(tableLock);
  return entries.size();
}

bool CNamedMutexRegistry::HasEntry(const std::wstring& path) const {
  boost::lock_guard<boost::mutex> lock(tableLock);
  return entries.count(path) > 0;
}
