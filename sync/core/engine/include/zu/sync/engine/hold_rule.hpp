// The rule that decides whether the deletions one batch (a scan, or one page
// received from a peer) would carry out in one folder look like a mass
// deletion and must wait for the user. Pure; safe from any thread.
#pragma once

#include <cstdint>

#include "zu/sync/store/config.hpp"

namespace zu::sync {

// d: deletions that count; c: live files that count; precious: a counted
// deletion matches one of the app's precious patterns.
bool deletions_are_held(std::uint64_t d, std::uint64_t c, bool precious, const EngineConfig& config);

}  // namespace zu::sync
