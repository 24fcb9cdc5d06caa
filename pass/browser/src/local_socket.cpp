/*
 * Settles where the browser socket lives and checks that its folder, the socket file and the
 * connected peer belong to the running user. The path is worked out from the environment on each
 * call, so two processes meet only when they see the same XDG_RUNTIME_DIR. The folder and file
 * checks use lstat, which judges a symbolic link as a link and not by its target.
 */
#include "zu/pass/browser/local_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "zu/files.hpp"
#include "zu/os_error.hpp"

namespace zu::pass::browser {

namespace fs = std::filesystem;

fs::path browser_socket_path() {
  fs::path base;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  struct stat st{};
  if (xdg && *xdg && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) {
    base = xdg;
  } else {
    base = "/tmp/zupass-" + std::to_string(::getuid());
  }
  // /run/user/1000 gives /run/user/1000/zupass/browser.sock, while the fallback /tmp/zupass-1000
  // is already the program's own folder and gets no second level.
  fs::path dir = base.string().starts_with("/tmp/zupass-") ? base : base / "zupass";
  return dir / "browser.sock";
}

Status prepare_socket_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("crear " + dir.string() + ": " + ec.message());
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail("leer " + dir.string() + ": " + std::string(std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " no es una carpeta");
  if (st.st_uid != ::geteuid()) return fail(dir.string() + " es de otro usuario");
  // Needed even for a new folder, whose mode came from the umask.
  if (::chmod(dir.c_str(), 0700) != 0) return fail("permisos de " + dir.string() + ": " + std::string(std::strerror(errno)));
  return check_private_dir(dir);
}

Status remove_stale_socket(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail("leer " + path.string() + ": " + std::string(std::strerror(errno)));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return fail(path.string() + " no es un enchufe nuestro");
  // The file may vanish between lstat and unlink; the result is the wanted one, so that counts as
  // success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail("borrar " + path.string() + ": " + std::string(std::strerror(errno)));
  return {};
}

bool peer_is_same_user(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace zu::pass::browser
