/*
 * Reads and replaces whole files and creates or checks private folders, with errors that name the
 * path. An atomic write fills a temporary file, syncs and closes it, optionally compares it with
 * the input, renames it over the target and syncs the folder, so the target path holds either the
 * old or the complete new content. AtomicWriter notes each step before it starts, for the failure
 * report, and tracks whether the temporary file is still its own to remove. Injected faults enter
 * through g_faults, which write_file_atomic fetches once per call.
 */
#include "zu/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "zu/fd.hpp"
#include "zu/os_error.hpp"
#include "zu/secret.hpp"

namespace zu {

namespace {

namespace fs = std::filesystem;
using file_faults::Faults;
using file_faults::Step;

Seam<Faults> g_faults;

// Takes err by value because building the text may change errno before it is used.
Error sys_error(std::string_view what, const fs::path& path, int err) {
  std::string text(what);
  text += ' ';
  text += path.string();
  return errno_error(text, err);
}

// Makes changes to the folder's entries, such as a rename or a new subfolder, survive a power
// loss; syncing a file does not promise that for its name.
Status sync_folder(const fs::path& dir) {
  UniqueFd fd = open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(sys_error("opening folder", dir, errno));
  if (fsync_fd(fd.get()) != 0) return fail(sys_error("syncing folder", dir, errno));
  return {};
}

// One write_file_atomic call. Owns the temporary file until the rename.
class AtomicWriter {
 public:
  AtomicWriter(const fs::path& target, fs::path temp, const Faults* faults)
      : target_(target), temp_(std::move(temp)), faults_(faults) {}

  ~AtomicWriter() {
    fd_.reset();
    // Cleans up after a failure between creation and rename. Later the name no longer belongs to
    // this writer.
    if (owns_temp_) ::unlink(temp_.c_str());
  }

  Status run(std::string_view bytes, const AtomicWriteOptions& opts) {
    Status s = steps(bytes, opts);
    // The caller's struct is filled only on failure and stays untouched on success.
    if (!s && opts.failure) *opts.failure = failure_;
    return s;
  }

 private:
  // The order carries the guarantee: contents are synced before the rename, or a power loss could
  // leave the target name on incomplete data. Each crashed() check follows its step's success, so
  // a simulated death leaves the files as that step left them.
  Status steps(std::string_view bytes, const AtomicWriteOptions& opts) {
    failure_.step = Step::Open;
    if (Status s = create(opts.mode); !s) return s;
    if (crashed(Step::Open)) return crash(Step::Open);
    failure_.step = Step::Write;
    if (Status s = write_bytes(bytes); !s) return s;
    failure_.step = Step::Sync;
    if (Status s = sync(); !s) return s;
    if (crashed(Step::Sync)) return crash(Step::Sync);
    failure_.step = Step::Close;
    if (Status s = close(); !s) return s;
    if (crashed(Step::Close)) return crash(Step::Close);
    if (opts.verify) {
      failure_.step = Step::ReadBack;
      if (Status s = read_back(bytes); !s) return s;
      if (crashed(Step::ReadBack)) return crash(Step::ReadBack);
    }
    failure_.step = Step::Rename;
    if (Status s = rename(); !s) return s;
    if (crashed(Step::Rename)) return crash(Step::Rename);
    // From here on the target already has the new content. A failure means only that the rename
    // may not survive a power loss.
    failure_.step = Step::SyncDir;
    fs::path dir = target_.parent_path();
    // A bare name such as "a.txt" has an empty parent path, which cannot be opened.
    if (dir.empty()) dir = ".";
    if (int e = injected(Step::SyncDir)) return fail(sys_error("syncing folder", dir, e));
    if (Status s = sync_folder(dir); !s) return s;
    if (crashed(Step::SyncDir)) return crash(Step::SyncDir);
    return {};
  }

  std::unexpected<Error> fail_as(AtomicWriteFailure::Kind kind, std::string text) {
    failure_.kind = kind;
    return fail(std::move(text));
  }
  // Returns the errno value to pretend, or 0 to let the real call run.
  int injected(Step step) const { return faults_ && faults_->fail_at ? faults_->fail_at(step) : 0; }
  bool crashed(Step step) const { return faults_ && faults_->crash_at && faults_->crash_at(step); }

  // A simulated death: the descriptor goes as the kernel would close it, the
  // files stay as they are.
  Status crash(Step step) {
    fd_.reset();
    // Keeps the destructor from removing the temporary file, which a dead process would also leave
    // behind.
    owns_temp_ = false;
    std::string text = "writing " + target_.string() + ": stopped after ";
    text += file_faults::step_name(step);
    text += " (injected crash)";
    return fail(std::move(text));
  }

