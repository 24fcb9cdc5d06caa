// JSON for everyday code: the values, writers and number getters of
// json_value.hpp plus a reader that returns Result. See json_value.hpp.
#pragma once

#include "zu/error.hpp"
#include "zu/json_value.hpp"

namespace zu::json {

inline Error to_error(const ParseError& e) { return Error(e.message); }

template <class V = Value>
Result<V> parse(std::string_view text, const ReadOptions& options = {}) {
  V out;
  ParseError err;
  if (!parse_into(text, options, out, err)) return std::unexpected(to_error(err));
  return out;
}

// As parse, keeping the structured fault for callers that map it to texts of their own.
template <class V = Value>
std::expected<V, ParseError> parse_detailed(std::string_view text, const ReadOptions& options = {}) {
  V out;
  ParseError err;
  if (!parse_into(text, options, out, err)) return std::unexpected(std::move(err));
  return out;
}

}  // namespace zu::json
