// JSON values, the strict reader and the exact writers. Everyday code includes
// "zu/json.hpp", which adds Result-returning wrappers.
//
// Values are nlohmann::basic_json. Three number kinds are kept apart: a signed
// integer (int64), an unsigned integer (uint64) and a double. Objects are either
// sorted by the unsigned bytes of their keys (Value, SecretValue) or keep the
// order in which members were added (OrderedValue, SecretOrderedValue). The
// Secret variants allocate everything through the wiping allocator and are meant
// for decrypted vault items. The reader is built on json_tokenizer.hpp. All
// functions are free of shared state.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zu/encoding.hpp"
#include "zu/json_tokenizer.hpp"
#include "zu/secret.hpp"
#include "zu/utf8.hpp"

namespace zu::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;
using SecretValue = nlohmann::basic_json<std::map, std::vector, SecretStdString, bool, std::int64_t,
                                         std::uint64_t, double, SecretAllocator>;
using SecretOrderedValue =
    nlohmann::basic_json<nlohmann::ordered_map, std::vector, SecretStdString, bool, std::int64_t,
                         std::uint64_t, double, SecretAllocator>;

enum class Duplicates {
  Refuse,    // a key given twice in one object is an error
  LastWins,  // the later value replaces the earlier one
};

// One step of the way from the top of a text to a value: a member key or an
// array position.
using PathStep = std::variant<std::string, std::size_t>;
using Path = std::vector<PathStep>;

// A key given more than once in one object (reported under Duplicates::LastWins).
struct Repeat {
  Path path;                // of the object that holds the key
  std::string key;
  std::size_t offset = 0;   // byte offset of the later occurrence
};

struct ReadOptions {
  Duplicates duplicates = Duplicates::Refuse;
  // Nesting levels of arrays and objects that are accepted; one more is refused.
  std::size_t max_depth = kMaxDepth;
  // When set, every repeated key that last-wins reading lets through is listed
  // here, so record readers can refuse the repeats of their own members while
  // maps and unknown members stay last-wins.
  std::vector<Repeat>* repeats = nullptr;
};

struct ParseError {
  using Kind = ErrorKind;
  Kind kind = Kind::Syntax;
  std::size_t offset = 0;  // byte offset of the fault
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // 1-based byte column; 0 before the first byte of a line
  std::string message;     // e.g. "trailing characters at line 1 column 3"
};

// Reads one JSON text. Only space, tab, line feed and carriage return count as
// white space; a byte-order mark is refused. On failure `err` says why and `out`
// is left unspecified.
template <class V>
bool parse_into(std::string_view text, const ReadOptions& options, V& out, ParseError& err);

extern template bool parse_into<Value>(std::string_view, const ReadOptions&, Value&, ParseError&);
extern template bool parse_into<OrderedValue>(std::string_view, const ReadOptions&, OrderedValue&,
                                              ParseError&);
extern template bool parse_into<SecretValue>(std::string_view, const ReadOptions&, SecretValue&,
                                             ParseError&);
extern template bool parse_into<SecretOrderedValue>(std::string_view, const ReadOptions&,
                                                    SecretOrderedValue&, ParseError&);

// ---------------------------------------------------------------------------
// Writers. Compact: no white space. Strings escape only '"', '\\' and the
// characters below 0x20 (\b \t \n \f \r, the rest as \u00xx in lower case); '/',
// DEL and non-ASCII are written raw. Bytes that are not valid UTF-8 are written
// as U+FFFD so the output is always valid JSON. Doubles are written in the
// shortest form that reads back to the same number, always as a float ("1.0");
// a NaN or an infinity is written as null. Objects are written in their own
// order (sorted or insertion order, by the value type).

namespace detail {

template <class Out>
void append(Out& out, std::string_view s) {
  out.append(s.data(), s.size());
}

template <class Out>
void write_string(Out& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  std::size_t i = 0;
  const auto flush = [&](std::size_t end) {
    if (end > run) append(out, s.substr(run, end - run));
  };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(s, i);
      if (n != 0) {
        i += n;
        continue;
      }
      flush(i);
      append(out, "\xEF\xBF\xBD");
      run = ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': append(out, "\\\""); break;
      case '\\': append(out, "\\\\"); break;
      case '\b': append(out, "\\b"); break;
      case '\t': append(out, "\\t"); break;
      case '\n': append(out, "\\n"); break;
      case '\f': append(out, "\\f"); break;
      case '\r': append(out, "\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex_digit(c >> 4), hex_digit(c)};
        append(out, std::string_view(esc, 6));
      }
    }
    run = ++i;
  }
  flush(i);
  out.push_back('"');
}

