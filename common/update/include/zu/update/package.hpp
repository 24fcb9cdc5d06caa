// Downloaded packages bound to a signed size and SHA-256: the check of a file
// on disk and the streaming download into "<name>.part" beside it, renamed to
// the name only when size and digest match. Only common types, for both
// updaters. Blocking; calls on different names may run at once, two on one
// name must not (they would share the ".part" file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/update/http.hpp"

namespace zu::update {

struct SignedPackage {
  std::uint64_t size = 0;
  std::string sha256;  // hexadecimal, either case
};

// A regular file of exactly that size whose SHA-256 equals the digest (ASCII
// case ignored), read in 64 KiB blocks. Any error gives false.
bool package_matches(const std::filesystem::path& path, const SignedPackage& signed_package);

// GETs the package into dir/name + ".part" (truncating an older one), calling
// progress(done) after each chunk is written, then flushes it to disk and
// renames it to dir/name. A body that grows past the size removes the
// ".part" at once ("el paquete es más grande de lo firmado"); a wrong final
// size or digest removes it too ("el paquete no coincide con lo firmado").
// A broken connection or a failed write leaves the ".part" for the next try.
Status download_package(const HttpGet& request, const std::filesystem::path& dir, const std::string& name,
                        const SignedPackage& signed_package, const std::function<void(std::uint64_t)>& progress);

}  // namespace zu::update
