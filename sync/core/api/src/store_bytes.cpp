// The chunk store's size without a stat of every chunk on each status: a
// fingerprint of the store's folders (their time stamps and inodes) stands for
// their contents, since a chunk only ever enters or leaves a folder by a
// rename or a removal, which both change the folder's time stamp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "zu/fd.hpp"
#include "zu/sync/api/status.hpp"

namespace zu::sync {

namespace {

// File-system time stamps can be as coarse as a second: a folder changed
// within this window of the count may change again under the same stamp.
constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

std::int64_t stamp_ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void add_stamp(std::string& key, std::string_view name, const struct stat& st) {
  key.append(name);
  key += ':' + std::to_string(st.st_ino) + ':' + std::to_string(stamp_ns(st.st_mtim)) + ';';
}

// The fingerprint, or none when a folder is too fresh to trust or the store
// cannot be read (then the count is simply made again).
std::optional<std::string> store_fingerprint(const ChunkStore& store) {
  UniqueFd root(::open(store.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::nullopt;
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) return std::nullopt;
  std::string key;
  std::int64_t newest = stamp_ns(st.st_mtim);
  add_stamp(key, ".", st);
  DIR* dir = ::fdopendir(::dup(root.get()));
  if (dir == nullptr) return std::nullopt;
  bool ok = true;
  while (auto* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.size() != 2 || name[0] == '.') continue;  // the chunk folders "xy", never ".."
    if (::fstatat(root.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      break;
    }
    newest = std::max(newest, stamp_ns(st.st_mtim));
    add_stamp(key, name, st);
  }
  ::closedir(dir);
  // The real clock, not the test seam: it is compared with the kernel's stamps.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (!ok || now - newest < kRacyWindowNs) return std::nullopt;
  return key;
}

}  // namespace

std::uint64_t FolderSummaryCache::store_bytes(const ChunkStore& store) {
  const auto key = store_fingerprint(store);
  {
    std::lock_guard lock(store_mu_);
    if (key && *key == store_key_) return store_bytes_;
  }
  const std::uint64_t total = store_total_bytes(store);
  std::lock_guard lock(store_mu_);
  store_key_ = key.value_or(std::string());
  store_bytes_ = total;
  return total;
}

}  // namespace zu::sync
