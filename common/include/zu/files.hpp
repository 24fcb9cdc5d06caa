// Files on disk: atomic replacement (a crash leaves the old bytes or the new
// ones, never a mix), whole-file reads with a size cap, and private folders
// (0700, owned by the user). Every descriptor opened here is close-on-exec and
// every failure comes back as an Error naming the step and the system's reason.
//
// Thread safety: the functions are safe to call from any thread. The fault
// seam below is process-wide; set it only while no other thread writes files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/seam.hpp"

namespace zu {

namespace file_faults {
// The steps of write_file_atomic, in order.
enum class Step { Open, Write, Sync, Close, ReadBack, Rename, SyncDir };
}  // namespace file_faults

// What a failed write_file_atomic ran into, beyond its error text (the
// system's error number, when there is one, is the Error's os_error()).
struct AtomicWriteFailure {
  enum class Kind {
    System,            // the system refused a step
    NoProgress,        // a write call wrote nothing
    ReadBackMismatch,  // the temporary file did not read back as written
    TempReplaced,      // another file took the temporary file's place
  };
  file_faults::Step step = file_faults::Step::Open;
  Kind kind = Kind::System;
  // Steps from Rename on failed after the new bytes were put in place.
  bool in_place() const noexcept { return step == file_faults::Step::SyncDir; }
};

struct AtomicWriteOptions {
  // Exact mode of the new file; the umask does not apply.
  mode_t mode = 0600;
  // Temporary file, on the same file system as the target. Empty: target + ".tmp".
  std::filesystem::path temp;
  // Read the temporary file back and compare it before it replaces the target.
  bool verify = false;
  // When set, a failure also says which step failed and how.
  AtomicWriteFailure* failure = nullptr;
};

// Replaces target with bytes: writes a fresh temporary file (never through a
// symlink; a leftover at that path is removed first), syncs it, renames it over
// the target and syncs the folder. Before the rename, a failure removes the
// temporary file and leaves the target as it was. A failure of the final folder
// sync is reported too: the new bytes are in place but not known to be durable.
// Writes to one target (or one temporary path) must not overlap: serialize them.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& opts = {});

// The whole file; more than max_bytes is an error ("too large"). Symlinks are
// followed. Errors carry the system's reason.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// As read_file, but a missing file (ENOENT, and only that) gives nullopt.
// Any other failure (a folder, no permission, a broken path) is an error, so a
// caller never mistakes an unreadable file for one it may recreate.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t max_bytes);

// Creates the folder and any missing parents with mode exactly 0700. An existing
// folder is accepted as it is (its mode is left alone); a non-folder anywhere on
// the path, or a symlink as the last component, is an error. Symlinks to folders
// among the parents are followed.
Status create_private_dir(const std::filesystem::path& path);

// The folder must be a real directory (not a symlink), owned by the effective
// user, with no permission bits for group or others.
Status check_private_dir(const std::filesystem::path& path);

// Flushes a folder's entries (after creating, renaming or removing in it).
Status fsync_dir(const std::filesystem::path& path);

}  // namespace zu

// Test-only: injects faults into write_file_atomic. Unused, it costs one atomic
// load per write_file_atomic call.
namespace zu::file_faults {

// Lower-case name of a step, as used in error texts ("read-back", "sync-dir").
std::string_view step_name(Step step) noexcept;

struct Faults {
  // Replaces ::write on the temporary file (return a short count, or -1 with errno set).
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  // Asked before a step runs (before each write call for Write; ReadBack only
  // when verifying); a non-zero errno makes that step fail with it.
  std::function<int(Step)> fail_at;
  // Asked after a step succeeded (after each write call for Write); true stops
  // write_file_atomic there, as if the process had died: an error comes back
  // and nothing on disk is cleaned up.
  std::function<bool(Step)> crash_at;
  // Alters what the verify step read back before it is compared.
  std::function<void(std::string& read_back)> corrupt_read_back;
};

// Installs faults for its lifetime; scopes nest, the inner one replacing the outer.
class ScopedFileFaults : public ScopedSeam<Faults> {
 public:
  explicit ScopedFileFaults(Faults faults);
};

}  // namespace zu::file_faults
