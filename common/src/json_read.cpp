// The strict JSON reader. Recursive descent over the bytes; nesting is bounded
// by ReadOptions::max_depth, so the recursion is too.
#include <functional>
#include <unordered_map>

#include "zu/json_value.hpp"

namespace zu::json {

namespace {

using Kind = ParseError::Kind;

template <class V>
class Reader {
 public:
  using String = typename V::string_t;
  using Object = typename V::object_t;
  using Array = typename V::array_t;

  Reader(std::string_view text, const ReadOptions& options, ParseError& err)
      : s_(text), opt_(options), err_(err) {}

  bool run(V& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    if (pos_ != s_.size()) return fail(Kind::Trailing, "trailing characters");
    return true;
  }

 private:
  // nlohmann's ordered_map is a vector of pairs underneath.
  static constexpr bool kOrdered = requires { typename Object::Container; };

  bool fail(Kind kind, std::string_view what) { return fail_at(kind, what, pos_); }

  bool fail_at(Kind kind, std::string_view what, std::size_t at) {
    err_.kind = kind;
    err_.offset = at;
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    err_.line = line;
    err_.column = at < s_.size() ? at - line_start + 1 : at - line_start;
    err_.message.assign(what);
    err_.message += " at line " + std::to_string(err_.line) + " column " + std::to_string(err_.column);
    return false;
  }

