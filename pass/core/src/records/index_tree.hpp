// The index reader that builds a JSON tree of the whole text first. It words
// every refusal, so the streaming reader hands it any text it does not take
// (a fault, a repeated key), and tests check the two agree. Pure; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "zu/error.hpp"
#include "zu/pass/records/index.hpp"

namespace zu::pass::detail {

Result<IndexV2> deserialize_index_v2_tree(std::string_view text);

// The streaming reader alone: the index, or none for a text it leaves to the
// tree reader (a fault, a repeated key, a member of the wrong kind).
std::optional<IndexV2> stream_index_v2(std::string_view text);

}  // namespace zu::pass::detail
