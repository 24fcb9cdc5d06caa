// Programs and files a test was built against (zu_test_paths in CMake). They
// come relative to the test program's own folder, which keeps checkout paths
// out of the compile line, so any clone's build hits the compiler cache.
#pragma once

#include <filesystem>
#include <string>

namespace zu::testing {

// The absolute path of <this program's folder>/<rel>.
inline std::string built_path(const char* rel) {
  static const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (self / rel).lexically_normal().string();
}

}  // namespace zu::testing