  Status create(mode_t mode) {
    if (int e = injected(Step::Open)) return fail(sys_error("creating", temp_, e));
    // O_EXCL with O_NOFOLLOW: never open whatever already sits at the path,
    // symlinks included.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    // The mask drops file type bits, so a mode taken from stat such as 0100600 becomes 0600.
    UniqueFd fd = open_fd(temp_.c_str(), flags, mode & 07777);
    if (!fd && errno == EEXIST) {
      // A leftover of an earlier crash, or something planted; unlink removes a
      // symlink itself, not what it points at.
      if (::unlink(temp_.c_str()) != 0 && errno != ENOENT)
        return fail(sys_error("removing stale", temp_, errno));
      // Tried once more only. If the path is taken again in between, O_EXCL fails and the error is
      // reported below.
      fd = open_fd(temp_.c_str(), flags, mode & 07777);
    }
    if (!fd) return fail(sys_error("creating", temp_, errno));
    fd_ = std::move(fd);
    // Set before the calls that can still fail, so that their error returns also remove the new
    // file.
    owns_temp_ = true;
    // The umask may have cleared bits the caller asked for.
    if (::fchmod(fd_.get(), mode & 07777) != 0) return fail(sys_error("setting mode of", temp_, errno));
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail(sys_error("creating", temp_, errno));
    // Device and inode identify the created file once the descriptor is closed; read_back() and
    // rename() compare them with what the path then shows.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return {};
  }

  Status write_bytes(std::string_view bytes) {
    WriteAllOptions how;
    int injected_err = 0;
    bool stopped = false;
    if (faults_) {
      // The seam sits in the call itself; a call that writes nothing ends
      // the loop where the fault or the simulated death happened.
      how.call = [&](int fd, const void* p, std::size_t n) -> ssize_t {
        if (stopped || (injected_err = injected(Step::Write)) != 0) return 0;
        const ssize_t done = faults_->write ? faults_->write(fd, p, n) : ::write(fd, p, n);
        // The bytes of this call are already in the file, so the simulated death leaves a partial
        // temporary file; the next call, if any, returns 0 and ends the loop.
        if (done > 0 && crashed(Step::Write)) stopped = true;
        return done;
      };
    }
    const WriteAllResult r = write_all(fd_.get(), bytes, how);
    // These two checks must come before no_progress, because a call that returned 0 for either
    // reason sets that flag as well. A death on the last bytes sets no flag in the result at all,
    // so only stopped reveals it.
    if (injected_err) return fail(sys_error("writing", temp_, injected_err));
    if (stopped) return crash(Step::Write);
    if (r.error) return fail(sys_error("writing", temp_, r.error));
    if (r.no_progress)
      return fail_as(AtomicWriteFailure::Kind::NoProgress, "writing " + temp_.string() + ": no progress");
    return {};
  }

  Status sync() {
    if (int e = injected(Step::Sync)) return fail(sys_error("syncing", temp_, e));
    if (fsync_fd(fd_.get()) != 0) return fail(sys_error("syncing", temp_, errno));
    return {};
  }

  Status close() {
    const int e = injected(Step::Close);
    // The descriptor is really closed even when a fault is injected.
    const int r = fd_.close();
    if (e) return fail(sys_error("closing", temp_, e));
    // On Linux the descriptor is gone even after EINTR, and fsync already
    // succeeded, so only a real error counts.
    if (r != 0 && errno != EINTR) return fail(sys_error("closing", temp_, errno));
    return {};
  }

