#include "notify/RemoveFilesThread.h"

#include <algorithm>
#include <atomic>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "service/ComponentLog.h"

namespace fs = std::filesystem;

struct CRemoveFilesThread::State {
  State(std::string root, int period, TestHooks hooks, FolderRemoved folderRemoved)
      : root(std::move(root)), period(period), hooks(std::move(hooks)), folderRemoved(std::move(folderRemoved)) {}

  const std::string root;
  const int period;
  const TestHooks hooks;
  const FolderRemoved folderRemoved;
  // Read by the thread without the mutex between steps, and under it
  // before the wait, so a stop set before the wait is never waited out.
  std::atomic<bool> stopFlag{false};
  boost::mutex mutex;
  boost::condition_variable condition;
};

namespace {

using Check = CRemoveFilesThread::Check;

int64_t SystemNowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The entry's own type: a link counts as a link, never as what it points to.
bool IsEmptyFolder(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec)) || ec) return false;
  const bool empty = fs::is_empty(path, ec);
  return empty && !ec;
}

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec)) && !ec;
}

void SortUnique(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

class Pass {
 public:
  explicit Pass(CRemoveFilesThread::State& state) : state(state) {}

  // One pass over the tree. False when the stop flag was seen.
  bool Run();

 private:
  bool Stopped(Check check, const std::string& path) const;
  // Walks the whole tree into `collected`. False when stopped; a walk that
  // cannot be opened or advanced ends the pass (`ended`).
  bool Collect(int64_t now, std::vector<std::string>& collected, bool& ended) const;
  void Examine(const fs::directory_entry& entry, const std::string& path, int64_t now,
               std::vector<std::string>& collected) const;
  bool RemoveCollected(const std::vector<std::string>& collected) const;
  bool RemoveEmptyFoldersOfRoot() const;
  // Removes the empty folder; a folder directly in the root that went is
  // told to the owner.
  void RemoveEmptyFolder(const fs::path& path) const;

  CRemoveFilesThread::State& state;
};

bool Pass::Stopped(Check check, const std::string& path) const {
  if (state.hooks.beforeCheck) state.hooks.beforeCheck(check, path);
  return state.stopFlag.load();
}

bool Pass::Run() {
  if (Stopped(Check::kPass, {})) return false;
  std::error_code ec;
  if (!fs::exists(fs::path(state.root), ec) || ec) return true;
  const int64_t now = state.hooks.now ? state.hooks.now() : SystemNowSeconds();
  std::vector<std::string> collected;
  bool ended = false;
  if (!Collect(now, collected, ended)) return false;
  if (ended) return true;
  SortUnique(collected);  // each path once, in text order
  if (!RemoveCollected(collected)) return false;
  // A folder directly under the root that this pass emptied goes now;
  // deeper ones are seen empty by the next pass's walk.
  return RemoveEmptyFoldersOfRoot();
}

bool Pass::Collect(int64_t now, std::vector<std::string>& collected, bool& ended) const {
  std::error_code ec;
  // Default options: a linked folder is listed as a link and not entered.
  fs::recursive_directory_iterator it(fs::path(state.root), ec);
  const fs::recursive_directory_iterator end;
  while (!ec && it != end) {
    // The path keeps its bytes (UTF-8 here) from collection to removal, so
    // a name outside ASCII names the same file throughout.
    const std::string path = it->path().native();
    if (Stopped(Check::kTreeEntry, path)) return false;
    Examine(*it, path, now, collected);
    it.increment(ec);
  }
  ended = static_cast<bool>(ec);
  return true;
}

void Pass::Examine(const fs::directory_entry& entry, const std::string& path, int64_t now,
                   std::vector<std::string>& collected) const {
  std::error_code ec;
  const fs::file_status status = entry.symlink_status(ec);
  if (ec) return;
  if (fs::is_regular_file(status)) {
    int64_t created = 0;
    if (GetFileTimesA(path, &created, nullptr, nullptr) &&
        now - created > static_cast<int64_t>(state.period))
      collected.push_back(path);
  } else if (fs::is_directory(status)) {
    if (IsEmptyFolder(entry.path())) collected.push_back(path);
  }
}

bool Pass::RemoveCollected(const std::vector<std::string>& collected) const {
  for (const std::string& text : collected) {
    if (Stopped(Check::kRemoval, text)) return false;
    const fs::path path(text);
    std::error_code ec;
    // Looked at again: a folder collected empty may have been filled since.
    if (IsRegularFile(path))
      fs::remove(path, ec);
    else
      RemoveEmptyFolder(path);
  }
  return true;
}

void Pass::RemoveEmptyFolder(const fs::path& path) const {
  std::error_code ec;
  if (!IsEmptyFolder(path) || !fs::remove(path, ec) || ec) return;
  if (state.folderRemoved && fs::path(state.root) / path.filename() == path)
    state.folderRemoved(path.filename().string());
}

bool Pass::RemoveEmptyFoldersOfRoot() const {
  std::vector<std::string> empty;
  std::error_code ec;
  const fs::directory_iterator end;
  for (fs::directory_iterator it(fs::path(state.root), ec); !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().native();
    if (Stopped(Check::kRootEntry, path)) return false;
    if (IsEmptyFolder(it->path())) empty.push_back(path);
  }
  if (ec) return true;
  SortUnique(empty);
  for (const std::string& text : empty) {
    if (Stopped(Check::kRootRemoval, text)) return false;
    RemoveEmptyFolder(fs::path(text));
  }
  return true;
}

}  // namespace

CRemoveFilesThread::CRemoveFilesThread(std::string root, int period, TestHooks hooks, FolderRemoved folderRemoved)
    : state(boost::make_shared<State>(std::move(root), period, std::move(hooks), std::move(folderRemoved))) {}

CRemoveFilesThread::~CRemoveFilesThread() {
  // Without the stop, the join would wait out the rest of a period.
  Stop();
  if (!thread || !thread->joinable()) return;
  if (thread->get_id() == boost::this_thread::get_id())
    thread->detach();  // it holds the state and returns at its next check
  else
    thread->join();
}

void CRemoveFilesThread::Start() {
  if (thread) return;
  thread = boost::make_shared<boost::thread>(&CRemoveFilesThread::Entry, state);
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CRemoveFilesThread::Start %ls %d\r\n") % Utf8ToWide(state->root) %
            state->period)
        .str();
  });
}

void CRemoveFilesThread::Stop() {
  state->stopFlag = true;
  boost::lock_guard<boost::mutex> lock(state->mutex);
  state->condition.notify_all();
}

void CRemoveFilesThread::Entry(const boost::shared_ptr<State>& state) {
  Pass pass(*state);
  for (;;) {
    if (!pass.Run()) return;
    if (state->hooks.beforeCheck) state->hooks.beforeCheck(Check::kWait, {});
    // Only Stop takes the mutex, so a busy mutex means a stop is under way:
    // the next pass's first check sees it.
    boost::unique_lock<boost::mutex> lock(state->mutex, boost::try_to_lock);
    if (!lock.owns_lock()) continue;
    state->condition.wait_for(lock, boost::chrono::seconds(state->period),
                              [&state] { return state->stopFlag.load(); });
  }
}
