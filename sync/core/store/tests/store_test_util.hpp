// Shared test helpers: a private temporary folder, environment and umask
// overrides, a small FileRec maker and a file's mode.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "zu/sync/file_records.hpp"

namespace zu::sync::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zu-store-test-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (!p) std::abort();
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets variables for its lifetime and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ScopedEnv& set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets the process umask for its lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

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
