/*
 * Splits JSON text into tokens on demand and checks the grammar along the way. next() acts on
 * state_, which says what may come next, and a successful step sets the state for the following
 * call. open_ stacks the brackets not yet closed; its last entry decides whether list or object
 * rules apply after a value. A failing step returns false with kind, message and offset left in
 * error_. String tokens carry the raw slice of the input, with escapes checked but not decoded.
 */
#include "zu/json_tokenizer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "zu/json_plain.hpp"

namespace zu::json {

namespace {

// The power of ten of the first significant digit of a literal that the
// grammar accepts (0 for a zero), saturated far beyond any double.
long long decimal_magnitude(std::string_view lit) noexcept {
  std::size_t i = lit.empty() || lit[0] != '-' ? 0 : 1;
  long long digits_before_point = 0, first_significant = 0;
  bool seen = false;
  long long place = 0;  // digits passed so far, the point not counted
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    if (lit[i] == '.') {
      digits_before_point = place;
      continue;
    }
    if (!seen && lit[i] != '0') {
      seen = true;
      first_significant = place;
    }
    ++place;
  }
  // Without a point all digits stand before it: "1234" gives 4 - 1 - 0 = 3.
  if (lit.find('.') == std::string_view::npos) digits_before_point = place;
  if (!seen) return 0;
  constexpr long long kCap = 1'000'000'000;
  long long exponent = 0;
  bool negative_exponent = false;
  if (i < lit.size()) {
    ++i;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) negative_exponent = lit[i++] == '-';
    // Capped at each step, so a long run of exponent digits can't overflow the sum.
    for (; i < lit.size(); ++i) exponent = std::min(kCap, exponent * 10 + (lit[i] - '0'));
  }
  // "0.001" has one digit before the point and its first significant digit at place 3, so 1 - 1 -
  // 3 = -3; "12.5e3" gives 2 - 1 - 0 + 3 = 4.
  return digits_before_point - 1 - first_significant + (negative_exponent ? -exponent : exponent);
}

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// lit must already fit the number grammar: for a double only the error code is looked at, not
// where parsing stopped. The result is false only when the value is too large for a double.
bool read_number(std::string_view lit, Number& out) noexcept {
  const char* first = lit.data();
  const char* last = lit.data() + lit.size();
  out = Number{};
  out.integer = lit.find_first_of(".eE") == std::string_view::npos;
  if (out.integer) {
    if (!lit.empty() && lit[0] == '-') {
      const auto r = std::from_chars(first, last, out.i);
      if (r.ec == std::errc() && r.ptr == last) {
        // "-0" is the integer 0, which every integer field takes.
        out.kind = out.i == 0 ? Number::Kind::Uint : Number::Kind::Int;
        return true;
      }
    } else {
      const auto r = std::from_chars(first, last, out.u);
      if (r.ec == std::errc() && r.ptr == last) {
        out.kind = Number::Kind::Uint;
        return true;
      }
    }
    // An integer that doesn't fit goes on as a double, with integer still true:
    // 18446744073709551616 is one past the largest 64-bit unsigned value.
    out.i = 0;
    out.u = 0;
  }
  out.kind = Number::Kind::Double;
  if (std::from_chars(first, last, out.d).ec == std::errc()) return true;
  // from_chars reports the same error for too large and too small, so the magnitude decides: 1e400
  // is refused, 1e-400 becomes 0.0 and -1e-400 becomes -0.0.
  if (decimal_magnitude(lit) > 0) return false;
  out.d = !lit.empty() && lit[0] == '-' ? -0.0 : 0.0;
  return true;
}

// Columns count bytes, not characters, and start at 1. At the end of the text the column is that
// of the last byte instead of one past it: in "ab\ncd" offsets 4 and 5 both give column 2. An
// empty last line gives column 0.
Position position_of(std::string_view text, std::size_t offset) noexcept {
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset < text.size() ? offset - line_start + 1 : offset - line_start;
  return p;
}

std::string located(std::string_view what, std::string_view text, std::size_t offset) {
  const Position p = position_of(text, offset);
  std::string m(what);
  m += " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
  return m;
}

// t.number is left alone, so in a reused token it is stale unless the type is Number.
void Tokenizer::emit(Token& t, Token::Type type, std::size_t offset, std::string_view text, bool escaped) noexcept {
  t.type = type;
  t.escaped = escaped;
  t.text = text;
  t.offset = offset;
}

bool Tokenizer::fail_at(ErrorKind kind, std::string_view what, std::size_t at) {
  error_.kind = kind;
  error_.offset = at;
  error_.what.assign(what);
  return false;
}

// The offset is the end of the text, wherever pos_ stands.
bool Tokenizer::eof(std::string_view what) {
  std::string m = "EOF while parsing ";
  m += what;
  return fail_at(ErrorKind::Eof, m, s_.size());
}

void Tokenizer::skip_ws() noexcept {
  while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
}

