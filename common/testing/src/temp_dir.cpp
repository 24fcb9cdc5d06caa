/*
 * Makes private temporary folders that are removed with the object that owns them, and writes
 * files into them. Removal unlinks the symbolic links it finds instead of entering them, goes on
 * to the other entries after a failure, reports it on stderr and returns false. Creation and
 * writing throw std::system_error instead. An empty path_ marks a TempDir that owns nothing.
 */
#include "zu/testing/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace zu::testing {

namespace fs = std::filesystem;

namespace {

void complain(const std::string& what, int err) {
  std::fprintf(stderr, "zu::testing::remove_tree: %s: %s\n", what.c_str(), std::strerror(err));
}

// Empties the folder open as `dir` (already searchable and writable by us),
// then closes it. `shown` names it in messages.
bool empty_dir(int dir, const std::string& shown) {
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    complain(shown, errno);
    ::close(dir);
    return false;
  }
  bool ok = true;
  while (const dirent* e = ::readdir(stream)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = shown + "/" + e->d_name;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // ENOENT is no failure here: someone else removed the entry first, and gone is what was
      // wanted.
      if (errno != ENOENT) {
        complain(child, errno);
        ok = false;
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // Not a link (lstat said so): give it back to the owner, then go in
      // without following a link swapped in meanwhile.
      if ((st.st_mode & 0700) != 0700) ::fchmodat(dir, e->d_name, (st.st_mode & 07777) | 0700, 0);
      const int sub = ::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        complain(child, errno);
        ok = false;
        continue;
      }
      // The folder must be empty before AT_REMOVEDIR can work. The call stands before && ok so
      // that an earlier failure does not skip it.
      ok = empty_dir(sub, child) && ok;
      if (::unlinkat(dir, e->d_name, AT_REMOVEDIR) != 0) {
        complain(child, errno);
        ok = false;
      }
    } else if (::unlinkat(dir, e->d_name, 0) != 0 && errno != ENOENT) {
      complain(child, errno);
      ok = false;
    }
  }
  ::closedir(stream);
  return ok;
}

fs::path temp_root() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/tmp");
}

void write_all(const fs::path& path, const char* data, std::size_t size, mode_t mode) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) throw std::system_error(ec, "making the folder of " + path.string());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "opening " + path.string());
  std::size_t done = 0;
  // write may take less than asked: of 10 bytes it may take 4, and the next round sends 6 from
  // offset 4.
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "writing " + path.string());
    }
    done += static_cast<std::size_t>(n);
  }
  // open's mode is cut by the umask and ignored for a file that already exists, so the wanted mode
  // is set here, after the content; errno is kept because close may change it.
  const int chmod_rc = ::fchmod(fd, mode);
  const int err = errno;
  ::close(fd);
  if (chmod_rc != 0) throw std::system_error(err, std::generic_category(), "setting the mode of " + path.string());
}

}  // namespace

bool remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    complain(path.string(), errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    complain(path.string(), errno);
    return false;
  }
  // Listing and emptying need all three owner bits: 0555 becomes 0755, with the other bits kept.
  if ((st.st_mode & 0700) != 0700) ::chmod(path.c_str(), (st.st_mode & 07777) | 0700);
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    complain(path.string(), errno);
    return false;
  }
  if (!empty_dir(dir, path.string())) return false;
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
  complain(path.string(), errno);
  return false;
}

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp overwrites the X characters in place, so it needs a writable string, and templ then
  // holds the real name.
  std::string templ = (temp_root() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "making a temporary folder " + templ);
  }
  path_ = templ;
  // mkdtemp already makes it 0700; say so whatever the platform.
  ::chmod(path_.c_str(), 0700);
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree(path_);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) remove_tree(path_);
    // The exchange empties other, whose destructor would otherwise remove the folder now held
    // here.
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

fs::path TempDir::write(const fs::path& rel, std::string_view bytes, mode_t mode) const {
  // rel has to be relative: joined with an absolute path, operator/ drops path_.
  const fs::path p = path_ / rel;
  write_all(p, bytes.data(), bytes.size(), mode);
  return p;
}

fs::path TempDir::write(const fs::path& rel, std::span<const std::uint8_t> bytes, mode_t mode) const {
  const fs::path p = path_ / rel;
  write_all(p, reinterpret_cast<const char*>(bytes.data()), bytes.size(), mode);
  return p;
}

}  // namespace zu::testing
