// Small helpers shared by the record readers: type checks with messages in one
// style ("invalid type: null, expected a string"). Messages never quote a
// value, since values may be secrets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/json.hpp"

namespace zu::pass::detail {

template <class V>
std::string describe(const V& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_integer()) return "an integer";
  if (v.is_number_float()) return "a floating point number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "a sequence";
  if (v.is_object()) return "a map";
  return "a value";
}

template <class V>
Error invalid_type(const V& v, std::string_view expected) {
  std::string m = "invalid type: " + describe(v) + ", expected ";
  m.append(expected);
  return Error(std::move(m));
}

inline Error missing_field(std::string_view key) {
  std::string m = "missing field `";
  m.append(key);
  m += "`";
  return Error(std::move(m));
}

inline Error duplicate_field(std::string_view key) {
  std::string m = "duplicate field `";
  m.append(key);
  m += "`";
  return Error(std::move(m));
}

template <class V>
std::string_view string_view_of(const V& v) {
  const auto& s = *v.template get_ptr<const typename V::string_t*>();
  return {s.data(), s.size()};
}

// Copies a string value into `out` (any string type); anything else is refused.
template <class V, class Str>
Status read_text(const V& v, Str& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  const auto s = string_view_of(v);
  out.assign(s.data(), s.size());
  return {};
}

template <class V>
Result<std::int64_t> read_i64(const V& v, std::string_view key) {
  if (auto i = json::get_i64(v)) return *i;
  std::string m = "invalid value for `";
  m.append(key);
  m += "`: " + describe(v) + ", expected i64";
  if (v.is_number_unsigned()) m = "invalid value for `" + std::string(key) + "`: integer out of range, expected i64";
  return fail(std::move(m));
}

template <class V>
std::string_view key_view(const typename V::object_t::value_type& member) {
  return {member.first.data(), member.first.size()};
}

}  // namespace zu::pass::detail
