#include "platform/DirectoryNotices.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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

namespace notices_detail {

// One inotify event as the shared reader hands it to a watch.
struct RawNotice {
  int wd;
  uint32_t mask;
  uint32_t cookie;
  std::string name;
};

// A watch's unread notices and its stop.
struct Queue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<RawNotice> notices;  // guarded by mutex
  bool overflow = false;          // guarded by mutex
  bool stopped = false;           // guarded by mutex

  void Push(RawNotice notice) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (notices.size() >= kMaxQueuedNotices) {
        notices.clear();
        overflow = true;
      } else if (!overflow) {
        notices.push_back(std::move(notice));
      }
    }
    arrived.notify_all();
  }
  void Overflow() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      notices.clear();
      overflow = true;
    }
    arrived.notify_all();
  }
  // Waits (up to waitMs, or for good with -1) until a notice, an overflow or
  // the stop; takes what is queued. False when stopped.
  bool Take(std::vector<RawNotice>& taken, bool& overflowed, int waitMs) {
    std::unique_lock<std::mutex> lock(mutex);
    const auto ready = [&] { return stopped || overflow || !notices.empty(); };
    if (waitMs < 0)
      arrived.wait(lock, ready);
    else
      arrived.wait_for(lock, std::chrono::milliseconds(waitMs), ready);
    if (stopped) return false;
    taken.assign(std::make_move_iterator(notices.begin()), std::make_move_iterator(notices.end()));
    notices.clear();
    overflowed = overflowed || overflow;
    overflow = false;
    return true;
  }
};

// The process's one inotify instance and the thread that reads it. A
// folder two watches both watch has one watch descriptor (the system gives
// one per folder and instance); it stays until the last of them lets go.
// Each watch's hold on a folder counts once against its account's bound,
// from its add until it lets go or the system drops the folder.
class Hub {
 public:
  static std::shared_ptr<Hub> Acquire() {
    std::lock_guard<std::mutex> lock(CurrentMutex());
    std::shared_ptr<Hub> hub = Current().lock();
    if (hub) return hub;
    hub = std::make_shared<Hub>();
    if (!hub->Start()) return nullptr;
    Current() = hub;
    return hub;
  }
  // The instance while any watch holds it; empty otherwise.
  static std::shared_ptr<Hub> Running() {
    std::lock_guard<std::mutex> lock(CurrentMutex());
    return Current().lock();
  }

