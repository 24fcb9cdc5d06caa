#include "zu/sync/engine/side_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zu/crypto.hpp"
#include "zu/direct_write.hpp"
#include "zu/encoding.hpp"
#include "zu/fd.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/beneath.hpp"
#include "zu/sync/engine/fsops.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/sync/store/fresh_number.hpp"

namespace zu::sync {
namespace {

constexpr std::string_view kPrefixes[] = {".zusync-tmp-", ".zusync-del-", ".zusync-old-"};

Status write_bytes(int fd, std::span<const std::uint8_t> data, const std::string& path) {
  const WriteAllResult r = write_all(fd, data);
  // A call that wrote nothing would never finish the file.
  if (!r.ok()) return fail(os_error(r.error ? r.error : EIO, "escribir " + path));
  return {};
}

// Writes a file's chunks in order on a thread of its own, so that writing
// one goes on while the next is opened and hashed. At most a few chunks wait.
class ChunkWriter {
 public:
  ChunkWriter(int fd, const std::string& path) : fd_(fd), path_(path), thread_([this] { run(); }) {}
  ~ChunkWriter() { (void)finish(); }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Queues the chunk; the first failure of a write so far, if any.
  Status push(SecretBuffer plain) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queue_.size() < kWaiting || failed_; });
    if (failed_) return fail(*failed_);
    queue_.push_back(std::move(plain));
    ready_.notify_one();
    return {};
  }

  // Waits for every queued chunk to be written: the first failure, if any.
  Status finish() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      ready_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    if (failed_) return fail(*failed_);
    return {};
  }

 private:
  static constexpr std::size_t kWaiting = 3;

  void run() {
    // The assembled file goes past the page cache: it is read again only
    // when someone opens it, and a copy of each page in memory, written out
    // later, was the largest cost of receiving a large file.
    AlignedBuffer staging(kStagingBytes);
    DirectAppender out(fd_, staging);
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) break;
      SecretBuffer plain = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      if (failed_) continue;  // drained unwritten
      lock.unlock();
      const int err = out.append(plain);
      plain = {};
      lock.lock();
      if (err != 0) {
        failed_ = os_error(err, "escribir " + path_);
        room_.notify_one();
      }
    }
    if (failed_) return;
    lock.unlock();
    const int err = out.finish();
    lock.lock();
    if (err != 0) failed_ = os_error(err, "escribir " + path_);
  }

  static constexpr std::size_t kStagingBytes = std::size_t{4} << 20;

  const int fd_;
  const std::string& path_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<SecretBuffer> queue_;
  bool closing_ = false;
  std::optional<Error> failed_;
  std::thread thread_;  // last: started once the rest stands
};

// A file of this many chunks or more is written beside its reading.
constexpr std::size_t kWriteBesideChunks = 4;

Status fill_side_file(int fd, const std::string& path, const FileRec& rec, ChunkSource& source, bool flush) {
  crypto::Sha256 sha;
  std::optional<ChunkWriter> writer;
  if (rec.chunks.size() >= kWriteBesideChunks) writer.emplace(fd, path);
  for (const ChunkRef& c : rec.chunks) {
    if (!is_valid_chunk_id(c.id)) return fail("id de trozo no válido");
    SecretBuffer plain = ZU_TRY(source.open_chunk(c.id));
    sha.update(plain);
    if (writer) {
      ZU_TRY(writer->push(std::move(plain)));
    } else {
      ZU_TRY(write_bytes(fd, plain, path));
    }
  }
  if (writer) ZU_TRY(writer->finish());
  if (flush) {
    if (fsync_fd(fd) != 0) return fail(os_error(errno, "sincronizar " + path));
  } else {
    // The batch's flush then mostly waits for what is already on its way.
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  if (hex_encode(sha.finish()) != rec.sha) return fail("el contenido montado no casa con su SHA-256");
  return {};
}

std::string join_name(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

std::string_view side_file_prefix(SideKind kind) { return kPrefixes[static_cast<int>(kind)]; }

std::string new_side_file_name(SideKind kind) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(fresh_number()));
  std::string name(side_file_prefix(kind));
  name += digits;
  return name;
}

std::optional<SideKind> side_file_kind(std::string_view name) {
  for (int k = 0; k < 3; ++k) {
    const std::string_view prefix = kPrefixes[k];
    if (name.size() != prefix.size() + 16 || !name.starts_with(prefix)) continue;
    for (char c : name.substr(prefix.size()))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return static_cast<SideKind>(k);
  }
  return std::nullopt;
}

Status create_private_folders(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno == ENOENT) {
    const std::string parent = std::filesystem::path(folder).parent_path().string();
    if (parent.empty() || parent == folder) return fail(os_error(ENOENT, "crear " + folder));
    ZU_TRY(create_private_folders(parent));
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
  }
  const int err = errno;
  struct stat st{};
  if (err == EEXIST && ::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error(ENOTDIR, "crear " + folder));
  }
  return fail(os_error(err, "crear " + folder));
}

Status make_app_folder_private(const std::string& folder) {
  ZU_TRY(create_private_folders(folder));
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return fail(os_error(errno, "leer metadatos de " + folder));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return {};
  if (::chmod(folder.c_str(), 0700) != 0) return fail(os_error(errno, "cambiar el modo de " + folder));
  return {};
}

namespace {

Result<UnflushedSideFile> assemble_side_file(int dir, const std::string& folder, const FileRec& rec,
                                             ChunkSource& source, bool flush) {
  std::string name;
  UniqueFd fd;
  // A fresh name that nothing holds: never write through a file or link that
  // happens to sit there already.
  for (int tries = 0; !fd; ++tries) {
    name = new_side_file_name(SideKind::Tmp);
    // Marked as being written until it is whole: left by a crash, it is a
    // part of received content and goes, rather than being kept as a
    // recovered file.
    fd = open_fd_at(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kSideFileBeingWritten);
    if (!fd && (errno != EEXIST || tries >= 8)) return fail(os_error(errno, "crear " + join_name(folder, name)));
  }
  Status filled = fill_side_file(fd.get(), join_name(folder, name), rec, source, flush);
  // 0600 whatever the umask: the side file becomes the synced file, and a vault is no one else's.
  if (filled && ::fchmod(fd.get(), 0600) != 0)
    filled = fail(os_error(errno, "cambiar el modo de " + join_name(folder, name)));
  if (!filled) {
    fd.reset();
    ::unlinkat(dir, name.c_str(), 0);
    return fail(std::move(filled).error());
  }
  return UnflushedSideFile{std::move(name), std::move(fd)};
}

}  // namespace

Result<std::string> write_verified_temp_at(int dir, const std::string& folder, const FileRec& rec,
                                           ChunkSource& source) {
  UnflushedSideFile side = ZU_TRY(assemble_side_file(dir, folder, rec, source, true));
  return std::move(side.name);
}

Result<UnflushedSideFile> write_verified_temp_unflushed_at(int dir, const std::string& folder, const FileRec& rec,
                                                           ChunkSource& source) {
  return assemble_side_file(dir, folder, rec, source, false);
}

Result<std::string> write_verified_temp(const std::string& folder, const FileRec& rec, ChunkSource& source) {
  const auto dir = ZU_TRY(open_dir_beneath(folder, "", true));
  if (!dir) return fail(os_error(ENOENT, "crear " + folder));
  const std::string name = ZU_TRY(write_verified_temp_at(dir->get(), folder, rec, source));
  return join_name(folder, name);
}

}  // namespace zu::sync
