// Small steps shared by the readers that go straight from tokenizer tokens to
// records (no value tree): where a value's text ends, skipping one value, and
// a string token's decoded text. Pure functions over the caller's tokenizer,
// which belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zu/json_tokenizer.hpp"

namespace zu::json {

// The offset just after a value token or a closing bracket of `text`.
inline std::size_t token_end(std::string_view text, const Token& t) noexcept {
  switch (t.type) {
    case Token::Type::String:
    case Token::Type::Key: return static_cast<std::size_t>(t.text.data() - text.data()) + t.text.size() + 1;
    case Token::Type::Number: return static_cast<std::size_t>(t.text.data() - text.data()) + t.text.size();
    case Token::Type::Null:
    case Token::Type::True: return t.offset + 4;
    case Token::Type::False: return t.offset + 5;
    default: return t.offset + 1;
  }
}

// Reads past the value that `first` begins (the tokenizer checks it on the
// way); `end` gets the offset after it. False at a fault of the text.
inline bool skip_value(Tokenizer& tokens, std::string_view text, const Token& first, std::size_t& end) {
  if (first.type != Token::Type::BeginArray && first.type != Token::Type::BeginObject) {
    end = token_end(text, first);
    return true;
  }
  std::size_t depth = 1;
  Token t;
  while (depth > 0) {
    if (!tokens.next(t)) return false;
    if (t.type == Token::Type::BeginArray || t.type == Token::Type::BeginObject) ++depth;
    if (t.type == Token::Type::EndArray || t.type == Token::Type::EndObject) --depth;
  }
  end = token_end(text, t);
  return true;
}

// The decoded text of a String token into out (any string type); false for
// any other token.
template <class Str>
bool string_token(const Token& t, Str& out) {
  if (t.type != Token::Type::String) return false;
  out.clear();
  if (t.escaped) {
    decode_string(t.text, out);
  } else {
    out.assign(t.text.data(), t.text.size());
  }
  return true;
}

// A Number token that is an integer within int64; false for anything else.
inline bool int64_token(const Token& t, std::int64_t& out) noexcept {
  if (t.type != Token::Type::Number) return false;
  switch (t.number.kind) {
    case Number::Kind::Int: out = t.number.i; return true;
    case Number::Kind::Uint:
      if (t.number.u > static_cast<std::uint64_t>(INT64_MAX)) return false;
      out = static_cast<std::int64_t>(t.number.u);
      return true;
    case Number::Kind::Double: break;
  }
  return false;
}

}  // namespace zu::json
