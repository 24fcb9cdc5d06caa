// The relay lists with their built-in inputs passed in, so that tests can
// give a table or a default pin that does not decode.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zu/sync/store/relay_config.hpp"

namespace zu::sync::detail {

struct BuiltinRelay {
  std::string_view url;
  std::string_view pin_hex;
  std::string_view region;
};

std::vector<RelayEndpoint> relay_list_from_table(std::span<const BuiltinRelay> table);
std::vector<RelayEndpoint> custom_relay_list(std::string_view text, const std::optional<Key32>& default_pin);

}  // namespace zu::sync::detail
