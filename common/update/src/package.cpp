#include "zu/update/package.hpp"

#include <fcntl.h>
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

}  // namespace

bool package_matches(const std::filesystem::path& path, const SignedPackage& signed_package) {
  UniqueFd fd = open_fd(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != signed_package.size) return false;
  crypto::Sha256 hash;
  std::vector<std::uint8_t> block(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    hash.update(std::span(block.data(), static_cast<std::size_t>(n)));
  }
  if (total != signed_package.size) return false;
  return same_hex_ignoring_case(hex_encode(hash.finish()), signed_package.sha256);
}

Status download_package(const HttpGet& request, const std::filesystem::path& dir, const std::string& name,
                        const SignedPackage& signed_package, const std::function<void(std::uint64_t)>& progress) {
  const auto final_path = dir / name;
  const auto part = dir / (name + ".part");
  UniqueFd out;
  crypto::Sha256 hash;
  std::uint64_t total = 0;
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
        progress(total);
        return {};
      });
  if (!fetched) return fetched;
  if (fsync_fd(out.get()) != 0) return fail(errno_error("escribir " + part.string(), errno));
  out.reset();
  if (total != signed_package.size || !same_hex_ignoring_case(hex_encode(hash.finish()), signed_package.sha256)) {
    drop_part();
    return fail("el paquete no coincide con lo firmado");
  }
  if (::rename(part.c_str(), final_path.c_str()) != 0)
    return fail(errno_error("renombrar " + part.string(), errno));
  (void)fsync_dir(dir);
  return {};
}

}  // namespace zu::update
