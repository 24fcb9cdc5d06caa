// Test support: a private temporary folder that is gone when the test is, and
// a removal that copes with what tests leave in one (folders made read-only or
// unreadable, links to anywhere, dangling links). Each object is owned by one
// thread; distinct folders may be used from any threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace zu::testing {

// Removes `path` and everything below it without following a symbolic link
// (a link is removed, never what it names) and giving folders back the owner's
// permissions on the way down. A missing path is fine. Returns false, after a
// line on stderr, when something could not be removed.
bool remove_tree(const std::filesystem::path& path);

// A new folder `<$TMPDIR or /tmp>/<prefix>-XXXXXX` with mode 0700, removed with
// remove_tree when the object is destroyed (also when a test removed it or
// changed its mode). Throws std::system_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zu-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Writes `bytes` to path()/rel (its folders made as needed), replacing what
  // was there, and gives it exactly `mode` whatever the umask. Returns the
  // file's path; throws std::system_error on failure.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view bytes, mode_t mode = 0644) const;
  std::filesystem::path write(const std::filesystem::path& rel, std::span<const std::uint8_t> bytes,
                              mode_t mode = 0644) const;

 private:
  std::filesystem::path path_;
};

}  // namespace zu::testing
