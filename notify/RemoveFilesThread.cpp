#include "notify/RemoveFilesThread.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/StringConvert.h"
#include "service/ComponentLog.h"

namespace fs = std::filesystem;

CRemoveFilesThread::CRemoveFilesThread(std::string folder, int64_t maxAgeSeconds)
    : folder(std::move(folder)), maxAgeSeconds(maxAgeSeconds) {}

CRemoveFilesThread::~CRemoveFilesThread() {
  Stop();
  Join();
}

void CRemoveFilesThread::Start() {
  if (thread.joinable()) return;
  {
    boost::lock_guard<boost::mutex> lock(stopMutex);
    stopFlag = false;
  }
  thread = boost::thread(&CRemoveFilesThread::Run, this);
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CRemoveFilesThread::Start %ls %d\r\n") %
           Utf8ToWide(folder) % maxAgeSeconds).str();
  });
}

void CRemoveFilesThread::Stop() {
  {
    boost::lock_guard<boost::mutex> lock(stopMutex);
    stopFlag = true;
  }
  stopChanged.notify_all();
}

void CRemoveFilesThread::Join() {
  if (thread.joinable()) thread.join();
}

int CRemoveFilesThread::RemoveOldFiles() {
  if (folder.empty()) return 0;
  const auto limit = fs::file_time_type::clock::now() - std::chrono::seconds(maxAgeSeconds);
  // Collected first, so removing never disturbs the listing.
  std::vector<fs::path> old;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryError;
    if (!it->is_regular_file(entryError) || it->is_symlink(entryError)) continue;
    const auto written = it->last_write_time(entryError);
    if (!entryError && written < limit) old.push_back(it->path());
  }
  int removed = 0;
  for (const fs::path& path : old) {
    std::error_code removeError;
    if (fs::remove(path, removeError)) ++removed;
  }
  return removed;
}

void CRemoveFilesThread::Run() {
  boost::unique_lock<boost::mutex> lock(stopMutex);
  while (!stopFlag) {
    lock.unlock();
    RemoveOldFiles();
    lock.lock();
    stopChanged.wait_for(lock, boost::chrono::seconds(kRoundPeriodSeconds),
                         [this] { return stopFlag; });
  }
}
