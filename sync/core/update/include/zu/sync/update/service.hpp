// The self-update while `zu-sync serve` runs: the set-up that builds the
// record, fills the two hook slots and starts the loop; the loop itself; and
// the install step that waits for a quiet node and swaps the executable. The
// set-up runs once, on the service thread, before the API accepts anything;
// the rest runs as tasks on the service's context and pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zu/async.hpp"
#include "zu/blocking_pool.hpp"
#include "zu/executor.hpp"
#include "zu/sync/api/server.hpp"
#include "zu/sync/api/update.hpp"
#include "zu/update/package.hpp"

namespace zu::sync {

// The first delay, the period and the quiet wait, as the environment and the
// fixed defaults give them.
struct UpdateTiming {
  std::chrono::seconds first_delay{120};
  std::chrono::seconds period{21'600};
  std::chrono::seconds quiet_step{10};
  unsigned quiet_tries = 180;
};
// ZUSYNC_UPDATE_DELAY_S; ZUSYNC_UPDATE_EVERY_S only with ZUSYNC_UPDATE_FEED present.
UpdateTiming update_timing_from_env();
// Digits with at most one leading "+", within 64 bits; anything else none.
std::optional<std::uint64_t> parse_whole_seconds(std::string_view text);
// How long the loop waits after a check for a period: slept in steps of at
// most a minute, so above 60 s it is the period rounded up to whole minutes.
std::chrono::seconds wait_after_check(std::chrono::seconds period);

// Builds the record, registers the hooks and, when updates are on, spawns the loop.
void start_engine_updates(IoContext& io, const std::shared_ptr<ApiContext>& ctx, std::string_view version);

// True once the service stops: a check under way then ends at once.
using StopSignal = std::function<bool()>;

// The check as the API's update.check runs it; the install step is spawned after.
Awaitable<Result<json::Value>> run_update_check_hook(std::shared_ptr<EngineUpdater> updater,
                                                     std::weak_ptr<ApiContext> ctx, std::string action,
                                                     StopSignal stopping = {});

Awaitable<void> update_loop(std::shared_ptr<EngineUpdater> updater, std::weak_ptr<ApiContext> ctx, UpdateTiming timing,
                            StopSignal stopping = {});

// Swaps in a Ready package of a "user" or "nsis" engine after the quiet wait;
// one install step acts at a time, and only while the state is still Ready.
// A swap that returns failed: the state becomes Failed with its text.
Awaitable<void> install_ready_update(std::shared_ptr<EngineUpdater> updater, std::weak_ptr<ApiContext> ctx,
                                     UpdateTiming timing);

// The same over its two outside steps, both run on the pool: whether the node
// has nothing waiting to be delivered, and the swap (swap_executable).
struct InstallSteps {
  std::function<bool()> idle;
  std::function<Error(const std::filesystem::path& data_dir, const std::filesystem::path& package,
                      const std::string& version, const update::SignedPackage& signed_package)>
      swap;
};
Awaitable<void> install_ready_update(std::shared_ptr<EngineUpdater> updater, BlockingPool& pool, InstallSteps steps,
                                     UpdateTiming timing);

}  // namespace zu::sync
