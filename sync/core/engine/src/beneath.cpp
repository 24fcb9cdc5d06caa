/*
 * Opens folders below a base folder without following links on the way, then inspects, hashes or
 * chunks files relative to the opened descriptor. engine_open_parent splits a relative path into
 * parent folder and last name, and open_dir_beneath opens the parent, with one openat2 call where
 * possible and otherwise component by component. Callers then use the descriptor with the name, so
 * later changes to the path above cannot redirect them. An empty optional means something is
 * absent or not usable as asked, while a failed Result carries an error.
 */
#include "zu/sync/engine/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/sync/engine/conflict.hpp"
#include "zu/sync/engine/fsops.hpp"
#include "zu/sync/engine/side_files.hpp"

namespace zu::sync {
namespace {

// A count rather than a flag, so scopes can nest or overlap between threads. openat2 is skipped in
// the whole process while it is above zero.
std::atomic<int> g_no_openat2_scopes{0};
// Set once the kernel answered ENOSYS: no need to ask again.
std::atomic<bool> g_openat2_missing{false};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// An empty rel gives base unchanged, with no "/" added, so a file directly in the app folder gets
// that folder's own path.
std::string join(const std::string& base, std::string_view rel) {
  if (rel.empty()) return base;
  std::string out = base;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(rel);
  return out;
}

// The views point into rel, which must outlive them. Empty components are kept, so "a//b" gives
// "a", "" and "b" and the caller can refuse it.
std::vector<std::string_view> split_components(std::string_view rel) {
  std::vector<std::string_view> out;
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    out.push_back(rel.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
    if (rel.empty()) out.emplace_back();  // a trailing "/" leaves an empty component
  }
  return out;
}

// One call for the whole path; none when the caller must walk instead.
std::optional<Result<UniqueFd>> try_openat2(int base, std::string_view rel) {
  if (g_no_openat2_scopes.load() > 0 || g_openat2_missing.load()) return std::nullopt;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The kernel applies these rules to every component, not just the last, which is what O_NOFOLLOW
  // alone would cover.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path(rel);
  // The syscall is made directly, so an interrupted call has to be repeated here.
  long fd;
  do fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Result<UniqueFd>(UniqueFd(static_cast<int>(fd)));
  const int err = errno;
  // ELOOP means a link was met and EXDEV that the path would leave base. Both are final: falling
  // back to the walk is only for the other errors.
  if (err == ELOOP || err == EXDEV) return Result<UniqueFd>(fail(std::string(kLinkInPath)));
  if (err == ENOSYS) g_openat2_missing.store(true);
  // Missing folders, a file on the way, or a kernel (or filter) without
  // openat2: the walk gives the answer and its exact error.
  return std::nullopt;
}

// Opens (and when asked creates) one component below dir.
Result<std::optional<UniqueFd>> open_component(int dir, std::string_view comp, bool create, const std::string& label) {
  const std::string name(comp);
  for (int tries = 0;; ++tries) {
    UniqueFd fd = open_fd_at(dir, name.c_str(), kDirFlags);
    if (fd) return std::optional<UniqueFd>(std::move(fd));
    const int err = errno;
    if (err == ELOOP) return fail(std::string(kLinkInPath));
    if (err == ENOTDIR) {
      // Linux answers ENOTDIR, not ELOOP, for a link opened with both O_DIRECTORY and O_NOFOLLOW.
      // Only a look at the node itself tells a link from a plain file in the way.
      struct stat st{};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(std::string(kLinkInPath));
      return fail(os_error(err, "abrir " + label));
    }
    if (err != ENOENT) return fail(os_error(err, "abrir " + label));
    if (!create) return std::optional<UniqueFd>{};
    // Made by someone else meanwhile is as good; a link put there is refused by the next open.
    if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno, "crear " + label));
    // After mkdirat the loop opens again, as the folder may have been removed in between. The
    // third failed round gives up, so a constant remover cannot keep this spinning.
    if (tries >= 2) return fail(os_error(ENOENT, "crear " + label));
  }
}

