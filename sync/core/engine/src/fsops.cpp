/*
 * Renames files without replacing an existing target, and turns system errors into Error values
 * and short classes. The renames go through one wrapper around renameat2, which a scoped seam can
 * replace. The lower functions report an occupied target or an unsupported flag as results;
 * rename_if_absent_at builds a yes or no on them, with a fallback where the flag isn't supported.
 */
#include "zu/sync/engine/fsops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "zu/os_error.hpp"

namespace zu::sync {
namespace {

Seam<RenameFn> g_seam;

int sys_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (const auto* seam = g_seam.get()) return (*seam)(from_dir, from, to_dir, to, flags);
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

Error os_error(int err, std::string context) {
  Error e(os_error_text(err));
  e.set_os_error(err);
  if (!context.empty()) e.context(std::move(context));
  return e;
}

std::string classify_io_error(const Error& error) {
  switch (error.os_error()) {
    case ENOSPC:
    case EDQUOT: return "disk_full";
    case EACCES:
    case EPERM: return "permission";
    default: return "error";
  }
}

Result<RenameResult> rename_noreplace_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                         unsigned flags) {
  // c_str() ends at the first NUL, so such a name would make the kernel act on a shorter,
  // different path.
  if (has_nul(from) || has_nul(to)) return fail(os_error(EINVAL, "renombrar " + from));
  if (sys_renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags) == 0) return RenameResult::Done;
  // Saved at once, as later calls may overwrite errno.
  const int err = errno;
  if (err == EEXIST) return RenameResult::Exists;
  // A filesystem that doesn't know the flag answers EINVAL, an older kernel ENOSYS.
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) return RenameResult::Unsupported;
  return fail(os_error(err, "renombrar " + from));
}

Result<RenameResult> rename_noreplace(const std::string& from, const std::string& to, unsigned flags) {
  return rename_noreplace_at(AT_FDCWD, from, AT_FDCWD, to, flags);
}

Result<bool> rename_if_absent_at(int dir, const std::string& from, const std::string& to) {
  const RenameResult r = ZU_TRY(rename_noreplace_at(dir, from, dir, to, kRenameNoReplace));
  if (r == RenameResult::Done) return true;
  if (r == RenameResult::Exists) return false;
  struct stat st{};
  // Links aren't followed, so a dangling link also counts as an occupied name.
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return fail(os_error(errno, "renombrar " + from));
  return true;
}

Result<bool> rename_if_absent(const std::string& from, const std::string& to) {
  return rename_if_absent_at(AT_FDCWD, from, to);
}

ScopedRenameSeam::ScopedRenameSeam(Fn fn) : ScopedSeam(g_seam, std::move(fn)) {}

}  // namespace zu::sync