// Commas and colons yield no token of their own: they are consumed in the call that returns the
// key, value or closing bracket after them. Once the end is reached, further calls keep returning
// End.
bool Tokenizer::next(Token& t) {
  skip_ws();
  switch (state_) {
    case State::Value:
      return value(t);
    case State::FirstInArray:
      return element(t, true);
    case State::FirstInObject:
      return member(t, true);
    case State::Colon:
      if (at_end()) return eof("an object");
      if (s_[pos_] != ':') return fail(ErrorKind::Syntax, "expected `:`");
      ++pos_;
      skip_ws();
      return value(t);
    case State::AfterValue: {
      if (open_.empty()) {
        // The outermost value is complete, so nothing but white space may follow it.
        if (!at_end()) return fail(ErrorKind::Trailing, "trailing characters");
        state_ = State::Done;
        break;
      }
      const bool object = open_.back() == '{';
      if (at_end()) return eof(object ? "an object" : "a list");
      if (s_[pos_] == (object ? '}' : ']')) return close(t);
      if (s_[pos_] != ',') return fail(ErrorKind::Syntax, object ? "expected `,` or `}`" : "expected `,` or `]`");
      ++pos_;
      // element() and member() look straight at s_[pos_], so white space has to be gone before
      // they run.
      skip_ws();
      return object ? member(t, false) : element(t, false);
    }
    case State::Done:
      break;
  }
  emit(t, Token::Type::End, s_.size());
  return true;
}

// An array's next element or its end, white space skipped; after a comma
// only an element.
bool Tokenizer::element(Token& t, bool first) {
  if (at_end()) return eof(first ? "a list" : "a value");
  // In "[1,]" the bracket comes after a comma, so first is false and the list is refused; "[]"
  // closes normally.
  if (s_[pos_] == ']') return first ? close(t) : fail(ErrorKind::Syntax, "trailing comma");
  return value(t);
}

// An object's next key or its end, as element().
bool Tokenizer::member(Token& t, bool first) {
  if (at_end()) return eof("an object");
  if (s_[pos_] == '}') return first ? close(t) : fail(ErrorKind::Syntax, "trailing comma");
  return key(t);
}

// Runs the grammar over what is left without building values. Nesting lives in open_, not in
// recursion, so the call stack stays flat.
bool Tokenizer::check_rest() {
  Token t;
  do {
    if (!next(t)) return false;
  } while (t.type != Token::Type::End);
  return true;
}

inline bool Tokenizer::value(Token& t) {
  if (at_end()) return eof("a value");
  switch (s_[pos_]) {
    case 'n': return literal(t, "null", Token::Type::Null);
    case 't': return literal(t, "true", Token::Type::True);
    case 'f': return literal(t, "false", Token::Type::False);
    case '"':
      if (!string(t)) return false;
      t.type = Token::Type::String;
      state_ = State::AfterValue;
      return true;
    case '[':
    case '{':
      return open(t, s_[pos_]);
    default:
      // A number starts with a minus or a digit; "+1" and ".5" end up as "expected value".
      if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return number(t);
      return fail(ErrorKind::Syntax, "expected value");
  }
}

bool Tokenizer::key(Token& t) {
  if (s_[pos_] != '"') return fail(ErrorKind::Syntax, "key must be a string");
  if (!string(t)) return false;
  t.type = Token::Type::Key;
  state_ = State::Colon;
  return true;
}

bool Tokenizer::open(Token& t, char bracket) {
  // Checked before the push, so with a limit of 2 "[[" is accepted and a third bracket is refused.
  if (open_.size() >= max_depth_) return fail(ErrorKind::Depth, "recursion limit exceeded");
  open_.push_back(bracket);
  const bool object = bracket == '{';
  emit(t, object ? Token::Type::BeginObject : Token::Type::BeginArray, pos_++);
  state_ = object ? State::FirstInObject : State::FirstInArray;
  return true;
}

// The caller has matched the bracket at pos_ against the innermost open one, so open_ is not empty
// and its last entry gives the type.
bool Tokenizer::close(Token& t) {
  emit(t, open_.back() == '{' ? Token::Type::EndObject : Token::Type::EndArray, pos_++);
  open_.pop_back();
  state_ = State::AfterValue;
  return true;
}

// Compares byte by byte so that the error points at the first wrong byte: "nul1" fails on the 1,
// while "nu" at the end of the text is an EOF error. What follows the word is left to the next
// call, which refuses the x in "nullx".
bool Tokenizer::literal(Token& t, std::string_view word, Token::Type type) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ + i >= s_.size()) return eof("a value");
    if (s_[pos_ + i] != word[i]) return fail_at(ErrorKind::Syntax, "expected value", pos_ + i);
  }
  emit(t, type, pos_, s_.substr(pos_, word.size()));
  pos_ += word.size();
  state_ = State::AfterValue;
  return true;
}

