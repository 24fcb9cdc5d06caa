// One check of the engine's feed: fetch, verify, compare with the running
// version and, when newer and this install kind has a package, download it
// into the data folder's "updates" folder. The state moves through the
// record as it goes. Runs on a blocking-pool thread; one check runs at a time
// per record: a caller that finds one running waits for it and takes its
// outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "zu/sync/api/update.hpp"

namespace zu::sync {

inline constexpr std::chrono::seconds kFeedTimeout{20};
inline constexpr std::chrono::seconds kPackageTimeout{1'800};
inline constexpr std::string_view kUpdateUserAgent = "ZuSync";
inline constexpr std::string_view kPreviousEngineName = "zu-sync.prev";

// The check; returns the state it ended in (also stored in the record). A
// record that is Installing is returned unchanged, and so is the outcome of a
// check that was running when this one was asked for.
// `cancelled` (when given) ends a fetch under way, as a failure.
EngineUpdateState update_task(EngineUpdater& updater, const std::function<bool()>& cancelled = {});

// Removes, from the folder, regular files (links followed) other than keep and
// "zu-sync.prev" whose lower-case name starts with "zu-sync" or "zusync" or
// ends with ".part". Errors are ignored.
void prune_update_downloads(const std::filesystem::path& dir, const std::string& keep);

}  // namespace zu::sync
