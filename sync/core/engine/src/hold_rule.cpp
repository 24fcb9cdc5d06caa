#include "zu/sync/engine/hold_rule.hpp"

namespace zu::sync {

bool deletions_are_held(std::uint64_t d, std::uint64_t c, bool precious, const EngineConfig& config) {
  if (d == 0) return false;
  if (precious || d > config.held_max || d >= c) return true;
  if (d < config.held_min) return false;
  // Compared in 128 bits: both sides come from counts and a setting.
  return static_cast<unsigned __int128>(d) * 100 > static_cast<unsigned __int128>(config.held_percent) * c;
}

}  // namespace zu::sync
