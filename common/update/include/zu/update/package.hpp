// Downloaded packages bound to a signed size and SHA-256: the check of a file
// on disk, the sealed in-memory copy that is what gets installed or run, and
// the streaming download into "<name>.part" beside it, renamed to the name
// only when size and digest match. Only common types, for both updaters.
// Blocking; calls on different names may run at once, two on one name must
// not (they would share the ".part" file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/fd.hpp"
#include "zu/update/http.hpp"

namespace zu::update {

struct SignedPackage {
  std::uint64_t size = 0;
  std::string sha256;  // hexadecimal, either case
};

// A regular file of exactly that size whose SHA-256 equals the digest (ASCII
// case ignored), read in 64 KiB blocks. Any error gives false.
bool package_matches(const std::filesystem::path& path, const SignedPackage& signed_package);

// A package file and the signed record it must match.
struct PackageFile {
  std::filesystem::path path;
  SignedPackage signed_package;
};

// Packages copied, while being checked, into one sealed memory file: what is
// verified is what is handed on, since nobody (this process included) can
// change the copy afterwards, whatever happens to the paths.
struct SealedPackages {
  struct Piece {
    std::string name;  // the file name of its path
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hexadecimal
  };
  UniqueFd fd;  // read-only, close-on-exec; the pieces one after the other
  std::vector<Piece> pieces;
};

// Each file opened once (no link followed at its last component) and read
// from that one descriptor into the copy while it is hashed; then the copy is
// sealed against writes and resizing. A file that is not a regular file of
// its signed size and digest: "el paquete no coincide con lo firmado".
Result<SealedPackages> seal_verified_packages(const std::vector<PackageFile>& files);

// "/proc/self/fd/<n>": a name for the copy that opens it read-only.
std::string sealed_copy_path(const SealedPackages& sealed);

// GETs the package into dir/name + ".part" (truncating an older one), calling
// progress(done) after each chunk is written, then flushes it to disk and
// renames it to dir/name. A body that grows past the size removes the
// ".part" at once ("el paquete es más grande de lo firmado"); a wrong final
// size or digest removes it too ("el paquete no coincide con lo firmado").
// A broken connection or a failed write leaves the ".part" for the next try.
Status download_package(const HttpGet& request, const std::filesystem::path& dir, const std::string& name,
                        const SignedPackage& signed_package, const std::function<void(std::uint64_t)>& progress);

}  // namespace zu::update
