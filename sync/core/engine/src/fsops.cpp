#include "zu/sync/engine/fsops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zu::sync {
namespace {

std::atomic<const ScopedRenameSeam::Fn*> g_seam{nullptr};

constexpr std::string_view kOsTag = " (os error ";

int sys_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (const auto* seam = g_seam.load()) return (*seam)(from_dir, from, to_dir, to, flags);
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

Error os_error(int err, std::string context) {
  char buf[128];
  std::string text = ::strerror_r(err, buf, sizeof buf);
  text += kOsTag;
  text += std::to_string(err);
  text += ')';
  Error e(std::move(text));
  if (!context.empty()) e.context(std::move(context));
  return e;
}

int os_error_code(std::string_view cause) {
  if (!cause.ends_with(')')) return 0;
  const std::size_t at = cause.rfind(kOsTag);
  if (at == std::string_view::npos) return 0;
  std::string_view digits = cause.substr(at + kOsTag.size());
  digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 9) return 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string classify_io_error(const Error& error) {
  const auto& chain = error.chain();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    int code = os_error_code(*it);
    // Errors made elsewhere carry only the system's text ("<what>: <strerror>").
    for (int err : {ENOSPC, EDQUOT, EACCES, EPERM}) {
      if (code != 0) break;
      char buf[128];
      const std::string_view text = ::strerror_r(err, buf, sizeof buf);
      if (std::string_view(*it).ends_with(text)) code = err;
    }
    if (code == ENOSPC || code == EDQUOT) return "disk_full";
    if (code == EACCES || code == EPERM) return "permission";
  }
  return "error";
}

Result<RenameResult> rename_noreplace_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                         unsigned flags) {
  if (has_nul(from) || has_nul(to)) return fail(os_error(EINVAL, "renombrar " + from));
  if (sys_renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags) == 0) return RenameResult::Done;
  const int err = errno;
  if (err == EEXIST) return RenameResult::Exists;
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
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return fail(os_error(errno, "renombrar " + from));
  return true;
}

Result<bool> rename_if_absent(const std::string& from, const std::string& to) {
  return rename_if_absent_at(AT_FDCWD, from, to);
}

ScopedRenameSeam::ScopedRenameSeam(Fn fn) : mine_(std::move(fn)), previous_(g_seam.load()) {
  g_seam.store(&mine_);
}

ScopedRenameSeam::~ScopedRenameSeam() { g_seam.store(previous_); }

}  // namespace zu::sync