  bool eof(std::string_view what) {
    std::string m = "EOF while parsing ";
    m += what;
    return fail_at(Kind::Eof, m, s_.size());
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word, V& out, V value) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) return eof("a value");
      if (s_[pos_ + i] != word[i]) return fail_at(Kind::Syntax, "expected value", pos_ + i);
    }
    pos_ += word.size();
    out = std::move(value);
    return true;
  }

  bool value(V& out, std::size_t depth) {
    if (pos_ >= s_.size()) return eof("a value");
    switch (s_[pos_]) {
      case 'n': return literal("null", out, V(nullptr));
      case 't': return literal("true", out, V(true));
      case 'f': return literal("false", out, V(false));
      case '"': {
        String str;
        if (!string(str)) return false;
        out = V(std::move(str));
        return true;
      }
      case '[': return array(out, depth + 1);
      case '{': return object(out, depth + 1);
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return number(out);
        return fail(Kind::Syntax, "expected value");
    }
  }

  bool enter(std::size_t depth) {
    if (depth > opt_.max_depth) return fail(Kind::Depth, "recursion limit exceeded");
    return true;
  }

  bool array(V& out, std::size_t depth) {
    if (!enter(depth)) return false;
    ++pos_;
    out = V::array();
    Array& arr = *out.template get_ptr<Array*>();
    skip_ws();
    if (pos_ >= s_.size()) return eof("a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      V element;
      if (opt_.repeats) path_.emplace_back(arr.size());
      if (!value(element, depth)) return false;
      if (opt_.repeats) path_.pop_back();
      arr.push_back(std::move(element));
      skip_ws();
      if (pos_ >= s_.size()) return eof("a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return fail(Kind::Syntax, "expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (pos_ >= s_.size()) return eof("a value");
      if (s_[pos_] == ']') return fail(Kind::Syntax, "trailing comma");
    }
  }

  bool duplicate(const String& key, std::size_t at) {
    std::string m = "duplicate key `";
    m.append(key.data(), key.size());
    m += "`";
    return fail_at(Kind::Duplicate, m, at);
  }

  void note_repeat(const String& key, std::size_t at) {
    if (opt_.repeats) opt_.repeats->push_back(Repeat{path_, std::string(key.data(), key.size()), at});
  }

  bool object(V& out, std::size_t depth) {
    if (!enter(depth)) return false;
    ++pos_;
    out = V::object();
    Object& obj = *out.template get_ptr<Object*>();
    // For insertion-ordered objects (a vector underneath) repeated keys are found
    // through a hash of the key, to keep big objects linear.
    std::unordered_multimap<std::size_t, std::size_t> seen;
    skip_ws();
    if (pos_ >= s_.size()) return eof("an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (s_[pos_] != '"') return fail(Kind::Syntax, "key must be a string");
      const std::size_t key_at = pos_;
      String key;
      if (!string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return eof("an object");
      if (s_[pos_] != ':') return fail(Kind::Syntax, "expected `:`");
      ++pos_;
      skip_ws();
      V member;
      if (opt_.repeats) path_.emplace_back(std::string(key.data(), key.size()));
      if (!value(member, depth)) return false;
      if (opt_.repeats) path_.pop_back();
      if constexpr (kOrdered) {
        const std::size_t h = std::hash<std::string_view>{}(std::string_view(key.data(), key.size()));
        bool replaced = false;
        auto [lo, hi] = seen.equal_range(h);
        for (auto it = lo; it != hi; ++it) {
          auto& slot = static_cast<typename Object::Container&>(obj)[it->second];
          if (slot.first == key) {
            if (opt_.duplicates == Duplicates::Refuse) return duplicate(key, key_at);
            note_repeat(key, key_at);
            slot.second = std::move(member);
            replaced = true;
            break;
          }
        }
        if (!replaced) {
          seen.emplace(h, obj.size());
          static_cast<typename Object::Container&>(obj).emplace_back(std::move(key), std::move(member));
        }
      } else {
        auto [it, inserted] = obj.emplace(std::move(key), V());
        if (!inserted) {
          if (opt_.duplicates == Duplicates::Refuse) return duplicate(it->first, key_at);
          note_repeat(it->first, key_at);
        }
        it->second = std::move(member);
      }
      skip_ws();
      if (pos_ >= s_.size()) return eof("an object");
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return fail(Kind::Syntax, "expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (pos_ >= s_.size()) return eof("an object");
      if (s_[pos_] == '}') return fail(Kind::Syntax, "trailing comma");
    }
  }

  // Reads the four digits after "\u"; pos_ is on the first digit.
  bool hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return eof("a string");
      const int d = detail::hex_digit(s_[pos_]);
      if (d < 0) return fail(Kind::Syntax, "invalid escape");
      out = out * 16 + static_cast<unsigned>(d);
      ++pos_;
    }
    return true;
  }

  // pos_ is on the opening quote.
  bool string(String& out) {
    ++pos_;
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++pos_;
          continue;
        }
        const std::size_t n = detail::utf8_sequence_length(s_, pos_);
        if (n == 0) return fail(Kind::Utf8, "invalid UTF-8 in string");
        pos_ += n;
      }
      out.append(s_.data() + run, pos_ - run);
      if (pos_ >= s_.size()) return eof("a string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return fail(Kind::Control, "control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      if (pos_ >= s_.size()) return eof("a string");
      const char e = s_[pos_++];
      if (const char plain = detail::short_escape(e)) {
        out.push_back(plain);
        continue;
      }
      switch (e) {
        case 'u': {
          const std::size_t esc_at = pos_ - 2;
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail_at(Kind::Utf8, "lone trailing surrogate in hex escape", esc_at);
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              if (pos_ >= s_.size() || (pos_ + 1 >= s_.size() && s_[pos_] == '\\')) return eof("a string");
              return fail_at(Kind::Utf8, "lone leading surrogate in hex escape", esc_at);
            }
            pos_ += 2;
            unsigned low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              return fail_at(Kind::Utf8, "lone leading surrogate in hex escape", esc_at);
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          detail::append_utf8(out, cp);
          break;
        }
        default:
          return fail_at(Kind::Syntax, "invalid escape", pos_ - 1);
      }
    }
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number(V& out) {
    const std::size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= s_.size()) return eof("a value");
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail(Kind::Syntax, "invalid number");
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      digits();
    } else {
      return fail(Kind::Syntax, "invalid number");
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return eof("a value");
      if (!digits()) return fail(Kind::Syntax, "invalid number");
      is_float = true;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return eof("a value");
      if (!digits()) return fail(Kind::Syntax, "invalid number");
      is_float = true;
    }
    const std::string_view lit = s_.substr(start, pos_ - start);
    const char* first = lit.data();
    const char* last = lit.data() + lit.size();
    if (!is_float) {
      if (negative) {
        std::int64_t i = 0;
        const auto r = std::from_chars(first, last, i);
        if (r.ec == std::errc() && r.ptr == last) {
          // "-0" has neither fraction nor exponent: the integer 0.
          out = i == 0 ? V(std::uint64_t{0}) : V(i);
          return true;
        }
      } else {
        std::uint64_t u = 0;
        const auto r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) {
          out = V(u);
          return true;
        }
      }
      // Too large for 64 bits: held as a double.
    }
    double d = 0;
    if (!detail::read_double(lit, d)) return fail_at(Kind::Number, "number out of range", start);
    out = V(d);
    return true;
  }

  std::string_view s_;
  const ReadOptions& opt_;
  ParseError& err_;
  std::size_t pos_ = 0;
  Path path_;  // kept only when repeats are reported
};

}  // namespace

template <class V>
bool parse_into(std::string_view text, const ReadOptions& options, V& out, ParseError& err) {
  Reader<V> reader(text, options, err);
  return reader.run(out);
}

template bool parse_into<Value>(std::string_view, const ReadOptions&, Value&, ParseError&);
template bool parse_into<OrderedValue>(std::string_view, const ReadOptions&, OrderedValue&, ParseError&);
template bool parse_into<SecretValue>(std::string_view, const ReadOptions&, SecretValue&, ParseError&);
template bool parse_into<SecretOrderedValue>(std::string_view, const ReadOptions&, SecretOrderedValue&,
                                             ParseError&);

}  // namespace zu::json
