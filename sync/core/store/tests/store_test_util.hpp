// Shared test helpers: a private temporary folder, environment and umask
// overrides (from the test support), a small FileRec maker and a file's mode.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "zu/sync/file_records.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::sync::testing {

using zu::testing::ScopedEnv;
using zu::testing::ScopedUmask;
using zu::testing::TempDir;

inline std::string hex64(char c) { return std::string(64, c); }

inline FileRec make_rec(std::string folder, std::string path, std::string sha = "ab",
                        std::vector<ChunkRef> chunks = {}) {
  FileRec r;
  r.folder = std::move(folder);
  r.path = std::move(path);
  r.size = 10;
  r.sha = std::move(sha);
  r.chunks = std::move(chunks);
  r.vv = {{"DEV1", 3}};
  r.by = "DEV1";
  r.at = 1700000000000;
  r.seq = 77;
  return r;
}

inline mode_t file_mode(const std::filesystem::path& p) {
  struct stat sb{};
  if (::stat(p.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 07777;
}

}  // namespace zu::sync::testing