// The flags leave out O_NOFOLLOW, unlike kDirFlags: the rule against links starts below base, not
// at base itself.
Result<std::optional<UniqueFd>> open_base(const std::string& base, bool create) {
  UniqueFd fd = open_fd(base.c_str(), O_RDONLY | O_DIRECTORY);
  // Made only when it did not open (an existing folder is used as it is
  // either way): the usual call is one open, not a mkdir and a stat first.
  // The making also names what stands in the way.
  if (!fd && create) {
    // Folders the engine makes are private, whatever the umask.
    ZU_TRY(create_private_folders(base));
    fd = open_fd(base.c_str(), O_RDONLY | O_DIRECTORY);
  }
  if (!fd) {
    if (errno == ENOENT && !create) return std::optional<UniqueFd>{};
    return fail(os_error(errno, "abrir " + base));
  }
  return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace

bool is_link_in_path(const Error& error) { return error.message() == kLinkInPath; }

// An empty rel_dir yields base itself. Components are checked before anything is opened or
// created, so a bad path leaves no folders behind. Without create, a missing folder gives an empty
// optional rather than an error.
Result<std::optional<UniqueFd>> open_dir_beneath(const std::string& base, std::string_view rel_dir, bool create) {
  const std::vector<std::string_view> comps = split_components(rel_dir);
  for (std::string_view c : comps) {
    if (c == "..") return fail(std::string(kLinkInPath));
    if (c.empty() || c == ".") return fail(std::string(kBadPath));
  }
  auto opened = ZU_TRY(open_base(base, create));
  if (!opened) return std::optional<UniqueFd>{};
  UniqueFd cur = std::move(*opened);
  if (comps.empty()) return std::optional<UniqueFd>(std::move(cur));
  // The outer optional says whether openat2 settled the matter, the inner Result how. When it is
  // empty, the walk below starts from the same base descriptor.
  if (auto whole = try_openat2(cur.get(), rel_dir)) {
    if (!*whole) return fail(std::move(*whole).error());
    return std::optional<UniqueFd>(std::move(**whole));
  }
  // Used only in error messages. For base "/s" and "a/b" it becomes "/s/a" and then "/s/a/b",
  // naming the component that failed.
  std::string label = base;
  for (std::string_view c : comps) {
    label = join(label, c);
    auto next = ZU_TRY(open_component(cur.get(), c, create, label));
    if (!next) return std::optional<UniqueFd>{};
    // Each component is opened relative to the folder just opened, so renaming a parent during the
    // walk cannot lead it elsewhere.
    cur = std::move(*next);
  }
  return std::optional<UniqueFd>(std::move(cur));
}

Result<std::optional<BeneathPath>> engine_open_parent(const FolderEngine& engine, const AppManifest& manifest,
                                                      std::string_view rel_path, bool create) {
  // rfind gives npos without a "/", and npos + 1 wraps to 0, so the tail is the whole path. For
  // "a/b.txt" last is 2 and the tail "b.txt".
  const std::size_t last = rel_path.rfind('/') + 1;  // 0 without a "/"
  const std::string_view tail = rel_path.substr(last);
  if (tail.empty() || tail == "." || tail == "..") return fail(std::string(kBadPath));
  const std::string app = engine_app_folder(engine, manifest);
  const std::size_t slash = rel_path.rfind('/');
  const std::string_view rel_dir = slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
  auto dir = ZU_TRY(open_dir_beneath(app, rel_dir, create));
  if (!dir) return std::optional<BeneathPath>{};
  BeneathPath out;
  out.dir = std::move(*dir);
  out.name = std::string(slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1));
  out.folder = join(app, rel_dir);
  out.full = join(app, rel_path);
  return std::optional<BeneathPath>(std::move(out));
}

Result<BeneathPath> engine_make_parent(const FolderEngine& engine, const AppManifest& manifest,
                                       std::string_view rel_path) {
  auto at = ZU_TRY(engine_open_parent(engine, manifest, rel_path, true));
  // With create set the helpers return a folder or an error, so this only guards the dereference
  // below.
  if (!at) return fail(os_error(ENOENT, "crear " + engine_full_path(engine, manifest, rel_path)));
  return std::move(*at);
}

