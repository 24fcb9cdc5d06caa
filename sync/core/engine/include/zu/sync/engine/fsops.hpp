// The file-system primitives every placement of the engine rests on: errors of
// the operating system carried with their errno, the classification of a
// failure by that errno into the short word a folder's status shows, and the two renames
// (never replacing, and exchanging) with their fallback where the file system
// lacks renameat2. Safe from any thread; the rename seam is process-wide and
// is replaced only by tests while no other thread renames.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/seam.hpp"

namespace zu::sync {

// An Error for errno err: "<system text> (os error <n>)", carrying err as its
// os_error(), with the given context (often a verb and a path) added when not
// empty.
Error os_error(int err, std::string context = {});

// "disk_full" (ENOSPC, EDQUOT), "permission" (EACCES, EPERM) or "error",
// decided by the system's error number the error carries (os_error()); its
// texts are never read.
std::string classify_io_error(const Error& error);

inline constexpr unsigned kRenameNoReplace = 1;  // RENAME_NOREPLACE
inline constexpr unsigned kRenameExchange = 2;   // RENAME_EXCHANGE

enum class RenameResult { Done, Exists, Unsupported };

// One renameat2 call relative to the current directory.
Result<RenameResult> rename_noreplace(const std::string& from, const std::string& to, unsigned flags);
// The same with each name relative to an open folder (AT_FDCWD for none).
Result<RenameResult> rename_noreplace_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                         unsigned flags);

// Moves from to to when nothing is at to (a link there counts as something):
// true moved, false taken. Without renameat2 it checks and renames, which is
// not atomic against a file appearing between the two steps.
Result<bool> rename_if_absent(const std::string& from, const std::string& to);
// The same for two names of one open folder (AT_FDCWD: paths).
Result<bool> rename_if_absent_at(int dir, const std::string& from, const std::string& to);

// Test-only: replaces the renameat2 system call (same contract: 0, or -1 with
// errno set) for its lifetime.
using RenameFn = std::function<int(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)>;
class ScopedRenameSeam : public ScopedSeam<RenameFn> {
 public:
  using Fn = RenameFn;
  explicit ScopedRenameSeam(Fn fn);
};

}  // namespace zu::sync