  Status read_back(std::string_view expected) {
    if (int e = injected(Step::ReadBack)) return fail(sys_error("reading back", temp_, e));
    // Opened anew by path, since the writing descriptor is closed by now. The inode check below
    // ties it to the file that was written.
    UniqueFd fd = open_fd(temp_.c_str(), O_RDONLY | O_NOFOLLOW);
    if (!fd) return fail(sys_error("reading back", temp_, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(sys_error("reading back", temp_, errno));
    if (st.st_dev != dev_ || st.st_ino != ino_) {
      owns_temp_ = false;  // not ours to remove
      return fail_as(AtomicWriteFailure::Kind::TempReplaced, "reading back " + temp_.string() + ": the file was replaced");
    }
    const auto differ = [this] {
      return fail_as(AtomicWriteFailure::Kind::ReadBackMismatch,
                     "reading back " + temp_.string() + ": contents differ from what was written");
    };
    if (faults_ && faults_->corrupt_read_back) {
      // The test seam alters the whole text as read.
      std::string got(expected.size() + 1, '\0');
      const ssize_t len = read_full(fd.get(), got.data(), got.size());
      if (len < 0) return fail(sys_error("reading back", temp_, errno));
      got.resize(static_cast<std::size_t>(len));
      faults_->corrupt_read_back(got);
      if (got != expected) return differ();
      return {};
    }
    // Compared piece by piece, so a large file needs no buffer of its size;
    // one byte more than expected is asked for, to notice a longer file. The
    // bytes may be a secret, so the buffer wipes itself.
    SecretString piece(std::min<std::size_t>(expected.size() + 1, std::size_t{1} << 18), '\0');
    std::size_t at = 0;
    for (;;) {
      const ssize_t len = read_full(fd.get(), piece.data(), piece.size());
      if (len < 0) return fail(sys_error("reading back", temp_, errno));
      const auto n = static_cast<std::size_t>(len);
      // The length test comes first and keeps the comparison inside expected. With 5 bytes
      // expected the buffer holds 6: a 7-byte file fills it and fails here as 6 > 5, while a
      // 3-byte file matches so far and is caught by the total after the loop.
      if (n > expected.size() - at || piece.view().substr(0, n) != expected.substr(at, n)) return differ();
      at += n;
      // A full buffer may have more behind it. When exactly 262144 bytes are expected, the first
      // round fills the buffer and a second one reads 0 and ends the loop.
      if (n < piece.size()) break;  // the end came first
    }
    if (at != expected.size()) return differ();
    return {};
  }

  Status rename() {
    // An injected error skips both the check and the real rename and goes to the common error
    // return.
    int e = injected(Step::Rename);
    // Someone else's file at our temporary path (an unserialized second writer)
    // must not be installed, nor removed.
    struct stat st {};
    if (!e && ::lstat(temp_.c_str(), &st) == 0 && (st.st_dev != dev_ || st.st_ino != ino_)) {
      owns_temp_ = false;
      return fail_as(AtomicWriteFailure::Kind::TempReplaced, "renaming " + temp_.string() + ": the file was replaced");
    }
    if (!e && ::rename(temp_.c_str(), target_.c_str()) != 0) e = errno;
    if (e) return fail(sys_error("renaming " + temp_.string() + " to", target_, e));
    // The temporary name is free again, and a file that appears there later is someone else's, so
    // the destructor must not unlink it.
    owns_temp_ = false;
    return {};
  }

  // A reference, so the caller's path must outlive the writer.
  const fs::path& target_;
  fs::path temp_;
  const Faults* faults_;
  AtomicWriteFailure failure_;
  UniqueFd fd_;
  // True from creation until the rename, a simulated crash or the discovery that another file took
  // the path.
  bool owns_temp_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The optional is empty only for a missing file with missing_ok set; an existing empty file gives
// an empty string.
Result<std::optional<std::string>> read_impl(const fs::path& path, std::size_t max_bytes,
                                             bool missing_ok) {
  UniqueFd fd = open_fd(path.c_str(), O_RDONLY | O_NOCTTY);
  if (!fd) {
    const int e = errno;
    if (missing_ok && e == ENOENT) return std::optional<std::string>();
    return fail(sys_error("opening", path, e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sys_error("reading", path, errno));
  auto too_large = [&] {
    return fail("reading " + path.string() + ": too large (over " + std::to_string(max_bytes) +
                " bytes)");
  };
  const bool regular = S_ISREG(st.st_mode);
  // Refuses early, before any memory is reserved. For other kinds of file st_size does not tell
  // how much can be read.
  if (regular && static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();

  // Reading one byte past the cap is how a file that grew (or lied about its
  // size, like /proc) shows it is too large.
  const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  std::size_t initial = 4096;
  // The extra byte lets a file of unchanged size finish in one pass: the read comes up one short,
  // which marks the end.
  if (regular && st.st_size > 0) initial = static_cast<std::size_t>(st.st_size) + 1;
  std::string out(std::min(initial, limit), '\0');
  std::size_t len = 0;
  for (;;) {
    // Doubles up to limit, and testing against half of it avoids overflow. With a max_bytes of
    // 10000 and no known size, the buffer goes from 4096 to 8192 to 10001.
    if (len == out.size()) out.resize(out.size() > limit / 2 ? limit : out.size() * 2);
    const ssize_t n = read_full(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) return fail(sys_error("reading", path, errno));
    len += static_cast<std::size_t>(n);
    // Must come before the end test: a file one byte over the cap can end while the buffer still
    // has room.
    if (len > max_bytes) return too_large();
    if (len < out.size()) break;  // the end came first
  }
  out.resize(len);
  return std::optional<std::string>(std::move(out));
}

}  // namespace

Status write_file_atomic(const fs::path& target, std::string_view bytes,
                         const AtomicWriteOptions& opts) {
  // Refuses paths such as "dir/", which end in a slash and name no file.
  if (!target.has_filename()) return fail("writing " + target.string() + ": not a file path");
  fs::path temp = opts.temp;
  // The default lies beside the target and so in the same folder. A path given in opts.temp must
  // be on the target's file system too, because rename cannot cross from one to another.
  if (temp.empty()) {
    temp = target;
    temp += ".tmp";
  }
  AtomicWriter writer(target, std::move(temp), g_faults.get());
  return writer.run(bytes, opts);
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  auto r = read_impl(path, max_bytes, false);
  if (!r) return std::unexpected(std::move(r).error());
  // The inner optional is set whenever r holds a value, as a missing file is an error without
  // missing_ok.
  return std::move(**r);
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path,
                                                       std::size_t max_bytes) {
  return read_impl(path, max_bytes, true);
}

// Creates the missing folders of the path with mode 0700. Folders that already exist keep their
// mode and owner; check_private_dir() is what tests those.
Status create_private_dir(const fs::path& path) {
  if (path.empty()) return fail("creating folder: empty path");
  std::vector<std::string> names;
  // Empty and "." parts are dropped, so "/a//b/./c/" gives a, b, c and the last name is the real
  // leaf.
  for (const fs::path& part : path.relative_path()) {
    std::string name = part.string();
    if (!name.empty() && name != ".") names.push_back(std::move(name));
  }
  // Walk with descriptors so each step looks at the folder just checked.
  fs::path shown = path.has_root_directory() ? path.root_path() : fs::path(".");
  UniqueFd dir = open_fd(shown.c_str(), O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(sys_error("opening folder", shown, errno));
  fs::path parent_shown = shown;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const bool leaf = i + 1 == names.size();
    parent_shown = shown;
    shown = (i == 0 && !path.has_root_directory()) ? fs::path(name) : shown / name;

    // Creating first and accepting EEXIST leaves no gap between a test for the folder and its
    // creation.
    const bool created = ::mkdirat(dir.get(), name.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) return fail(sys_error("creating folder", shown, errno));
    // The new entry is synced in its parent before the walk goes deeper.
    if (created && fsync_fd(dir.get()) != 0)
      return fail(sys_error("syncing folder", parent_shown, errno));

    // A symlink is refused as the last component, and where we just made a
    // folder (something swapped it since).
    const bool no_follow = leaf || created;
    UniqueFd next = open_fd_at(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | (no_follow ? O_NOFOLLOW : 0));
    if (!next) {
      // Saved because fstatat may overwrite errno. The link test comes before ENOTDIR, since
      // opening a symlink with O_DIRECTORY and O_NOFOLLOW can give that error too.
      const int e = errno;
      struct stat st {};
      const bool link = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(st.st_mode);
      if (link && no_follow) return fail("creating folder " + shown.string() + ": is a symlink");
      if (e == ENOTDIR) return fail("creating folder " + shown.string() + ": not a folder");
      return fail(sys_error("opening folder", shown, e));
    }
    // mkdir's mode went through the umask.
    if (created && ::fchmod(next.get(), 0700) != 0)
      return fail(sys_error("setting mode of", shown, errno));
    dir = std::move(next);
  }
  return {};
}

Status check_private_dir(const fs::path& path) {
  const std::string prefix = "checking folder " + path.string() + ": ";
  struct stat st {};
  // lstat looks at the path itself; stat would follow a symlink and hide it from the next check.
  if (::lstat(path.c_str(), &st) != 0) return fail(sys_error("checking folder", path, errno));
  if (S_ISLNK(st.st_mode)) return fail(prefix + "is a symlink, not a real folder");
  if (!S_ISDIR(st.st_mode)) return fail(prefix + "not a folder");
  if (st.st_uid != ::geteuid())
    return fail(prefix + "owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
                std::to_string(::geteuid()));
  // Any permission bit for group or others fails: 0750 & 077 leaves 050, while 0700 leaves 0.
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(prefix + "mode " + mode + " lets group or others in (must be 0700)");
  }
  return {};
}

Status fsync_dir(const fs::path& path) { return sync_folder(path); }

namespace file_faults {

std::string_view step_name(Step step) noexcept {
  switch (step) {
    case Step::Open: return "open";
    case Step::Write: return "write";
    case Step::Sync: return "sync";
    case Step::Close: return "close";
    case Step::ReadBack: return "read-back";
    case Step::Rename: return "rename";
    case Step::SyncDir: return "sync-dir";
  }
  // Reached only by a value outside the steps listed above.
  return "unknown";
}

// Affects write_file_atomic only; the reading and folder functions here never look at g_faults.
ScopedFileFaults::ScopedFileFaults(Faults faults) : ScopedSeam(g_faults, std::move(faults)) {}

}  // namespace file_faults

}  // namespace zu
