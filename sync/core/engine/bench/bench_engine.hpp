// What the engine benchmarks share: an engine over a fresh data folder and
// sync root in a folder of their own, on a blocking pool as large as the
// machine, as the node makes it. Used from the benchmark's one thread.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "zu/blocking_pool.hpp"
#include "zu/sync/engine/engine.hpp"
#include "zu/sync/store/keyring.hpp"

namespace zu::sync {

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