template <class Out>
void write_double(Out& out, double d) {
  if (!std::isfinite(d)) {
    append(out, "null");
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  append(out, text);
  if (text.find_first_of(".e") == std::string_view::npos) append(out, ".0");
}

template <class Out, class Int>
void write_integer(Out& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  append(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

template <class Out>
void newline_indent(Out& out, int indent, int level) {
  out.push_back('\n');
  for (int i = 0; i < indent * level; ++i) out.push_back(' ');
}

// indent < 0: compact.
template <class Out, class V>
void write_value(Out& out, const V& v, int indent, int level) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
    case value_t::binary:
      append(out, "null");
      return;
    case value_t::boolean:
      append(out, v.template get<bool>() ? "true" : "false");
      return;
    case value_t::number_integer:
      write_integer(out, v.template get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      write_integer(out, v.template get<std::uint64_t>());
      return;
    case value_t::number_float:
      write_double(out, v.template get<double>());
      return;
    case value_t::string: {
      const auto& s = *v.template get_ptr<const typename V::string_t*>();
      write_string(out, std::string_view(s.data(), s.size()));
      return;
    }
    case value_t::array: {
      const auto& arr = *v.template get_ptr<const typename V::array_t*>();
      out.push_back('[');
      bool first = true;
      for (const auto& e : arr) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline_indent(out, indent, level + 1);
        write_value(out, e, indent, level + 1);
      }
      if (indent >= 0 && !arr.empty()) newline_indent(out, indent, level);
      out.push_back(']');
      return;
    }
    case value_t::object: {
      const auto& obj = *v.template get_ptr<const typename V::object_t*>();
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : obj) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline_indent(out, indent, level + 1);
        write_string(out, std::string_view(key.data(), key.size()));
        out.push_back(':');
        if (indent >= 0) out.push_back(' ');
        write_value(out, member, indent, level + 1);
      }
      if (indent >= 0 && !obj.empty()) newline_indent(out, indent, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace detail

// Appends the compact form of v to out (a std::string, a SecretString, ...).
template <class Out, class V>
void write_to(Out& out, const V& v) {
  detail::write_value(out, v, -1, 0);
}

// Appends one JSON string literal for s.
template <class Out>
void write_string_to(Out& out, std::string_view s) {
  detail::write_string(out, s);
}

template <class V>
std::string write(const V& v) {
  std::string out;
  write_to(out, v);
  return out;
}

// Pretty form: members and elements on lines of their own, indented by `indent`
// blanks a level, "key": value, no line break after the last bracket; empty
// arrays and objects stay "[]" and "{}".
template <class V>
std::string write_pretty(const V& v, int indent = 2) {
  std::string out;
  detail::write_value(out, v, indent < 0 ? 0 : indent, 0);
  return out;
}

// ---------------------------------------------------------------------------
// Reading numbers by kind. An integer given as uint64 and one given as int64 are
// the same number; a double is never an integer, even 1.0.

template <class V>
std::optional<std::int64_t> get_i64(const V& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.template get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

template <class V>
std::optional<std::uint64_t> get_u64(const V& v) {
  if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.template get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// An unsigned integer no larger than max.
template <class V>
std::optional<std::uint64_t> get_uint_max(const V& v, std::uint64_t max) {
  auto u = get_u64(v);
  if (u && *u <= max) return u;
  return std::nullopt;
}

// JSON equality with number kinds: integers compare by value whatever their
// width, an integer never equals a double, objects compare as sets of members.
template <class A, class B>
bool same_value(const A& a, const B& b) {
  using nlohmann::detail::value_t;
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    if (a.is_number_unsigned() == b.is_number_unsigned()) {
      return a.is_number_unsigned() ? a.template get<std::uint64_t>() == b.template get<std::uint64_t>()
                                    : a.template get<std::int64_t>() == b.template get<std::int64_t>();
    }
    const auto ai = get_i64(a), bi = get_i64(b);
    return ai && bi && *ai == *bi;
  }
  if (a.type() != b.type()) {
    // discarded/binary never come from the reader; treat them as null.
    return false;
  }
  switch (a.type()) {
    case value_t::null:
    case value_t::discarded:
    case value_t::binary:
      return true;
    case value_t::boolean:
      return a.template get<bool>() == b.template get<bool>();
    case value_t::number_float:
      return a.template get<double>() == b.template get<double>();
    case value_t::string: {
      const auto& sa = *a.template get_ptr<const typename A::string_t*>();
      const auto& sb = *b.template get_ptr<const typename B::string_t*>();
      return std::string_view(sa.data(), sa.size()) == std::string_view(sb.data(), sb.size());
    }
    case value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b[i])) return false;
      }
      return true;
    }
    case value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto& key = it.key();
        auto found = b.find(typename B::string_t(key.data(), key.size()));
        if (found == b.end() || !same_value(it.value(), *found)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace zu::json
