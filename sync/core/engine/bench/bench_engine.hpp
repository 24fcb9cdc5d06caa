// What the engine benchmarks share: an engine over a fresh data folder and
// sync root in a folder of their own, on a blocking pool as large as the
// machine, as the node makes it. Used from the benchmark's one thread.
#pragma once

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zu/blocking_pool.hpp"
#include "zu/sync/engine/engine.hpp"
#include "zu/sync/store/keyring.hpp"

namespace zu::sync {

// The positional arguments of a bench program: "--help" prints the usage and
// ends the program; any other option, or more than `most` arguments, is
// refused with the usage (exit 2), never read as a size.
inline std::vector<std::string> bench_arguments(int argc, char** argv, std::size_t most, const char* usage) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("usage: %s %s\n", argv[0], usage);
      std::exit(0);
    }
    if (a.starts_with("-") || out.size() == most) {
      std::fprintf(stderr, "%s: unknown argument '%s'\nusage: %s %s\n", argv[0], argv[i], argv[0], usage);
      std::exit(2);
    }
    out.emplace_back(a);
  }
  return out;
}

// A positive decimal count, or the program ends with a message naming what.
inline unsigned long long bench_count(const std::string& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v == 0) {
    std::fprintf(stderr, "%s must be a positive whole number, not '%s'\n", what, text.c_str());
    std::exit(2);
  }
  return v;
}

// The disk's own pace for `bytes` in `dir`: dd of zeros in 1 MiB blocks with
// one fsync at the end, in seconds (negative when dd failed).
inline double dd_fsync_seconds(const std::filesystem::path& dir, std::uint64_t bytes) {
  const std::filesystem::path out = dir / ("zu-bench-dd-" + std::to_string(::getpid()));
  const std::uint64_t mib = std::max<std::uint64_t>(1, (bytes + (1u << 20) - 1) >> 20);
  const std::string cmd = "dd if=/dev/zero of='" + out.string() + "' bs=1M count=" + std::to_string(mib) +
                          " conv=fsync status=none";
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  return rc == 0 ? s : -1;
}

class BenchEngine {
 public:
  // A fresh folder "<tag>-<pid>" below `under`; the program ends with a
  // message when the state cannot be opened there.
  BenchEngine(const std::filesystem::path& under, const std::string& tag, const Keyring& ring,
              const std::string& device_id)
      : base_(under / (tag + "-" + std::to_string(::getpid()))),
        pool_(std::max(4u, std::thread::hardware_concurrency())) {
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_ / "data");
    config_.data_dir = base_ / "data";
    config_.root = base_ / "root";
    config_.name = "bench";
    auto db = db_open(config_.data_dir, 1);
    auto store = store_open(config_.data_dir);
    if (!db || !store) {
      std::fprintf(stderr, "cannot open the state in %s\n", base_.c_str());
      std::exit(1);
    }
    engine_ = engine_new(config_, std::move(*db), std::move(*store), keyring_to_group_keys(ring), {}, device_id,
                         pool_);
  }
  ~BenchEngine() {
    engine_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  BenchEngine(const BenchEngine&) = delete;
  BenchEngine& operator=(const BenchEngine&) = delete;

  FolderEngine& engine() { return *engine_; }
  const EngineConfig& config() const { return config_; }

 private:
  std::filesystem::path base_;
  EngineConfig config_;
  BlockingPool pool_;
  std::shared_ptr<FolderEngine> engine_;
};

}  // namespace zu::sync
