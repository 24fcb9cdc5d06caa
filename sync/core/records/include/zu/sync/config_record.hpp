// Saved: the lasting settings a user may leave in the engine's config.json.
// The engine only reads it. Pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zu/error.hpp"

namespace zu::sync {

struct Saved {
  std::optional<std::string> name;
  std::optional<std::string> root;  // a file-system path
  std::optional<std::uint16_t> port;
  bool anchor = false;
  std::optional<std::string> relay;
  std::optional<bool> auto_update;
  friend bool operator==(const Saved&, const Saved&) = default;
};

// One whole JSON text; any fault refuses the record as a whole.
Result<Saved> saved_config_from_json(std::string_view text);

}  // namespace zu::sync
