// Test support: puts the process under a locale whose decimal mark is a comma,
// as GTK does on a German desktop, so tests can show that reading numbers does
// not depend on the locale. Not thread-safe: the locale is process-wide.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

extern char** environ;

namespace zu::testing {

// For the life of the object LC_ALL is de_DE.UTF-8: the installed locale, or
// one that localedef builds into a temporary folder (LOCPATH) when none is
// installed. ok() is false when neither works; the caller skips then.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    if (use()) return;
    char dir_template[] = "/tmp/zu-locale-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return;
    dir_ = dir_template;
    if (!build(dir_ / kName)) return;
    ::setenv("LOCPATH", dir_.c_str(), 1);
    use();
  }
  ~CommaDecimalLocale() {
    std::setlocale(LC_ALL, "C");
    if (!dir_.empty()) {
      ::unsetenv("LOCPATH");
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  bool ok() const { return ok_; }

 private:
  static constexpr const char* kName = "de_DE.UTF-8";

  bool use() {
    ok_ = std::setlocale(LC_ALL, kName) != nullptr && std::string_view(std::localeconv()->decimal_point) == ",";
    if (!ok_) std::setlocale(LC_ALL, "C");
    return ok_;
  }

  // localedef -i de_DE -f UTF-8 <out>, quietly.
  static bool build(const std::filesystem::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string target = out.string();
    char a0[] = "localedef", a1[] = "-i", a2[] = "de_DE", a3[] = "-f", a4[] = "UTF-8";
    char* argv[] = {a0, a1, a2, a3, a4, target.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "localedef", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::filesystem::exists(out / "LC_NUMERIC");
  }

  std::filesystem::path dir_;
  bool ok_ = false;
};

}  // namespace zu::testing
