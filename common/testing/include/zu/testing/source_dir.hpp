// Where the tests find the files they ship with (fixtures, corpora). ctest puts
// the source root into ZU_SOURCE_DIR; a path from __FILE__ would not do, since a
// build through ccache compiles with paths relative to the build folder.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace zu::testing {

// <source root>/<rel>; stops the test program when ZU_SOURCE_DIR is not set.
inline std::filesystem::path source_path(const std::filesystem::path& rel) {
  const char* root = std::getenv("ZU_SOURCE_DIR");
  if (root == nullptr || *root == '\0') {
    std::fputs("ZU_SOURCE_DIR is not set (run the tests through ctest)\n", stderr);
    std::abort();
  }
  return std::filesystem::path(root) / rel;
}

}  // namespace zu::testing
