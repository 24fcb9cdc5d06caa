#include "zu/sync/store/chunk_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zu/fd.hpp"
#include "zu/files.hpp"
#include "zu/os_error.hpp"
#include "zu/sync/store/fresh_number.hpp"
#include "chunk_store_detail.hpp"

namespace zu::sync {

namespace fs = std::filesystem;

namespace {

Error io_error(int err, std::string_view what) { return errno_error(what, err); }

// Above any sealed chunk (4 MiB of content and its envelope): a larger file is
// read in pieces rather than trusted with one allocation of its size.
constexpr off_t kMaxStoredChunkBytes = off_t{8} << 20;

using detail::chunk_file_exists;
using detail::make_chunk_dir;
using detail::stored_copy_good;

// The store's own words for a step of the atomic write that the system
// refused; other failures keep the writer's.
Error install_error(Error error, const AtomicWriteFailure& why, const fs::path& tmp) {
  using file_faults::Step;
  const int err = error.os_error();
  if (why.kind != AtomicWriteFailure::Kind::System || err == 0) return error;
  switch (why.step) {
    case Step::Open: return io_error(err, "abrir " + tmp.string());
    case Step::Write: return io_error(err, "escribir");
    case Step::Sync: return io_error(err, "fsync");
    case Step::Close: return io_error(err, "cerrar");
    case Step::Rename: return io_error(err, "renombrar");
    case Step::SyncDir: return io_error(err, "fsync de la carpeta");
    case Step::ReadBack: break;
  }
  return error;
}

// Writes through a fresh temporary file, synced, and a rename whose folder is
// flushed, so the chunk path only ever holds a whole file, and a chunk the
// database is told about survives a crash. Without `replace`, an existing file
// is kept.
Status install_chunk(const ChunkStore& store, std::string_view id, std::span<const std::uint8_t> sealed,
                     bool replace) {
  const fs::path target = store_chunk_path(store, id);
  if (!replace && chunk_file_exists(target)) return {};
  ZU_TRY(make_chunk_dir(target.parent_path()));
  const fs::path tmp = detail::chunk_temp_path(store, id);
  AtomicWriteOptions opts;
  // Chunks are sealed, but what they hold and how much is the user's business alone.
  opts.mode = 0600;
  opts.temp = tmp;
  AtomicWriteFailure why;
  opts.failure = &why;
  const std::string_view bytes(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  if (Status st = write_file_atomic(target, bytes, opts); !st)
    return fail(install_error(std::move(st).error(), why, tmp).context(detail::chunk_store_error_context(id)));
  return {};
}

template <class F>
void for_each_entry(const fs::path& dir, F&& f) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    f(name);
  }
  ::closedir(d);
}

}  // namespace

namespace detail {

std::string chunk_store_error_context(std::string_view id) {
  return "guardar trozo " + std::string(id.substr(0, 12));
}

// One mkdir in the usual case, where only the last level can be missing.
Status make_chunk_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return fail(io_error(errno, "crear " + dir.string()));
  if (auto st = create_private_dir(dir); !st) return fail(std::move(st).error().context("crear " + dir.string()));
  return {};
}

bool chunk_file_exists(const fs::path& p) {
  struct stat sb;
  return ::stat(p.c_str(), &sb) == 0;
}

bool stored_copy_good(const ChunkStore& store, const Keyring& ring, std::string_view id) {
  auto bytes = store_read_chunk(store, id);
  if (!bytes) return false;
  return chunk_open(ring, id, *bytes).has_value();
}

fs::path chunk_temp_path(const ChunkStore& store, std::string_view id) {
  // Counted, not drawn: a chunk costs no call for randomness; O_EXCL still guards the name.
  return store.root() / "tmp" / (std::string(id) + "." + std::to_string(fresh_number()));
}

}  // namespace detail

bool is_valid_chunk_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<ChunkStore> store_open(const fs::path& data_dir) {
  ChunkStore store(data_dir / "store");
  const fs::path tmp = store.root() / "tmp";
  ZU_TRY(make_chunk_dir(tmp));
  for_each_entry(tmp, [&](std::string_view name) { ::unlink((tmp / name).c_str()); });
  return store;
}

