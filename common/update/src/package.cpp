/*
 * Compares package files with their signed size and SHA-256, either on disk, while copying them
 * into sealed memory, or while downloading. The first two share read_matching, which hashes a
 * descriptor block by block and can pass each block on. The download hashes chunks as they arrive
 * and gives the file its final name only after the digest agrees.
 */
#include "zu/update/package.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/fd.hpp"
#include "zu/files.hpp"
#include "zu/os_error.hpp"

namespace zu::update {

namespace {

bool same_hex_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::string_view kMismatch = "el paquete no coincide con lo firmado";

// Reads an open regular file to its end, each block hashed and handed to
// `sink`: whether it had exactly the signed size and digest. An error of the
// sink or of a read gives false.
bool read_matching(int fd, const SignedPackage& signed_package,
                   const std::function<bool(std::span<const std::uint8_t>)>& sink) {
  // The open descriptor is examined, not the path, so the file checked is the file read.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A wrong size is settled here without hashing anything.
  if (static_cast<std::uint64_t>(st.st_size) != signed_package.size) return false;
  crypto::Sha256 hash;
  std::vector<std::uint8_t> block(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    const std::span<const std::uint8_t> got(block.data(), static_cast<std::size_t>(n));
    // A file that grows while it is read is not the signed one.
    if (got.size() > signed_package.size - total) return false;
    total += got.size();
    hash.update(got);
    if (sink && !sink(got)) return false;
  }
  // Catches a file that was shortened after its size was taken.
  if (total != signed_package.size) return false;
  return same_hex_ignoring_case(hex_encode(hash.finish()), signed_package.sha256);
}

std::string lower_hex(std::string_view hex) {
  std::string out(hex);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool package_matches(const std::filesystem::path& path, const SignedPackage& signed_package) {
  UniqueFd fd = open_fd(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd) return false;
  return read_matching(fd.get(), signed_package, {});
}

Result<SealedPackages> seal_verified_packages(const std::vector<PackageFile>& files) {
  // Without MFD_ALLOW_SEALING the seals added at the end would be refused.
  unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
#ifdef MFD_EXEC
  flags |= MFD_EXEC;  // the engine runs its copy
#endif
  UniqueFd copy(::memfd_create("zu-package", flags));
  if (!copy) return fail(errno_error("memfd_create", errno));
  SealedPackages sealed;
  for (const auto& file : files) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which read_matching then turns away as not
    // a regular file.
    UniqueFd in = open_fd(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    // A link at the name is not the package that was downloaded there.
    if (!in) return fail(errno == ELOOP ? Error(std::string(kMismatch)) : errno_error(file.path.string(), errno));
    int write_error = 0;
    const bool matches = read_matching(in.get(), file.signed_package, [&](std::span<const std::uint8_t> block) {
      const auto written = write_all(copy.get(), block);
      // read_matching answers false both for a mismatch and for a failed copy; this value tells
      // them apart. EIO is used when the failed write gave no error number.
      if (!written.ok()) write_error = written.error != 0 ? written.error : EIO;
      return written.ok();
    });
    if (write_error != 0) return fail(errno_error("memfd", write_error));
    if (!matches) return fail(std::string(kMismatch));
    // Pieces are listed in the order of their bytes, so one starts at the sum of the sizes before
    // it: after a piece of 100 bytes the next is at offset 100.
    sealed.pieces.push_back({file.path.filename().string(), file.signed_package.size,
                             lower_hex(file.signed_package.sha256)});
  }
  // F_SEAL_SEAL comes with the others so that the set of seals is final.
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail(errno_error("memfd", errno));
  // A writable descriptor would keep the copy from being executed (ETXTBSY):
  // only a read-only one is kept.
  const std::string self = "/proc/self/fd/" + std::to_string(copy.get());
  // Opening through /proc gives a new description, read-only and at offset 0, where a duplicate
  // would keep write access. It also keeps the memory file alive once `copy` closes.
  sealed.fd = open_fd(self.c_str(), O_RDONLY);
  if (!sealed.fd) return fail(errno_error("memfd", errno));
  return sealed;
}

// The name works only within this process and while sealed.fd is open.
std::string sealed_copy_path(const SealedPackages& sealed) { return "/proc/self/fd/" + std::to_string(sealed.fd.get()); }

Status download_package(const HttpGet& request, const std::filesystem::path& dir, const std::string& name,
                        const SignedPackage& signed_package, const std::function<void(std::uint64_t)>& progress) {
  const auto final_path = dir / name;
  // In the same directory as the final name, so the rename stays within one file system.
  const auto part = dir / (name + ".part");
  UniqueFd out;
  crypto::Sha256 hash;
  std::uint64_t total = 0;
  // Closes the file before removing its name.
  const auto drop_part = [&] {
    out.reset();
    ::unlink(part.c_str());
  };
  auto fetched = http_get(
      request,
      [&]() -> Status {
        // A link planted at the ".part" name is replaced, never written through.
        ::unlink(part.c_str());
        out = open_fd(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (!out) return fail(errno_error("crear " + part.string(), errno));
        return {};
      },
      [&](std::span<const std::uint8_t> chunk) -> Status {
        if (chunk.size() > signed_package.size - total) {
          drop_part();
          return fail("el paquete es más grande de lo firmado");
        }
        total += chunk.size();
        hash.update(chunk);
        auto written = write_all(out.get(), chunk);
        if (!written.ok()) return fail(errno_error("escribir " + part.string(), written.error));
        // Called without a test for emptiness, so the caller must supply a function.
        progress(total);
        return {};
      });
  if (!fetched) return fetched;
  // A successful fetch means on_start ran, so `out` is open even for an empty body. Flushing
  // before the rename keeps a crash from leaving the final name on incomplete data.
  if (fsync_fd(out.get()) != 0) return fail(errno_error("escribir " + part.string(), errno));
  out.reset();
  if (total != signed_package.size || !same_hex_ignoring_case(hex_encode(hash.finish()), signed_package.sha256)) {
    drop_part();
    return fail("el paquete no coincide con lo firmado");
  }
  // Replaces an older file of that name in one step. The result of the directory flush after it is
  // ignored, since the package is already in place.
  if (::rename(part.c_str(), final_path.c_str()) != 0)
    return fail(errno_error("renombrar " + part.string(), errno));
  (void)fsync_dir(dir);
  return {};
}

}  // namespace zu::update
