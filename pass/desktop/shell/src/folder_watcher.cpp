/*
 * Watches one folder with inotify on a thread of its own and reports changes, queue overflows and
 * read errors to a callback on that thread. create opens the descriptors, watch adds the folder
 * and starts the thread, and the destructor writes to the stop eventfd to end it. The thread works
 * on Impl and not on the watcher, so the watcher may be dropped inside a callback; Impl then
 * deletes itself when run ends.
 */
#include "zu/pass/shell/folder_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "zu/fd.hpp"
#include "zu/os_error.hpp"

namespace zu::pass {

namespace fs = std::filesystem;

struct FolderWatcher::Impl {
  Callback callback;
  UniqueFd inotify;
  UniqueFd stop;  // an eventfd: written once to end the thread
  fs::path folder;
  std::thread thread;
  bool orphaned = false;  // set on this thread only

  void run();
  void loop();
  void deliver(const char* buf, ssize_t n);
};

namespace {

// Changes of the folder's entries; opening and reading are not asked for, so
// the folder sync's own reads never wake the watcher.
constexpr std::uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

void FolderWatcher::Impl::deliver(const char* buf, ssize_t n) {
  // Events lie back to back, each a 16-byte header and e->len bytes of padded name: with len 16
  // the next one starts at 32. The offset moves on before the branches that continue, or a skipped
  // event would be read forever.
  for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
    off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    if (e->mask & IN_Q_OVERFLOW) {
      callback(std::unexpected(std::string("event queue overflow")));
      continue;
    }
    // Marks the end of the watch itself, for example after the folder's deletion, which
    // IN_DELETE_SELF has reported already.
    if (e->mask & IN_IGNORED) continue;
    FolderEvent ev;
    constexpr std::uint32_t kAccess = IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE;
    // Access needs a mask with no bits beyond the access ones and IN_ISDIR. IN_CREATE | IN_ISDIR
    // leaves IN_CREATE and so is a Change.
    ev.kind = (e->mask & ~IN_ISDIR & ~kAccess) == 0 ? FolderEvent::Kind::Access : FolderEvent::Kind::Change;
    // The name is present only when len is above 0; events about the folder itself carry none.
    ev.paths.push_back(e->len > 0 ? folder / e->name : folder);
    callback(ev);
  }
}

void FolderWatcher::Impl::run() {
  loop();
  // This must stay the last step, as no member may be touched after the delete.
  if (orphaned) delete this;
}

void FolderWatcher::Impl::loop() {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop descriptor is checked first, so a request to end wins over events still waiting to
    // be read.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t n = ::read(inotify.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      callback(std::unexpected(errno_text(errno)));
      return;
    }
    deliver(buf, n);
  }
}

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::create(Callback callback) {
  auto impl = std::make_unique<Impl>();
  impl->callback = std::move(callback);
  impl->inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!impl->inotify) return fail(Error(errno_text(errno)).set_os_error(errno));
  impl->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->stop) return fail(Error(errno_text(errno)).set_os_error(errno));
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

Status FolderWatcher::watch(const fs::path& folder) {
  // One watcher serves one folder for its whole life. If adding the watch fails below, no thread
  // has started and watch may be called again.
  if (impl_->thread.joinable()) return fail("already watching");
  if (::inotify_add_watch(impl_->inotify.get(), folder.c_str(), kMask | IN_ONLYDIR) < 0)
    return fail(Error(errno_text(errno)).set_os_error(errno));
  impl_->folder = folder;
  // The folder is set before the thread starts because deliver reads it without a lock.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  return {};
}

FolderWatcher::~FolderWatcher() {
  if (!impl_->thread.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(impl_->stop.get(), &one, sizeof one);
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    // Dropped on its own thread (the last owner let go inside a callback):
    // the thread ends after that callback and frees what it runs on.
    impl_->thread.detach();
    impl_->orphaned = true;
    (void)impl_.release();
    return;
  }
  // Waits for a running callback to return, so the destroying thread must not hold a lock which
  // that callback needs.
  impl_->thread.join();
}

}  // namespace zu::pass