fs::path store_chunk_path(const ChunkStore& store, std::string_view id) {
  return store.root() / std::string(id.substr(0, 2)) / std::string(id);
}

Status store_write_chunk(const ChunkStore& store, std::string_view id, std::span<const std::uint8_t> sealed) {
  if (!is_valid_chunk_id(id)) return fail("id de trozo no válido");
  return install_chunk(store, id, sealed, false);
}

Status store_put_chunk(const ChunkStore& store, const Keyring& ring, std::string_view id,
                       std::span<const std::uint8_t> plaintext) {
  if (!is_valid_chunk_id(id)) return fail("id de trozo no válido");
  const bool present = store_has_chunk(store, id);
  if (present && stored_copy_good(store, ring, id)) return {};
  auto sealed = ZU_TRY(chunk_seal(ring, id, plaintext));
  return install_chunk(store, id, sealed, present);
}

Status store_put_received_chunk(const ChunkStore& store, const Keyring& ring, std::string_view id,
                                std::span<const std::uint8_t> sealed) {
  if (!is_valid_chunk_id(id)) return fail("id de trozo no válido");
  ZU_TRY(chunk_open(ring, id, sealed));
  // A stored copy that fails verification would otherwise block this chunk for ever.
  const bool present = store_has_chunk(store, id);
  if (present && stored_copy_good(store, ring, id)) return {};
  return install_chunk(store, id, sealed, present);
}

namespace {

template <class Bytes>
Status read_chunk_into(const ChunkStore& store, std::string_view id, Bytes& out) {
  if (!is_valid_chunk_id(id)) return fail("id de trozo no válido");
  const fs::path p = store_chunk_path(store, id);
  const UniqueFd fd = open_fd(p.c_str(), O_RDONLY);
  if (!fd) return fail(io_error(errno, "leer " + p.string()));
  out.clear();
  struct stat sb;
  if (::fstat(fd.get(), &sb) == 0 && sb.st_size > 0 && sb.st_size <= kMaxStoredChunkBytes) {
    // A chunk file is written whole and renamed into place, never changed
    // after: its size read once is all of it, with no second read to find the end.
    out.resize(static_cast<std::size_t>(sb.st_size));
    const ssize_t n = read_full(fd.get(), out.data(), out.size());
    if (n < 0) return fail(io_error(errno, "leer " + p.string()));
    out.resize(static_cast<std::size_t>(n));
    return {};
  }
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = read_full(fd.get(), buf, sizeof buf);
    if (n < 0) return fail(io_error(errno, "leer " + p.string()));
    out.insert(out.end(), buf, buf + n);
    if (static_cast<std::size_t>(n) < sizeof buf) break;  // the end
  }
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> store_read_chunk(const ChunkStore& store, std::string_view id) {
  std::vector<std::uint8_t> out;
  ZU_TRY(read_chunk_into(store, id, out));
  return out;
}

Status store_read_chunk_into(const ChunkStore& store, std::string_view id, ChunkBytes& out) {
  return read_chunk_into(store, id, out);
}

bool store_has_chunk(const ChunkStore& store, std::string_view id) {
  return is_valid_chunk_id(id) && chunk_file_exists(store_chunk_path(store, id));
}

void store_remove_chunk(const ChunkStore& store, std::string_view id) {
  if (!is_valid_chunk_id(id)) return;
  ::unlink(store_chunk_path(store, id).c_str());
}

std::vector<std::string> store_list_chunk_ids(const ChunkStore& store) {
  std::vector<std::string> out;
  for_each_entry(store.root(), [&](std::string_view dir) {
    if (dir.size() != 2) return;
    for_each_entry(store.root() / dir, [&](std::string_view name) {
      if (is_valid_chunk_id(name)) out.emplace_back(name);
    });
  });
  return out;
}

std::uint64_t store_total_bytes(const ChunkStore& store) {
  std::uint64_t total = 0;
  for (const auto& id : store_list_chunk_ids(store)) {
    struct stat sb;
    if (::stat(store_chunk_path(store, id).c_str(), &sb) == 0 && sb.st_size > 0)
      total += static_cast<std::uint64_t>(sb.st_size);
  }
  return total;
}

}  // namespace zu::sync