  Hub() = default;
  ~Hub() {
    if (wakeFd_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
    }
    if (reader_.joinable()) reader_.join();
    if (notifyFd_ >= 0) close(notifyFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
  }
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Adds the folder for the queue with the account's rights (the system
  // checks them at each add, also for a folder another watch watches);
  // the watch descriptor, -1 with errno when it is refused: ENOSPC with
  // overBound set when the account holds its most folders already. A
  // folder the queue watches already costs nothing more.
  int Add(const std::shared_ptr<Queue>& queue, const std::string& path, uint32_t flags, const FileAccount& account,
          bool& overBound) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Added to the folder's mask, never narrowing what another watch asked.
    const int wd = RunAsAccount(
        account, [&] { return inotify_add_watch(notifyFd_, path.c_str(), flags | IN_MASK_ADD); }, -1);
    if (wd < 0) return -1;
    auto& holders = sinks_[wd];
    if (holders.count(queue) != 0) return wd;
    const std::string owner = OwnerOf(account);
    size_t& held = held_[owner];
    if (held >= kMaxWatchesPerAccount) {
      // A folder nobody else watches is not kept for nobody.
      if (holders.empty()) {
        sinks_.erase(wd);
        inotify_rm_watch(notifyFd_, wd);
      }
      if (held == 0) held_.erase(owner);
      overBound = true;
      errno = ENOSPC;
      return -1;
    }
    holders.emplace(queue, owner);
    ++held;
    return wd;
  }
  void Remove(const std::shared_ptr<Queue>& queue, int wd) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sinks_.find(wd);
    if (found == sinks_.end()) return;
    const auto holder = found->second.find(queue);
    if (holder == found->second.end()) return;
    Release(holder->second);
    found->second.erase(holder);
    if (!found->second.empty()) return;
    sinks_.erase(found);
    inotify_rm_watch(notifyFd_, wd);
  }
  // How many folders the account's watches hold now.
  size_t HeldBy(const FileAccount& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = held_.find(OwnerOf(account));
    return found == held_.end() ? 0 : found->second;
  }

 private:
  bool Start() {
    notifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (notifyFd_ < 0 || wakeFd_ < 0) return false;
    try {
      reader_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void Run() {
    const auto buffer = std::make_unique<char[]>(DirectoryNoticeWatch::kBufferBytes);
    for (;;) {
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {notifyFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      if (!(fds[1].revents & POLLIN)) continue;
      const ssize_t got = read(notifyFd_, buffer.get(), DirectoryNoticeWatch::kBufferBytes);
      if (got <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.get() + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          // Lost for everyone: every watch is told.
          for (const auto& [wd, holders] : sinks_)
            for (const auto& [queue, owner] : holders) queue->Overflow();
          continue;
        }
        const auto found = sinks_.find(event->wd);
        if (found == sinks_.end()) continue;
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        for (const auto& [queue, owner] : found->second) queue->Push({event->wd, event->mask, event->cookie, name});
        // The system has dropped the watch (its folder went): its holders
        // hold it no more.
        if (event->mask & IN_IGNORED) {
          for (const auto& [queue, owner] : found->second) Release(owner);
          sinks_.erase(found);
        }
      }
    }
  }

  static std::mutex& CurrentMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::weak_ptr<Hub>& Current() {
    static std::weak_ptr<Hub> current;
    return current;
  }

  // The name an account's folders are counted under: its user, whatever
  // its groups; the service's own rights are one more.
  static std::string OwnerOf(const FileAccount& account) {
    if (account.IsService()) return "service";
    if (account.IsNobody()) return "nobody";
    return std::to_string(account.Uid());
  }
  // One folder of the owner's is let go; mutex_ is held.
  void Release(const std::string& owner) {
    const auto found = held_.find(owner);
    if (found == held_.end()) return;
    if (--found->second == 0) held_.erase(found);
  }

  int notifyFd_ = -1;
  int wakeFd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  // Watch descriptor -> the queues that hold it, each with its owner.
  std::map<int, std::map<std::shared_ptr<Queue>, std::string>> sinks_;  // guarded by mutex_
  std::map<std::string, size_t> held_;                                  // guarded by mutex_
};

}  // namespace notices_detail

using notices_detail::RawNotice;

size_t DirectoryWatchesHeldBy(const FileAccount& account) {
  const std::shared_ptr<notices_detail::Hub> hub = notices_detail::Hub::Running();
  return hub ? hub->HeldBy(account) : 0;
}

DirectoryNoticeWatch::DirectoryNoticeWatch() : queue_(std::make_shared<notices_detail::Queue>()) {}

DirectoryNoticeWatch::~DirectoryNoticeWatch() { Close(); }

bool DirectoryNoticeWatch::Open(const std::string& folder, uint32_t notifyFilter, FileAccount account) {
  Close();
  unwatched_ = UnwatchedFolders();
  hub_ = notices_detail::Hub::Acquire();
  if (!hub_) return false;
  folder_ = folder;
  account_ = std::move(account);
  mask_ = DirectoryNoticeMask(notifyFilter);
  if (!WatchOne("")) {
    Close();
    return false;
  }
  WatchTree("", nullptr);
  return true;
}

void DirectoryNoticeWatch::Close() {
  if (hub_)
    for (const auto& [wd, relative] : folders_) hub_->Remove(queue_, wd);
  folders_.clear();
  hub_.reset();
  // Notices that came before the close are no longer this watch's.
  std::lock_guard<std::mutex> lock(queue_->mutex);
  queue_->notices.clear();
  queue_->overflow = false;
}

