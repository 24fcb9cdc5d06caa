/*
 * Sorts vault files in a folder by name, reads and hashes them under a size limit, replaces them
 * atomically, and turns the outcomes into fixed phrases and JSON. load_vault_dir uses the pieces
 * in order: names are classified, the chosen files are read, the merged text is written as the
 * main file, and each merged sibling is hashed again before it is unlinked. One limit,
 * kMaxVaultFileBytes, bounds reading, hashing and writing alike. System failures travel as errno
 * values inside VaultIoError and become words only in text() or category(). Nothing here keeps
 * state between calls.
 */
#include "zu/pass/vault/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zu/fd.hpp"
#include "zu/files.hpp"
#include "zu/os_error.hpp"
#include "zu/unicode.hpp"
#include "zu/pass/vault/folder_io.hpp"

namespace zu::pass {

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

// --- Names

VaultFileKind classify_vault_file_name(std::string_view name) {
  // Comparing the lowered name makes the match ignore case, so kMainVaultName has to be lower case
  // itself to match. On a case-sensitive filesystem several entries can therefore be Main at once;
  // list_folder keeps the most recently modified one and treats the others as siblings. The view
  // below points into this string, which must outlive it.
  const SecretString lowered = unicode_lower(name);
  const std::string_view n = lowered.view();
  // The leading dot also hides the temporary files that write_vault_file_atomic makes, so a load
  // never takes a half-written one for a vault.
  if (n.empty() || n.front() == '.' || n.front() == '~') return VaultFileKind::Ignored;
  if (n.size() < 4 || ends_with(n, ".tmp") || n.size() == 4) return VaultFileKind::Ignored;
  if (ends_with(n, ".part") || n.size() < 8 || ends_with(n, ".partial")) return VaultFileKind::Ignored;
  if (n == kMainVaultName) return VaultFileKind::Main;
  // Sync tools and users add text in the middle of a name, so only the two ends are checked:
  // "Zupass-Vault (2).zupass" is lowered, passes both tests and becomes a Sibling. The main name
  // has the same chance to match, which is why it is tested first.
  if (n.starts_with("zupass-vault") && ends_with(n, ".zupass")) return VaultFileKind::Sibling;
  return VaultFileKind::Ignored;
}

// --- Errors

std::string_view io_error_category(int err) noexcept {
  // Each result is a string literal, so the returned view stays valid however long the caller
  // keeps it. Codes without a case of their own share the default phrase.
  switch (err) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case EIO: return "input/output error";
    case ENOSPC: return "no storage space";
    case EDQUOT: return "quota exceeded";
    case EROFS: return "read-only filesystem or storage medium";
    case EMFILE:
    case ENFILE: return "too many open files";
    case ENOMEM: return "out of memory";
    case ENAMETOOLONG: return "invalid filename";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ESTALE: return "stale network file handle";
    case EBUSY: return "resource busy";
    case ETIMEDOUT: return "timed out";
    case EINVAL: return "invalid input parameter";
    case EFBIG: return "file too large";
    case EEXIST: return "entity already exists";
    case ENOTEMPTY: return "directory not empty";
    case EXDEV: return "cross-device link or rename";
    case EMLINK: return "too many links";
    case ETXTBSY: return "executable file busy";
    case ESPIPE: return "seek on unseekable file";
    case E2BIG: return "argument list too long";
    case EAGAIN: return "operation would block";
    case EINTR: return "operation interrupted";
    case EINPROGRESS: return "in progress";
    case EDEADLK: return "deadlock";
    case ENOSYS:
    case ENOTSUP: return "unsupported";
    case EPIPE: return "broken pipe";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset";
    case ECONNABORTED: return "connection aborted";
    case ENOTCONN: return "not connected";
    case EADDRINUSE: return "address in use";
    case EADDRNOTAVAIL: return "address not available";
    case ENETDOWN: return "network down";
    case ENETUNREACH: return "network unreachable";
    case EHOSTUNREACH: return "host unreachable";
    default: return "uncategorized error";
  }
}

std::string VaultIoError::text() const {
  // The code is read only for Os and the message only for Other, where an empty message still
  // gives some text.
  switch (kind) {
    case Kind::Os: return os_error_text(code);
    case Kind::WriteZero: return "failed to write whole buffer";
    case Kind::ReadBackMismatch: return "read-back mismatch";
    case Kind::TooLarge: return "vault file too large (over 64 MiB)";
    case Kind::Other: return message.empty() ? std::string("other error") : message;
  }
  return message;
}

