// Small file-system questions the desktop services ask: whether a path can be
// inspected (symbolic links followed). Safe from any thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace zu::pass::detail {

inline bool exists_following(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

inline bool is_dir_following(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace zu::pass::detail