void DirectoryNoticeWatch::SetStop() {
  stopped_ = true;
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->stopped = true;
  }
  queue_->arrived.notify_all();
}

std::string DirectoryNoticeWatch::FullPath(const std::string& relative) const {
  if (relative.empty()) return folder_;
  return !folder_.empty() && folder_.back() == '/' ? folder_ + relative : folder_ + "/" + relative;
}

bool DirectoryNoticeWatch::WatchOne(const std::string& relative) {
  // Only the watched folder itself may be reached through a link; below it
  // a link is never followed out of the tree.
  const uint32_t flags = mask_ | IN_ONLYDIR | (relative.empty() ? 0 : IN_DONT_FOLLOW);
  bool overBound = false;
  const int wd = hub_->Add(queue_, FullPath(relative), flags, account_, overBound);
  if (wd < 0) {
    if (overBound) {
      ++unwatched_.count;
      if (unwatched_.named.size() < UnwatchedFolders::kMaxNamed) unwatched_.named.push_back(relative);
    }
    return false;
  }
  folders_[wd] = relative;
  return true;
}

UnwatchedFolders DirectoryNoticeWatch::TakeUnwatched() { return std::exchange(unwatched_, UnwatchedFolders()); }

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
      hub_->Remove(queue_, it->first);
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

void DirectoryNoticeWatch::Handle(const std::vector<RawNotice>& notices, std::vector<DirectoryNotice>& batch,
                                  std::unique_ptr<PendingMove>& pending) {
  // A move whose other half is not next was a move out of the tree.
  const auto movedOut = [&] {
    batch.push_back({DirectoryAction::kRemoved, pending->name});
    if (pending->folder) DropTree(pending->name);
    pending.reset();
  };
  for (const RawNotice& event : notices) {
    if (event.mask & IN_IGNORED) {
      folders_.erase(event.wd);
      continue;
    }
    const auto folder = folders_.find(event.wd);
    // Events of the watched folder itself (no name) have no record, and
    // neither have kinds another watch of the same folder asked for.
    if (folder == folders_.end() || event.name.empty() || !(event.mask & mask_)) continue;
    const std::string name = JoinRelative(folder->second, event.name);
    const bool isFolder = (event.mask & IN_ISDIR) != 0;
    if (pending && !((event.mask & IN_MOVED_TO) && event.cookie == pending->cookie)) movedOut();
    if (event.mask & IN_MOVED_FROM) {
      pending = std::make_unique<PendingMove>(PendingMove{event.cookie, name, isFolder});
    } else if ((event.mask & IN_MOVED_TO) && pending) {
      batch.push_back({DirectoryAction::kRenamedOldName, pending->name});
      batch.push_back({DirectoryAction::kRenamedNewName, name});
      if (isFolder) RenameTree(pending->name, name);
      pending.reset();
    } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      batch.push_back({DirectoryAction::kAdded, name});
      if (isFolder) WatchTree(name, &batch);
    } else if (event.mask & IN_DELETE) {
      batch.push_back({DirectoryAction::kRemoved, name});
    } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      batch.push_back({DirectoryAction::kModified, name});
    }
  }
}

DirectoryWaitResult DirectoryNoticeWatch::Read(std::vector<DirectoryNotice>& batch) {
  batch.clear();
  std::vector<RawNotice> taken;
  for (;;) {
    if (stopped_) return DirectoryWaitResult::kStopped;
    bool overflow = false;
    // Without an open watch nothing arrives: the wait is for the stop alone.
    if (!queue_->Take(taken, overflow, -1)) return DirectoryWaitResult::kStopped;
    if (!IsOpen()) continue;
    std::unique_ptr<PendingMove> pending;
    Handle(taken, batch, pending);
    while (pending) {
      if (!queue_->Take(taken, overflow, kMovePairWaitMs)) return DirectoryWaitResult::kStopped;
      if (!taken.empty()) {
        Handle(taken, batch, pending);
      } else {
        batch.push_back({DirectoryAction::kRemoved, pending->name});
        if (pending->folder) DropTree(pending->name);
        pending.reset();
      }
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
