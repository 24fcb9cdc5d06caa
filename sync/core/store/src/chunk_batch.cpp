#include "zu/sync/store/chunk_batch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <utility>

#include "chunk_store_detail.hpp"
#include "zu/fd.hpp"
#include "zu/os_error.hpp"
#include "zu/sync/store/side_by_side.hpp"

namespace zu::sync {

namespace fs = std::filesystem;

namespace {

void step(std::string_view name) { ScopedChunkBatchStepHook::step(name); }

Error chunk_error(int err, std::string_view what, std::string_view id) {
  return errno_error(what, err).context(detail::chunk_store_error_context(id));
}

}  // namespace

ChunkBatch::ChunkBatch(const ChunkStore& store, ChunkBatchLimits limits) : store_(store), limits_(limits) {}

ChunkBatch::~ChunkBatch() {
  for (const Written& w : written_) ::unlink(w.tmp.c_str());
}

std::size_t ChunkBatch::pending() const {
  std::lock_guard lock(mu_);
  return written_.size();
}

Status ChunkBatch::put(const Keyring& ring, std::string_view id, std::span<const std::uint8_t> plaintext) {
  if (!is_valid_chunk_id(id)) return fail("id de trozo no válido");
  bool present = false;
  if (!wanted(ring, id, present)) return {};
  std::vector<std::uint8_t> sealed;
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      sealed = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  Status written = chunk_seal_into(ring, id, plaintext, sealed);
  if (written) written = write_one(id, sealed, present);
  {
    // Sealed bytes are no secret: the buffer goes to the next put as it is.
    std::lock_guard lock(mu_);
    if (spare_.size() < kSpareSealBuffers) spare_.push_back(std::move(sealed));
  }
  ZU_TRY(std::move(written));
  return flush_if_full();
}

Status ChunkBatch::put_received(const Keyring& ring, std::string_view id, std::span<const std::uint8_t> sealed,
                                SecretBuffer* plain) {
  if (!is_valid_chunk_id(id)) return fail("id de trozo no válido");
  SecretBuffer own;
  ZU_TRY(chunk_open_into(ring, id, sealed, plain ? *plain : own));
  bool present = false;
  if (wanted(ring, id, present)) {
    ZU_TRY(write_one(id, sealed, present));
    ZU_TRY(flush_if_full());
  }
  return {};
}

bool ChunkBatch::wanted(const Keyring& ring, std::string_view id, bool& present) {
  {
    std::lock_guard lock(mu_);
    if (ids_.contains(id)) return false;
  }
  const fs::path target = store_chunk_path(store_, id);
  present = detail::chunk_file_exists(target);
  if (present && detail::stored_copy_good(store_, ring, id)) {
    // Its folder entry may come from a run that stopped before flushing the
    // folder: flushed with the batch, before any row names it.
    std::lock_guard lock(mu_);
    ids_.emplace(id);
    dirs_.insert(target.parent_path().string());
    return false;
  }
  return true;
}

Status ChunkBatch::flush_if_full() {
  bool full;
  {
    std::lock_guard lock(mu_);
    full = written_.size() >= limits_.max_chunks || bytes_ >= limits_.max_bytes;
  }
  if (full) return flush();
  return {};
}

Status ChunkBatch::write_one(std::string_view id, std::span<const std::uint8_t> sealed, bool replace) {
  const fs::path target = store_chunk_path(store_, id);
  // A chunk folder, once there, stays for the batch's life: made once, not per chunk.
  std::string dir = target.parent_path().string();
  bool known;
  {
    std::lock_guard lock(mu_);
    known = made_.contains(dir);
  }
  if (!known) {
    ZU_TRY(detail::make_chunk_dir(target.parent_path()));
    std::lock_guard lock(mu_);
    made_.insert(std::move(dir));
  }
  const fs::path tmp = detail::chunk_temp_path(store_, id);
  UniqueFd fd = open_fd(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return fail(chunk_error(errno, "abrir " + tmp.string(), id));
  const WriteAllResult w = write_all(fd.get(), std::span<const std::uint8_t>(sealed));
  if (!w.ok()) {
    const int err = w.error != 0 ? w.error : EIO;
    ::unlink(tmp.c_str());
    return fail(chunk_error(err, "escribir", id));
  }
  // Start the write-out now, so the flush mostly waits for what is on its way.
  (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(chunk_error(err, "cerrar", id));
  }
  {
    std::lock_guard lock(mu_);
    if (!ids_.emplace(id).second) {
      // Another reader wrote the same chunk meanwhile.
      ::unlink(tmp.c_str());
      return {};
    }
    written_.push_back(Written{std::string(id), tmp.string(), replace});
    dirs_.insert(target.parent_path().string());
    bytes_ += sealed.size();
  }
  step("chunk-written");
  return {};
}

Status ChunkBatch::flush() {
  std::lock_guard flushing(flush_mu_);
  std::vector<Written> written;
  std::set<std::string> dirs;
  {
    std::lock_guard lock(mu_);
    written.swap(written_);
    dirs.swap(dirs_);
    ids_.clear();
    bytes_ = 0;
  }
  return flush_locked(std::move(written), std::move(dirs));
}

namespace {

// Puts a flushed temporary file at its chunk path. A second name, then the
// temporary one gone: unlike a rename from the temporary folder, a link takes
// no lock of the whole file system, so the folders of a batch fill side by
// side. A crash in between leaves only a temporary name, which store_open
// removes. 0, or errno.
int place_chunk(const std::string& tmp, const std::string& target, bool replace) {
  if (::link(tmp.c_str(), target.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return 0;
  }
  const int err = errno;
  if (err == EEXIST && !replace) {
    // A file that appeared meanwhile holds the same chunk: it stays.
    ::unlink(tmp.c_str());
    return 0;
  }
  // A bad copy to replace, or a file system without links.
  if (err != EEXIST && err != EPERM && err != EOPNOTSUPP && err != EMLINK) return err;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

Status ChunkBatch::flush_locked(std::vector<Written> written, std::set<std::string> dirs) {
  auto drop_all = [&](Error e) -> Status {
    for (const Written& w : written) ::unlink(w.tmp.c_str());
    return fail(std::move(e));
  };
  // Data first, for every file of the batch: no chunk path shows a file
  // whose bytes could still be lost.
  const auto synced = run_side_by_side(written.size(), [&](std::size_t i) {
    UniqueFd fd = open_fd(written[i].tmp.c_str(), O_RDONLY | O_NOFOLLOW);
    return fd ? fdatasync_errno(fd.get()) : errno;
  });
  if (auto bad = first_failure(synced)) return drop_all(chunk_error(synced[*bad], "fsync", written[*bad].id));
  if (!written.empty()) step("chunks-synced");
  // Then folder by folder, side by side: its chunks put in place, then the
  // folder flushed once.
  struct Folder {
    std::string path;
    std::vector<std::size_t> chunks;
  };
  std::vector<Folder> folders;
  std::map<std::string, std::size_t, std::less<>> index;
  for (const std::string& d : dirs) {
    index.emplace(d, folders.size());
    folders.push_back(Folder{d, {}});
  }
  std::vector<std::string> targets(written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    const fs::path target = store_chunk_path(store_, written[i].id);
    targets[i] = target.string();
    auto [it, fresh] = index.emplace(target.parent_path().string(), folders.size());
    if (fresh) folders.push_back(Folder{it->first, {}});
    folders[it->second].chunks.push_back(i);
  }
  std::vector<std::size_t> failed_chunk(folders.size(), SIZE_MAX);
  const auto flushed = run_side_by_side(folders.size(), [&](std::size_t f) {
    for (std::size_t i : folders[f].chunks) {
      if (int err = place_chunk(written[i].tmp, targets[i], written[i].replace); err != 0) {
        failed_chunk[f] = i;
        return err;
      }
      step("chunk-renamed");
    }
    UniqueFd fd = open_fd(folders[f].path.c_str(), O_RDONLY | O_DIRECTORY);
    if (!fd || fsync_fd(fd.get()) != 0) return errno;
    step("chunk-dir-synced");
    return 0;
  });
  if (auto bad = first_failure(flushed)) {
    if (const std::size_t i = failed_chunk[*bad]; i != SIZE_MAX)
      return drop_all(chunk_error(flushed[*bad], "renombrar", written[i].id));
    return drop_all(errno_error("fsync de la carpeta " + folders[*bad].path, flushed[*bad]));
  }
  if (!folders.empty()) step("chunk-dirs-synced");
  return {};
}

}  // namespace zu::sync
