#include "zu/sync/watch/folder_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zu/executor.hpp"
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

// What the context's wait, the pool's tasks and the watcher share; each holds
// it, so it lives until the last of them is gone. mu is held for the whole of
// each step (set-up, handling events, stopping), so steps never overlap and
// the descriptor is touched by one thread at a time.
struct FolderWatcher::State : std::enable_shared_from_this<State> {
  State(IoContext& io, BlockingPool& pool, ScanQueue& queue, FolderWatchOptions options)
      : io(io), pool(pool), queue(queue), options(std::move(options)) {}

  // On the constructing thread; true when the watcher runs.
  bool set_up(const EngineConfig& config) {
    std::lock_guard lock(mu);
    root = config.root.lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (!options.add_watch) {
      options.add_watch = [](int fd, const std::string& path, std::uint32_t mask) {
        return ::inotify_add_watch(fd, path.c_str(), mask);
      };
    }

    std::error_code ignored;
    std::filesystem::create_directories(config.root, ignored);

    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const int init_err = errno;
    const auto unwatched = [&](const std::string& cause) {
      log_warn("vigilante de carpetas: " + cause + " (se repasa cada " + std::to_string(config.scan_secs) + " s)");
    };
    if (fd < 0) {
      unwatched(os_text(init_err));
      return false;
    }
    try {
      // The context's reactor may be made here, and fail like the instance.
      desc.emplace(io.context(), fd);
    } catch (const std::system_error& e) {
      ::close(fd);
      unwatched(e.code().message());
      return false;
    }

    const int root_wd = options.add_watch(fd, root, kWatchMask);
    if (root_wd < 0) {
      const int err = errno;
      log_warn("vigilante de " + root + ": " + os_text(err));
      close_locked();
      return false;
    }
    watches[root_wd] = "";
    add_tree("", false);
    running = true;
    queue.set_watch_covered(complete);
    arm();
    return true;
  }

  void stop() {
    std::lock_guard lock(mu);
    running = false;
    queue.set_watch_covered(false);
    close_locked();
    // What the creator gave is not used again.
    options = {};
  }

  void close_locked() {
    if (!desc) return;
    boost::system::error_code ignored;
    desc->close(ignored);  // the pending read ends with operation_aborted
    desc.reset();
    watches.clear();
  }

  // Under mu. The read is tried at once, on this thread, and else on the
  // context when events come; a wait for readiness set after the events came
  // would miss them (the reactor's readiness is edge-triggered). Reads of
  // this descriptor never block.
  void arm() {
    desc->async_read_some(boost::asio::buffer(buf),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                            self->on_read(ec, n);
                          });
  }

  void on_read(const boost::system::error_code& ec, std::size_t n) {
    std::lock_guard lock(mu);
    if (!running) return;
    if (ec) {
      log_warn("vigilante de carpetas: " + ec.message());
      running = false;
      queue.set_watch_covered(false);
      close_locked();
      return;
    }
    // Handling is file work (directories walked, watches added); the next
    // read is set when it is done, so events are handled in order.
    pool.post([self = shared_from_this(), n, work = boost::asio::make_work_guard(io.context())]() -> Status {
      std::lock_guard lock(self->mu);
      if (!self->running) return {};
      self->handle_events(n);
      self->arm();
      return {};
    });
  }

  void inject_overflow() {
    std::lock_guard lock(mu);
    if (!running) return;
    pool.post([self = shared_from_this()]() -> Status {
      std::lock_guard lock(self->mu);
      if (self->running) self->handle_overflow();
      return {};
    });
  }

  std::string full_path(const std::string& rel) const {
    if (rel.empty()) return root;
    return root == "/" ? "/" + rel : root + "/" + rel;
  }

  void emit(const std::string& rel) {
    if (auto folder = folder_for_watch_path(rel)) node_queue_folder_scan(queue, *folder);
    if (options.on_path) options.on_path(rel);
  }

  void watch_limit_reached(const std::string& rel, int err) {
    if (!limit_logged) {
      limit_logged = true;
      log_warn("vigilante de " + full_path(rel) + ": " + os_text(err) + " (se repasa todo)");
    }
    queue_every_app(queue);
  }

  // Watches the directory and every directory below it; with emit_entries,
  // every entry found is reported too (they may have appeared before the watch).
  void add_tree(const std::string& rel, bool emit_entries) {
    const int fd = desc->native_handle();
    if (!rel.empty()) {
      const int wd = options.add_watch(fd, full_path(rel), kWatchMask);
      if (wd < 0) {
        // A directory that vanished or cannot be read is left to the scans;
        // one that is there but unwatched leaves the root not covered.
        const int err = errno;
        if (err == ENOSPC) watch_limit_reached(rel, err);
        if (err != ENOENT && err != ENOTDIR) complete = false;
        return;
      }
      // The same directory seen again (moved, or re-walked) keeps its
      // descriptor and takes its new path.
      watches[wd] = rel;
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

  void forget_tree(const std::string& rel) {
    const std::string prefix = rel + "/";
    for (auto it = watches.begin(); it != watches.end();) {
      if (it->second == rel || it->second.starts_with(prefix)) {
        ::inotify_rm_watch(desc->native_handle(), it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle_overflow() {
    if (!overflow_logged) {
      overflow_logged = true;
      log_warn("vigilante de carpetas: se perdieron avisos de cambios (se repasa todo)");
    }
    queue_every_app(queue);
    // Lost events may include new directories: watch whatever is there now.
    add_tree("", false);
    queue.set_watch_covered(complete);
  }

  // The first n bytes of buf.
  void handle_events(std::size_t n) {
    const auto size = static_cast<ssize_t>(n);
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= size;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        handle_overflow();
        continue;
      }
      const auto it = watches.find(ev->wd);
      if (it == watches.end()) continue;
      if (ev->mask & IN_IGNORED) {
        watches.erase(it);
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

  IoContext& io;
  BlockingPool& pool;
  ScanQueue& queue;
  FolderWatchOptions options;
  mutable std::mutex mu;
  std::string root;
  // Owns the inotify instance while the watcher runs.
  std::optional<boost::asio::posix::stream_descriptor> desc;
  std::unordered_map<int, std::string> watches;  // watch descriptor -> path under the root
  // Whole events only: the kernel never splits one across reads.
  alignas(inotify_event) char buf[64 * 1024];
  bool overflow_logged = false;
  bool limit_logged = false;
  bool running = false;
  // Every directory found so far got its watch (a failure stays until restart).
  bool complete = true;
};

FolderWatcher::FolderWatcher(IoContext& io, BlockingPool& pool, const EngineConfig& config, ScanQueue& queue,
                             FolderWatchOptions options)
    : state_(std::make_shared<State>(io, pool, queue, std::move(options))) {
  state_->set_up(config);
}

FolderWatcher::~FolderWatcher() { stop(); }

bool FolderWatcher::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

void FolderWatcher::stop() { state_->stop(); }

void FolderWatcher::inject_overflow() { state_->inject_overflow(); }

}  // namespace zu::sync