// Reads the four digits after "\u"; pos_ is on the first digit.
bool Tokenizer::hex4(unsigned& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return eof("a string");
    const int d = hex_value(s_[pos_]);
    if (d < 0) return fail(ErrorKind::Syntax, "invalid escape");
    out = out * 16 + static_cast<unsigned>(d);
    ++pos_;
  }
  return true;
}

// Skips bytes that need no look (ASCII, no quote, backslash or control)
// eight at a time; the rest of a run is left to the byte loop.
void Tokenizer::skip_plain() noexcept { pos_ = plain_words_end(s_, pos_); }

// pos_ on the opening quote; fills the token's text, offset and escaped.
bool Tokenizer::string(Token& t) {
  // Each round skips a run of ordinary characters, then deals with the byte that stopped it: the
  // closing quote, an escape or a control character.
  const std::size_t quote = pos_++;
  bool escaped = false;
  for (;;) {
    skip_plain();
    while (pos_ < s_.size()) {
      // Unsigned, because as a signed char a byte from 0x80 up would be negative and pass for a
      // control character.
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const std::size_t n = utf8_sequence_length(s_, pos_);
      if (n == 0) return fail(ErrorKind::Utf8, "invalid UTF-8 in string");
      pos_ += n;
    }
    if (at_end()) return eof("a string");
    const char c = s_[pos_];
    if (c == '"') break;
    if (c != '\\') return fail(ErrorKind::Control, "control character (\\u0000-\\u001F) found while parsing a string");
    // Tells the reader that the slice must be decoded; without it the slice is already the value.
    escaped = true;
    ++pos_;
    if (at_end()) return eof("a string");
    const char e = s_[pos_++];
    if (short_escape(e)) continue;
    if (e != 'u') return fail_at(ErrorKind::Syntax, "invalid escape", pos_ - 1);
    // pos_ is just past the "u", so two back is the backslash, where surrogate errors are
    // reported.
    const std::size_t esc_at = pos_ - 2;
    unsigned cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(ErrorKind::Utf8, "lone trailing surrogate in hex escape", esc_at);
    if (cp < 0xD800 || cp > 0xDBFF) continue;
    if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
      // The text ends where the low half could still follow.
      if (at_end() || (pos_ + 1 >= s_.size() && s_[pos_] == '\\')) return eof("a string");
      return fail_at(ErrorKind::Utf8, "lone leading surrogate in hex escape", esc_at);
    }
    pos_ += 2;
    unsigned low;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_at(ErrorKind::Utf8, "lone leading surrogate in hex escape", esc_at);
  }
  // The caller sets the type: a value or a key.
  emit(t, Token::Type::String, quote, s_.substr(quote + 1, pos_ - quote - 1), escaped);
  // Only now past the closing quote: the slice above used pos_ as its end.
  ++pos_;
  return true;
}

// False when there is no digit at pos_, which is how "1.x" and "1e+x" are refused.
bool Tokenizer::digits() {
  const std::size_t start = pos_;
  while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  return pos_ > start;
}

bool Tokenizer::number(Token& t) {
  const std::size_t start = pos_;
  const bool negative = s_[pos_] == '-';
  if (negative) ++pos_;
  if (at_end()) return eof("a value");
  const std::size_t first_digit = pos_;
  if (s_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
    if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail(ErrorKind::Syntax, "invalid number");
  } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
    digits();
  } else {
    return fail(ErrorKind::Syntax, "invalid number");
  }
  const std::size_t int_digits = pos_ - first_digit;
  bool integer = true;
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (at_end()) return eof("a value");
    if (!digits()) return fail(ErrorKind::Syntax, "invalid number");
    integer = false;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (at_end()) return eof("a value");
    if (!digits()) return fail(ErrorKind::Syntax, "invalid number");
    integer = false;
  }
  emit(t, Token::Type::Number, start, s_.substr(start, pos_ - start));
  state_ = State::AfterValue;
  // Eighteen digits reach at most 999999999999999999, below 2^63 (about 9.22e18), so neither the
  // sum nor its negation can overflow.
  if (integer && int_digits <= 18) {
    // Fits 63 bits: the common case, read without a second pass.
    std::uint64_t u = 0;
    for (std::size_t k = first_digit; k < pos_; ++k) u = u * 10 + static_cast<unsigned>(s_[k] - '0');
    Number& n = t.number;
    n.integer = true;
    n.d = 0;
    // "-0" falls to the other branch and becomes an unsigned 0, the same result as in
    // read_number().
    if (negative && u != 0) {
      n.kind = Number::Kind::Int;
      n.i = -static_cast<std::int64_t>(u);
      n.u = 0;
    } else {
      n.kind = Number::Kind::Uint;
      n.u = u;
      n.i = 0;
    }
    return true;
  }
  if (!read_number(t.text, t.number)) return fail_at(ErrorKind::Number, "number out of range", start);
  return true;
}

}  // namespace zu::json
