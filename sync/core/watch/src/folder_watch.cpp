#include "zu/sync/watch/folder_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "zu/sync/engine/apps.hpp"
#include "zu/sync/log.hpp"

namespace zu::sync {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// The app folder and at most 32 components below it can hold a synchronised
// file; deeper directories are never watched, which also ends a walk that a
// bind mount would send round in a loop.
constexpr std::size_t kMaxWatchDepth = 33;

constexpr std::string_view kSideFilePrefix = ".zusync-";

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::size_t depth(std::string_view rel) {
  return rel.empty() ? 0 : static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
}

std::string child_of(const std::string& rel, std::string_view name) {
  return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
}

void queue_every_app(ScanQueue& queue) {
  for (const auto& app : known_apps()) node_queue_folder_scan(queue, app.id);
}

}  // namespace

std::optional<std::string> folder_for_watch_path(std::string_view rel_path) {
  if (rel_path.empty()) return std::nullopt;
  const auto first_end = rel_path.find('/');
  const std::string_view first = rel_path.substr(0, first_end);
  const auto last_start = rel_path.rfind('/');
  const std::string_view last = last_start == std::string_view::npos ? rel_path : rel_path.substr(last_start + 1);
  for (std::string_view c : {first, last}) {
    if (c.empty() || c == "." || c == "..") return std::nullopt;
  }
  if (last.starts_with(kSideFilePrefix)) return std::nullopt;
  for (const auto& app : known_apps()) {
    if (first == app.dir) return app.id;
  }
  return std::nullopt;
}

FolderWatcher::FolderWatcher(const EngineConfig& config, ScanQueue& queue, FolderWatchOptions options)
    : queue_(queue), options_(std::move(options)) {
  root_ = config.root.lexically_normal().string();
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (!options_.add_watch) {
    options_.add_watch = [](int fd, const std::string& path, std::uint32_t mask) {
      return ::inotify_add_watch(fd, path.c_str(), mask);
    };
  }

  std::error_code ignored;
  std::filesystem::create_directories(config.root, ignored);

  inotify_fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  const int init_err = errno;
  if (inotify_fd_) wake_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!inotify_fd_ || !wake_fd_) {
    const int err = !inotify_fd_ ? init_err : errno;
    log_warn("vigilante de carpetas: " + os_text(err) + " (se repasa cada " + std::to_string(config.scan_secs) +
             " s)");
    inotify_fd_.reset();
    return;
  }

  const int root_wd = options_.add_watch(inotify_fd_.get(), root_, kWatchMask);
  if (root_wd < 0) {
    const int err = errno;
    log_warn("vigilante de " + root_ + ": " + os_text(err));
    inotify_fd_.reset();
    wake_fd_.reset();
    return;
  }
  watches_[root_wd] = "";
  add_tree("", false);
  thread_ = std::thread([this] { run(); });
}

FolderWatcher::~FolderWatcher() {
  if (thread_.joinable()) {
    stop_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd_.get(), &one, sizeof one);
    thread_.join();
  }
}

void FolderWatcher::inject_overflow() {
  if (!thread_.joinable()) return;
  ++injected_overflows_;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_fd_.get(), &one, sizeof one);
}

std::string FolderWatcher::full_path(const std::string& rel) const {
  if (rel.empty()) return root_;
  return root_ == "/" ? "/" + rel : root_ + "/" + rel;
}

void FolderWatcher::emit(const std::string& rel) {
  if (auto folder = folder_for_watch_path(rel)) node_queue_folder_scan(queue_, *folder);
  if (options_.on_path) options_.on_path(rel);
}

void FolderWatcher::watch_limit_reached(const std::string& rel, int err) {
  if (!limit_logged_) {
    limit_logged_ = true;
    log_warn("vigilante de " + full_path(rel) + ": " + os_text(err) + " (se repasa todo)");
  }
  queue_every_app(queue_);
}

void FolderWatcher::add_tree(const std::string& rel, bool emit_entries) {
  if (!rel.empty()) {
    const int wd = options_.add_watch(inotify_fd_.get(), full_path(rel), kWatchMask);
    if (wd < 0) {
      // A directory that vanished or cannot be read is left to the scans.
      if (const int err = errno; err == ENOSPC) watch_limit_reached(rel, err);
      return;
    }
    // The same directory seen again (moved, or re-walked) keeps its
    // descriptor and takes its new path.
    watches_[wd] = rel;
  }
  std::vector<std::pair<std::string, bool>> entries;
  {
    DIR* dir = ::opendir(full_path(rel).c_str());
    if (!dir) return;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::string(name), is_dir);
    }
    ::closedir(dir);
  }
  for (const auto& [name, is_dir] : entries) {
    const std::string child = child_of(rel, name);
    if (emit_entries) emit(child);
    if (is_dir && depth(child) <= kMaxWatchDepth) add_tree(child, emit_entries);
  }
}

void FolderWatcher::forget_tree(const std::string& rel) {
  const std::string prefix = rel + "/";
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (it->second == rel || it->second.starts_with(prefix)) {
      ::inotify_rm_watch(inotify_fd_.get(), it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

void FolderWatcher::handle_overflow() {
  if (!overflow_logged_) {
    overflow_logged_ = true;
    log_warn("vigilante de carpetas: se perdieron avisos de cambios (se repasa todo)");
  }
  queue_every_app(queue_);
  // Lost events may include new directories: watch whatever is there now.
  add_tree("", false);
}

void FolderWatcher::drain_events() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(inotify_fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        handle_overflow();
        continue;
      }
      const auto it = watches_.find(ev->wd);
      if (it == watches_.end()) continue;
      if (ev->mask & IN_IGNORED) {
        watches_.erase(it);
        continue;
      }
      const std::string rel = ev->len > 0 ? child_of(it->second, ev->name) : it->second;
      if (ev->mask & IN_ISDIR) {
        // A directory moved away keeps its watches wherever it went; drop
        // them, and watch it again if it reappears under the root.
        if ((ev->mask & IN_MOVED_FROM) && ev->len > 0) forget_tree(rel);
        if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0 && depth(rel) <= kMaxWatchDepth) {
          emit(rel);
          add_tree(rel, true);
          continue;
        }
      }
      emit(rel);
    }
  }
}

void FolderWatcher::run() {
  pollfd fds[2] = {{inotify_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
  while (!stop_) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      log_warn("vigilante de carpetas: " + os_text(err));
      return;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t v = 0;
      [[maybe_unused]] const auto r = ::read(wake_fd_.get(), &v, sizeof v);
      if (stop_) return;
      if (injected_overflows_.exchange(0) > 0) handle_overflow();
    }
    if (fds[0].revents & POLLIN) drain_events();
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
  }
}

}  // namespace zu::sync