// Covers the folders leading to the last name, not that name itself. Missing folders pass, as
// there is no link to meet.
Status engine_check_path_links(const FolderEngine& engine, const AppManifest& manifest, std::string_view rel_path) {
  ZU_TRY(engine_open_parent(engine, manifest, rel_path, false));
  return {};
}

Result<NodeKind> node_kind_at(int dir, const std::string& name, const std::string& label) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return NodeKind::Absent;
    return fail(os_error(errno, "leer " + label));
  }
  if (S_ISREG(st.st_mode)) return NodeKind::Regular;
  if (S_ISDIR(st.st_mode)) return NodeKind::Folder;
  if (S_ISLNK(st.st_mode)) return NodeKind::Link;
  return NodeKind::Other;
}

// A missing parent folder counts as Absent, the same answer as a missing name in an existing
// folder.
Result<NodeKind> engine_node_kind(const FolderEngine& engine, const AppManifest& manifest, std::string_view rel_path) {
  const auto at = ZU_TRY(engine_open_parent(engine, manifest, rel_path, false));
  if (!at) return NodeKind::Absent;
  return node_kind_at(at->dir.get(), at->name, at->full);
}

// Describes the node itself, so a link reports regular as false. Unlike in node_kind_at, a missing
// name is an error here.
Result<LinkStat> lstat_at(int dir, const std::string& name, const std::string& label) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(os_error(errno, "leer metadatos de " + label));
  FileStat s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds are widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  return LinkStat{S_ISREG(st.st_mode), s};
}

namespace {

// A regular file at name opened for reading; none when something else is there.
Result<std::optional<UniqueFd>> open_regular_at(int dir, const std::string& name, const std::string& label) {
  // O_NONBLOCK: a FIFO put there meanwhile must not block the open.
  UniqueFd file = open_fd_at(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    if (errno == ELOOP) return std::optional<UniqueFd>{};
    return fail(os_error(errno, "abrir " + label));
  }
  // The type is read from the open descriptor, not the name, so it describes the very file that
  // will be read.
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return fail(os_error(errno, "leer metadatos de " + label));
  if (!S_ISREG(st.st_mode)) return std::optional<UniqueFd>{};
  return std::optional<UniqueFd>(std::move(file));
}

}  // namespace

Result<std::string> sha256_file_at(int dir, const std::string& name, const std::string& label) {
  const auto file = ZU_TRY(open_regular_at(dir, name, label));
  // Any node that is not a regular file ends up here, so a folder or FIFO is also reported as
  // ELOOP.
  if (!file) return fail(os_error(ELOOP, "abrir " + label));
  return sha256_fd_hex(file->get(), label);
}

// Returns none when the name is not a regular file or changed while being read. The stat is taken
// before and after, and the bytes read must equal the first size, so a result belongs to one state
// of the file. Nothing here takes back chunks already handed to store.
Result<std::optional<ChunkedFile>> chunk_file_at(int dir, const std::string& name, const std::string& label,
                                                 std::span<const std::uint8_t, 32> id_key, const StoreChunkFn& store,
                                                 const ChunkOptions& options) {
  const LinkStat before = ZU_TRY(lstat_at(dir, name, label));
  if (!before.regular) return std::optional<ChunkedFile>{};
  const auto file = ZU_TRY(open_regular_at(dir, name, label));
  if (!file) return std::optional<ChunkedFile>{};
  // The window fits the size read before: a file that grew since is changed anyway.
  std::optional<ChunkedFile> out =
      ZU_TRY(chunk_descriptor_of_size(file->get(), id_key, store, before.stat.size, options));
  if (!out) return std::optional<ChunkedFile>{};
  const LinkStat after = ZU_TRY(lstat_at(dir, name, label));
  if (!after.regular || after.stat != before.stat || out->size != before.stat.size)
    return std::optional<ChunkedFile>{};
  out->stat = before.stat;
  return out;
}

// While an object of this type lives, open_dir_beneath walks component by component in every
// thread. The destructor must run to lower the count again.
ScopedNoOpenat2::ScopedNoOpenat2() { g_no_openat2_scopes.fetch_add(1); }
ScopedNoOpenat2::~ScopedNoOpenat2() { g_no_openat2_scopes.fetch_sub(1); }

}  // namespace zu::sync
