#include "platform/DirectoryNotices.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace velo::platform {

namespace {

namespace fs = std::filesystem;

// A move out of one folder and the move into another come as two events one
// after the other; when a read ends between them, the second half is waited
// for this long before the first counts as a move out of the tree.
constexpr int kMovePairWaitMs = 10;

std::atomic<int> g_injectedOverflows{0};

bool TakeInjectedOverflow() {
  int left = g_injectedOverflows.load();
  while (left > 0)
    if (g_injectedOverflows.compare_exchange_weak(left, left - 1)) return true;
  return false;
}

std::string JoinRelative(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

bool IsBelow(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

}  // namespace

uint32_t DirectoryNoticeMask(uint32_t notifyFilter) {
  uint32_t mask = 0;
  if (notifyFilter & (kNotifyChangeFileName | kNotifyChangeDirName))
    mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if (notifyFilter & (kNotifyChangeSize | kNotifyChangeLastWrite)) mask |= IN_MODIFY | IN_CLOSE_WRITE;
  if (notifyFilter & kNotifyChangeCreation) mask |= IN_CREATE;
  return mask;
}

void InjectDirectoryNoticeOverflow(int count) { g_injectedOverflows += count; }

DirectoryNoticeWatch::DirectoryNoticeWatch() : stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DirectoryNoticeWatch::~DirectoryNoticeWatch() {
  Close();
  if (stopFd_ >= 0) close(stopFd_);
}

bool DirectoryNoticeWatch::Open(const std::string& folder, uint32_t notifyFilter, FileAccount account) {
  Close();
  notifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (notifyFd_ < 0) return false;
  folder_ = folder;
  account_ = std::move(account);
  mask_ = DirectoryNoticeMask(notifyFilter);
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferBytes);
  if (!WatchOne("")) {
    Close();
    return false;
  }
  WatchTree("", nullptr);
  return true;
}

void DirectoryNoticeWatch::Close() {
  if (notifyFd_ >= 0) close(notifyFd_);
  notifyFd_ = -1;
  folders_.clear();
}

void DirectoryNoticeWatch::SetStop() {
  // The flag comes first: a Read that wakes on the descriptor finds it set.
  stopped_ = true;
  if (stopFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stopFd_, &one, sizeof one);
  }
}

std::string DirectoryNoticeWatch::FullPath(const std::string& relative) const {
  if (relative.empty()) return folder_;
  return !folder_.empty() && folder_.back() == '/' ? folder_ + relative : folder_ + "/" + relative;
}

bool DirectoryNoticeWatch::WatchOne(const std::string& relative) {
  // Only the watched folder itself may be reached through a link; below it
  // a link is never followed out of the tree.
  const uint32_t flags = mask_ | IN_ONLYDIR | (relative.empty() ? 0 : IN_DONT_FOLLOW);
  const std::string path = FullPath(relative);
  const int wd = RunAsAccount(account_, [&] { return inotify_add_watch(notifyFd_, path.c_str(), flags); }, -1);
  if (wd < 0) return false;
  folders_[wd] = relative;
  return true;
}

void DirectoryNoticeWatch::WatchTree(const std::string& relative, std::vector<DirectoryNotice>* report) {
  if (!relative.empty() && !WatchOne(relative)) return;
  const std::string base = FullPath(relative);
  std::error_code ec;
  // Each step of the walk with the account's rights, as the watches are.
  const auto look = [&](auto call) { return LookAsAccount(account_, ec, call); };
  fs::recursive_directory_iterator it =
      look([&] { return fs::recursive_directory_iterator(base, fs::directory_options::skip_permission_denied, ec); });
  const auto next = [&] {
    it.increment(ec);
    return true;
  };
  for (const fs::recursive_directory_iterator end; !ec && it != end; look(next)) {
    std::string part = it->path().string().substr(base.size());
    if (!part.empty() && part.front() == '/') part.erase(0, 1);
    const std::string child = JoinRelative(relative, part);
    // Entries made before the folder's watch existed raised no notice.
    if (report) report->push_back({DirectoryAction::kAdded, child});
    std::error_code typeError;
    if (look([&] { return it->symlink_status(typeError).type() == fs::file_type::directory; })) WatchOne(child);
  }
}