// The coarse counterpart of text(): it leaves out the message and the system's own wording.
// probe_vault_file and load_vault_dir put this phrase in the detail of an unreachable problem.
std::string_view VaultIoError::category() const noexcept {
  switch (kind) {
    case Kind::Os: return io_error_category(code);
    case Kind::WriteZero: return "write zero";
    case Kind::ReadBackMismatch:
    case Kind::TooLarge: return "other error";
    case Kind::Other: return "uncategorized error";
  }
  return "uncategorized error";
}

// --- JSON forms

json::OrderedValue vault_file_problem_to_json(const VaultFileProblem& problem) {
  json::OrderedValue out = json::OrderedValue::object();
  // Only two kinds carry a second key, so a reader of the JSON must look at "kind" before
  // expecting "detail" or "vault_id".
  switch (problem.kind) {
    case VaultFileProblem::Kind::Unreachable:
      out["kind"] = "unreachable";
      out["detail"] = problem.detail;
      break;
    case VaultFileProblem::Kind::NewerVersion: out["kind"] = "newerVersion"; break;
    case VaultFileProblem::Kind::DifferentVault:
      out["kind"] = "differentVault";
      out["vault_id"] = problem.vault_id;
      break;
    case VaultFileProblem::Kind::Damaged: out["kind"] = "damaged"; break;
  }
  return out;
}

json::OrderedValue vault_load_result_to_json(const VaultLoadResult& r) {
  // One lambda serves both lists of strings and lists of paths; the branch is chosen at compile
  // time, so a path is never handed to push_back unconverted. An empty list still yields an empty
  // array, not a missing key.
  const auto texts = [](const auto& list) {
    json::OrderedValue a = json::OrderedValue::array();
    for (const auto& s : list) {
      if constexpr (std::is_same_v<std::decay_t<decltype(s)>, fs::path>) {
        a.push_back(s.string());
      } else {
        a.push_back(s);
      }
    }
    return a;
  };
  // The raw file texts in damaged_main and written_main are not part of the JSON.
  json::OrderedValue out = json::OrderedValue::object();
  out["changedLocal"] = r.changed_local;
  out["wroteMain"] = r.wrote_main;
  out["rollback"] = r.rollback;
  out["rollbackDevices"] = texts(r.rollback_devices);
  out["conflictCopies"] = texts(r.conflict_copies);
  out["deletedFiles"] = texts(r.deleted_files);
  out["ignoredFiles"] = texts(r.ignored_files);
  out["headerChanged"] = r.header_changed;
  return out;
}

// --- Reading

