// Pieces of the configuration loader that tests reach directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/sync/store/config.hpp"

namespace zu::sync::detail {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
std::optional<std::int64_t> parse_signed(std::string_view text);
// Pieces cut at every one of `separators`, each trimmed.
std::vector<std::string> split_trimmed(std::string_view text, std::string_view separators);
std::vector<SocketAddress> parse_address_list(std::string_view text);
std::string device_name_from(const std::filesystem::path& hostname_file);
bool is_utf8(std::string_view text);

}  // namespace zu::sync::detail