void DirectoryNoticeWatch::DropTree(const std::string& relative) {
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (IsBelow(it->second, relative)) {
      inotify_rm_watch(notifyFd_, it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

void DirectoryNoticeWatch::RenameTree(const std::string& from, const std::string& to) {
  for (auto& [wd, path] : folders_)
    if (IsBelow(path, from)) path = to + path.substr(from.size());
}

bool DirectoryNoticeWatch::Drain(std::vector<DirectoryNotice>& batch, bool& overflow,
                                 std::unique_ptr<PendingMove>& pending) {
  char* const buffer = buffer_.get();
  std::memset(buffer, 0, kBufferBytes);
  const ssize_t got = read(notifyFd_, buffer, kBufferBytes);
  if (got < 0) return errno == EAGAIN || errno == EINTR;
  // A move whose other half is not next was a move out of the tree.
  const auto movedOut = [&] {
    batch.push_back({DirectoryAction::kRemoved, pending->name});
    if (pending->folder) DropTree(pending->name);
    pending.reset();
  };
  for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    if (event->mask & IN_Q_OVERFLOW) {
      overflow = true;
      continue;
    }
    if (event->mask & IN_IGNORED) {
      folders_.erase(event->wd);
      continue;
    }
    const auto folder = folders_.find(event->wd);
    // Events of the watched folder itself (no name) have no record.
    if (folder == folders_.end() || event->len == 0 || event->name[0] == '\0') continue;
    const std::string name = JoinRelative(folder->second, event->name);
    const bool isFolder = (event->mask & IN_ISDIR) != 0;
    if (pending && !((event->mask & IN_MOVED_TO) && event->cookie == pending->cookie)) movedOut();
    if (event->mask & IN_MOVED_FROM) {
      pending = std::make_unique<PendingMove>(PendingMove{event->cookie, name, isFolder});
    } else if ((event->mask & IN_MOVED_TO) && pending) {
      batch.push_back({DirectoryAction::kRenamedOldName, pending->name});
      batch.push_back({DirectoryAction::kRenamedNewName, name});
      if (isFolder) RenameTree(pending->name, name);
      pending.reset();
    } else if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
      batch.push_back({DirectoryAction::kAdded, name});
      if (isFolder) WatchTree(name, &batch);
    } else if (event->mask & IN_DELETE) {
      batch.push_back({DirectoryAction::kRemoved, name});
    } else if (event->mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      batch.push_back({DirectoryAction::kModified, name});
    }
  }
  return true;
}

DirectoryWaitResult DirectoryNoticeWatch::Read(std::vector<DirectoryNotice>& batch) {
  batch.clear();
  for (;;) {
    if (stopped_) return DirectoryWaitResult::kStopped;
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {notifyFd_, POLLIN, 0}};
    const int ready = poll(fds, IsOpen() ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Close();
      return DirectoryWaitResult::kFailed;
    }
    if (stopped_) return DirectoryWaitResult::kStopped;
    if (!IsOpen() || !(fds[1].revents & POLLIN)) {
      if (IsOpen() && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL))) {
        Close();
        return DirectoryWaitResult::kFailed;
      }
      continue;
    }
    bool overflow = false;
    std::unique_ptr<PendingMove> pending;
    bool ok = Drain(batch, overflow, pending);
    while (ok && pending) {
      pollfd more{notifyFd_, POLLIN, 0};
      if (poll(&more, 1, kMovePairWaitMs) > 0 && (more.revents & POLLIN)) {
        ok = Drain(batch, overflow, pending);
      } else {
        batch.push_back({DirectoryAction::kRemoved, pending->name});
        if (pending->folder) DropTree(pending->name);
        pending.reset();
      }
    }
    if (!ok) {
      Close();
      batch.clear();
      return DirectoryWaitResult::kFailed;
    }
    if (overflow || (!batch.empty() && TakeInjectedOverflow())) {
      // The lost notices may have made folders: watch them, quietly, so the
      // tree stays covered.
      batch.clear();
      WatchTree("", nullptr);
      return DirectoryWaitResult::kChanges;
    }
    if (!batch.empty()) return DirectoryWaitResult::kChanges;
  }
}

}  // namespace velo::platform
