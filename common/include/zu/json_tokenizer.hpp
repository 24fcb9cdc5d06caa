// The JSON tokenizer both readers stand on: the value reader of json.hpp and
// the engine's in-place record reader. One pass checks a whole text as it hands
// out the tokens: the grammar (only space, tab, line feed and carriage return
// are white space), strict UTF-8, escapes and surrogate pairs, the range of
// numbers and the nesting depth. A fault gives its kind, its byte offset and
// its text without the position; each reader words where it lies.
//
// Nothing is copied out of the text: tokens are views into it, numbers are
// converted where they stand, and decode_string writes into a buffer of the
// caller's type, so secret input lands only in memory the caller chose (a
// wiping one for secrets). Repeated keys are the reader's business: it sees
// every key. A Tokenizer belongs to one thread; the free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zu/encoding.hpp"
#include "zu/utf8.hpp"

namespace zu::json {

// Nesting levels of arrays and objects every reader accepts; one more is refused.
inline constexpr std::size_t kMaxDepth = 127;

enum class ErrorKind : std::uint8_t {
  Eof,        // the text ended inside a value
  Syntax,     // a character that cannot stand there
  Utf8,       // invalid UTF-8, or a lone surrogate escape
  Control,    // a raw control character inside a string
  Number,     // a number out of the range of a double
  Depth,      // nested deeper than allowed
  Duplicate,  // a repeated key, where the reader refuses them
  Trailing,   // more than white space after the value
};

// A number literal by kind. "-0" has neither fraction nor exponent: the
// integer 0. An integer beyond 64 bits is held as a double.
struct Number {
  enum class Kind : std::uint8_t { Int, Uint, Double };
  Kind kind = Kind::Uint;
  bool integer = false;  // written without fraction or exponent
  std::int64_t i = 0;    // Int: a negative integer
  std::uint64_t u = 0;   // Uint: a non-negative integer
  double d = 0;          // Double
};

// Reads a literal that the grammar accepts, whatever the locale. False when
// its magnitude is too large for a double; one too small reads as a zero of
// its sign.
bool read_number(std::string_view literal, Number& out) noexcept;

struct Token {
  enum class Type : std::uint8_t {
    Null, True, False, String, Key, Number, BeginArray, EndArray, BeginObject, EndObject,
    End,  // the text is over, and was one valid value
  };
  Type type = Type::End;
  bool escaped = false;    // String, Key: `text` holds escapes
  std::string_view text;   // String, Key: between the quotes as written; Number: the literal
  std::size_t offset = 0;  // of the first byte (a string's opening quote)
  Number number;           // Number (left as it was by other tokens)
};

struct TokenError {
  ErrorKind kind = ErrorKind::Syntax;
  std::size_t offset = 0;
  std::string what;  // e.g. "trailing comma"
};

class Tokenizer {
 public:
  // `text` must outlive the tokenizer and its tokens.
  explicit Tokenizer(std::string_view text, std::size_t max_depth = kMaxDepth) noexcept
      : s_(text), max_depth_(max_depth) {}
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The next token. False at a fault, which error() describes; after End,
  // every call gives End again.
  bool next(Token& t);
  // Reads on to the end of the text, handing out nothing: true when the
  // text is one valid value.
  bool check_rest();
  const TokenError& error() const noexcept { return error_; }

 private:
  // What the next token may be: a value; an element or the end of a new
  // array; a key or the end of a new object; the colon after a key (then a
  // value); a comma or an end after a value; nothing more.
  enum class State : std::uint8_t { Value, FirstInArray, FirstInObject, Colon, AfterValue, Done };

  // Inlined into next(): most tokens are values.
  [[gnu::always_inline]] bool value(Token& t);
  bool element(Token& t, bool first);
  bool member(Token& t, bool first);
  bool key(Token& t);
  bool open(Token& t, char bracket);
  bool close(Token& t);
  bool literal(Token& t, std::string_view word, Token::Type type);
  bool string(Token& t);
  bool hex4(unsigned& out);
  bool number(Token& t);
  bool digits();
  void skip_ws() noexcept;
  void skip_plain() noexcept;
  bool at_end() const noexcept { return pos_ >= s_.size(); }
  // Sets all but Token::number, which only a number token carries.
  static void emit(Token& t, Token::Type type, std::size_t offset, std::string_view text = {},
                   bool escaped = false) noexcept;
  bool fail(ErrorKind kind, std::string_view what) { return fail_at(kind, what, pos_); }
  bool fail_at(ErrorKind kind, std::string_view what, std::size_t at);
  bool eof(std::string_view what);

  std::string_view s_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
  std::string open_;  // the brackets of the containers around pos_, innermost last
  State state_ = State::Value;
  TokenError error_;
};

// The character a one-letter escape (after the backslash) stands for, or 0
// when the letter is none of " \ / b f n r t.
constexpr char short_escape(char e) noexcept {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// Appends the decoded form of a string the tokenizer checked (Token::text)
// to out: std::string, SecretString, a value's string type.
template <class Out>
void decode_string(std::string_view raw, Out& out) {
  const auto hex4 = [&](std::size_t at) {
    char32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) v = v * 16 + static_cast<char32_t>(hex_value(raw[at + j]));
    return v;
  };
  std::size_t k = 0;
  while (k < raw.size()) {
    const std::size_t stop = raw.find('\\', k);
    const std::size_t run_end = stop == std::string_view::npos ? raw.size() : stop;
    out.append(raw.data() + k, run_end - k);
    if (stop == std::string_view::npos) return;
    const char e = raw[stop + 1];
    k = stop + 2;
    if (e != 'u') {
      out.push_back(short_escape(e));
      continue;
    }
    char32_t cp = hex4(k);
    k += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {  // a checked text pairs it with "\uDC00".."\uDFFF"
      cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(k + 2) - 0xDC00);
      k += 6;
    }
    append_utf8(out, cp);
  }
}

// Where a byte offset lies: 1-based line and 1-based byte column; the end of
// the text counts as the last byte of its line (column 0 on an empty line).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};
Position position_of(std::string_view text, std::size_t offset) noexcept;

// `what` followed by " at line L column C" for the offset in text.
std::string located(std::string_view what, std::string_view text, std::size_t offset);

}  // namespace zu::json