namespace folder_detail {

// The file's size from its metadata (following symlinks).
std::expected<std::uint64_t, VaultIoError> file_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(VaultIoError::os(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// The whole file, after its size was checked against the limit; never reads
// more than the limit, also when the file grows meanwhile.
std::expected<std::string, VaultIoError> read_vault_bytes(const fs::path& path) {
  auto size = folder_detail::file_size(path);
  if (!size) return std::unexpected(size.error());
  // This refuses an oversized file before any buffer is allocated. The size was taken by path
  // before the open, so it is only a first estimate and the loop below checks the limit again.
  if (*size > kMaxVaultFileBytes) return std::unexpected(VaultIoError::too_large());
  const UniqueFd fd = open_fd(path.c_str(), O_RDONLY);
  if (!fd) return std::unexpected(VaultIoError::os(errno));
  std::string out;
  // Room for the whole file and one byte more (to see the end), not zeroed
  // first: the read fills it, and what it does not fill is cut off below.
  out.resize_and_overwrite(static_cast<std::size_t>(*size) + 1, [](char*, std::size_t n) { return n; });
  std::size_t len = 0;
  for (;;) {
    // The buffer is full, so the file has grown since it was measured. With a measured size of
    // 1000 the buffer holds 1001 bytes; once those are filled it grows to 1001 * 2 + 4096 = 6098.
    // Growth stops at one byte over the limit, and filling that byte proves the file too large.
    if (len == out.size()) {
      if (out.size() > kMaxVaultFileBytes) {
        return std::unexpected(VaultIoError::too_large());
      }
      out.resize(std::min<std::size_t>(out.size() * 2 + 4096, kMaxVaultFileBytes + 1));
    }
    const ssize_t n = read_full(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) return std::unexpected(VaultIoError::os(errno));
    len += static_cast<std::size_t>(n);
    // A short count from read_full is taken as the end of the file. An unchanged file ends here in
    // the first pass, because of the spare byte.
    if (len < out.size()) break;  // the end came first
  }
  if (len > kMaxVaultFileBytes) return std::unexpected(VaultIoError::too_large());
  out.resize(len);
  return out;
}

}  // namespace folder_detail

// Reads in pieces of 256 KiB, so the whole file is never held in memory. Every failure, an
// oversized file included, gives nullopt, which equals no digest; load_vault_dir therefore keeps a
// sibling it cannot read again.
std::optional<crypto::Blake3Digest> digest_vault_file(const fs::path& path) {
  const UniqueFd fd = open_fd(path.c_str(), O_RDONLY);
  if (!fd) return std::nullopt;
  crypto::Blake3 hash;
  std::vector<std::uint8_t> piece(std::size_t{1} << 18);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = read_full(fd.get(), piece.data(), piece.size());
    if (n < 0) return std::nullopt;
    const auto got = static_cast<std::size_t>(n);
    total += got;
    if (total > kMaxVaultFileBytes) return std::nullopt;
    hash.update(std::span<const std::uint8_t>(piece.data(), got));
    // A file of exactly 524288 bytes fills two pieces, and the third read gets 0 bytes and
    // finishes the hash. An empty file finishes in the first pass with the hash of no bytes.
    if (got < piece.size()) return hash.finish();  // the end came first
  }
}

// The step that stops decides the answer: no size means missing, a failed read means unreachable,
// a failed parse means newer version or damaged. No key is involved, so a returned file has only
// been parsed, not opened.
VaultProbe probe_vault_file(const fs::path& folder) {
  const fs::path path = folder / kMainVaultName;
  if (!folder_detail::file_size(path)) return VaultFileMissing{};
  auto bytes = folder_detail::read_vault_bytes(path);
  if (!bytes) return VaultFileProblem::unreachable(std::string(bytes.error().category()));
  auto file = parse_vault_file(*bytes);
  if (!file) {
    // A newer format also arrives as a parse error, so it has to be told apart before the rest is
    // called damaged.
    if (file.error().is_newer_version()) return VaultFileProblem::newer_version();
    return VaultFileProblem::damaged();
  }
  return std::move(*file);
}

// --- Writing

std::expected<void, VaultIoError> check_vault_file_size(std::string_view bytes) {
  if (bytes.size() > kMaxVaultFileBytes) return std::unexpected(VaultIoError::too_large());
  return {};
}

std::expected<void, VaultIoError> write_vault_file_atomic(const fs::path& folder, std::string_view name,
                                                          std::string_view bytes) {
  // Checked before anything touches the disk. The limit is the one read_vault_bytes applies, so a
  // text that a later load would refuse for its size never replaces a readable file.
  if (auto fits = check_vault_file_size(bytes); !fits) return fits;
  AtomicWriteOptions opts;
  // Only the owner may read or write the file.
  opts.mode = 0600;
  std::string temp_name = ".";
  temp_name.append(name);
  temp_name.append(".tmp");
  // The temporary file sits in the same folder as its target, since a rename cannot cross
  // filesystems. For the name "a.zupass" it is ".a.zupass.tmp", which classify_vault_file_name
  // ignores.
  opts.temp = folder / temp_name;
  opts.verify = true;
  AtomicWriteFailure why;
  // The options hold a pointer to this local, which tells afterwards how far the write got; it
  // must stay alive until the call returns.
  opts.failure = &why;
  Status s = write_file_atomic(folder / std::string(name), bytes, opts);
  if (s) return {};
  // After the rename: the new bytes are in place and were read back before it;
  // a folder that cannot be flushed is not a failed write.
  if (why.in_place()) return {};
  switch (why.kind) {
    case AtomicWriteFailure::Kind::NoProgress:
      return std::unexpected(VaultIoError{VaultIoError::Kind::WriteZero, 0, {}});
    case AtomicWriteFailure::Kind::ReadBackMismatch:
      return std::unexpected(VaultIoError{VaultIoError::Kind::ReadBackMismatch, 0, {}});
    case AtomicWriteFailure::Kind::TempReplaced:
      return std::unexpected(VaultIoError{VaultIoError::Kind::Other, 0, "temporary file was replaced"});
    case AtomicWriteFailure::Kind::System:
      break;
  }
  // Reached for System failures. A nonzero errno is kept as a code so that category() can name it;
  // without one only the message is left to pass on.
  if (int err = s.error().os_error()) return std::unexpected(VaultIoError::os(err));
  return std::unexpected(VaultIoError{VaultIoError::Kind::Other, 0, s.error().message()});
}

}  // namespace zu::pass
