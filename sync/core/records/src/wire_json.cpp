// The engine's strict JSON reader and the record-field helpers on top of it.
#include "zu/sync/wire_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zu::sync::wire {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Recursive descent; the depth limit bounds the recursion. Children of a
// container are gathered on a scratch stack and moved into one contiguous run
// of the document's nodes when the container closes.
class Parser {
 public:
  Parser(Document& doc, std::string_view s, std::size_t max_depth) : d_(doc), s_(s), max_depth_(max_depth) {}

  Status run() {
    skip_ws();
    Node root;
    if (!value(root, 0)) return fail(std::move(err_));
    skip_ws();
    if (pos_ != s_.size()) return fail(d_.error_at(pos_, "trailing characters"));
    d_.root_ = d_.nodes_.size();
    d_.nodes_.push_back(root);
    return {};
  }

 private:
  bool fail_at(std::size_t at, std::string what) {
    err_ = d_.error_at(at, std::move(what));
    return false;
  }
  bool eof(std::string_view what) { return fail_at(s_.size(), "EOF while parsing " + std::string(what)); }

  void skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }

  bool literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (pos_ + k >= s_.size()) return eof("a value");
      if (s_[pos_ + k] != word[k]) return fail_at(pos_ + k, "expected value");
    }
    pos_ += word.size();
    return true;
  }

  bool value(Node& out, std::size_t depth) {
    if (pos_ >= s_.size()) return eof("a value");
    out.offset = pos_;
    switch (s_[pos_]) {
      case 'n':
        out.type = Node::Type::Null;
        return literal("null");
      case 't':
        out.type = Node::Type::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.type = Node::Type::Bool;
        out.boolean = false;
        return literal("false");
      case '"':
        out.type = Node::Type::String;
        return string(out.text);
      case '[':
        return container(out, depth + 1, false);
      case '{':
        return container(out, depth + 1, true);
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return number(out);
        return fail_at(pos_, "expected value");
    }
  }

  bool container(Node& out, std::size_t depth, bool object) {
    if (depth > max_depth_) return fail_at(pos_, "recursion limit exceeded");
    out.type = object ? Node::Type::Object : Node::Type::Array;
    const char close = object ? '}' : ']';
    const char* what = object ? "an object" : "a list";
    ++pos_;
    const std::size_t mark = scratch_.size();
    skip_ws();
    if (pos_ >= s_.size()) return eof(what);
    if (s_[pos_] != close) {
      for (;;) {
        Node child;
        if (object) {
          if (s_[pos_] != '"') return fail_at(pos_, "key must be a string");
          if (!string(child.key)) return false;
          skip_ws();
          if (pos_ >= s_.size()) return eof(what);
          if (s_[pos_] != ':') return fail_at(pos_, "expected `:`");
          ++pos_;
          skip_ws();
        }
        if (!value(child, depth)) return false;
        scratch_.push_back(child);
        skip_ws();
        if (pos_ >= s_.size()) return eof(what);
        if (s_[pos_] == close) break;
        if (s_[pos_] != ',') return fail_at(pos_, object ? "expected `,` or `}`" : "expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (pos_ >= s_.size()) return eof(object ? what : "a value");
        if (s_[pos_] == close) return fail_at(pos_, "trailing comma");
      }
    }
    ++pos_;
    out.first = static_cast<std::uint32_t>(d_.nodes_.size());
    out.count = static_cast<std::uint32_t>(scratch_.size() - mark);
    d_.nodes_.insert(d_.nodes_.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(mark), scratch_.end());
    scratch_.resize(mark);
    return true;
  }

  bool hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= s_.size()) return eof("a string");
      const int v = zu::json::detail::hex_digit(s_[pos_]);
      if (v < 0) return fail_at(pos_, "invalid escape");
      out = out * 16 + static_cast<unsigned>(v);
      ++pos_;
    }
    return true;
  }

  // pos_ on the opening quote. Text without escapes stays a view of the input.
  bool string(std::string_view& out) {
    ++pos_;
    std::string* decoded = nullptr;
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++pos_;
          continue;
        }
        const std::size_t n = json::detail::utf8_sequence_length(s_, pos_);
        if (n == 0) return fail_at(pos_, "invalid UTF-8 in string");
        pos_ += n;
      }
      if (pos_ >= s_.size()) return eof("a string");
      const char c = s_[pos_];
      if (c == '"' && decoded == nullptr) {
        out = s_.substr(run, pos_ - run);
        ++pos_;
        return true;
      }
      if (decoded == nullptr) decoded = &d_.decoded_.emplace_back();
      decoded->append(s_.data() + run, pos_ - run);
      if (c == '"') {
        ++pos_;
        out = *decoded;
        return true;
      }
      if (c != '\\') return fail_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      if (pos_ >= s_.size()) return eof("a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': decoded->push_back('"'); break;
        case '\\': decoded->push_back('\\'); break;
        case '/': decoded->push_back('/'); break;
        case 'b': decoded->push_back('\b'); break;
        case 'f': decoded->push_back('\f'); break;
        case 'n': decoded->push_back('\n'); break;
        case 'r': decoded->push_back('\r'); break;
        case 't': decoded->push_back('\t'); break;
        case 'u': {
          const std::size_t esc_at = pos_ - 2;
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(esc_at, "lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size()) return eof("a string");
            if (s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return fail_at(esc_at, "lone leading surrogate in hex escape");
            pos_ += 2;
            unsigned low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_at(esc_at, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          zu::json::detail::append_utf8(*decoded, cp);
          break;
        }
        default:
          return fail_at(pos_ - 1, "invalid escape");
      }
    }
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number(Node& out) {
    const std::size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= s_.size()) return eof("a value");
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail_at(pos_, "invalid number");
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      digits();
    } else {
      return fail_at(pos_, "invalid number");
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return eof("a value");
      if (!digits()) return fail_at(pos_, "invalid number");
      is_float = true;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return eof("a value");
      if (!digits()) return fail_at(pos_, "invalid number");
      is_float = true;
    }
    out.text = s_.substr(start, pos_ - start);
    const char* first = out.text.data();
    const char* last = first + out.text.size();
    if (!is_float) {
      if (negative) {
        if (std::from_chars(first, last, out.i).ec == std::errc()) {
          out.type = Node::Type::Int;
          return true;
        }
      } else if (std::from_chars(first, last, out.u).ec == std::errc()) {
        out.type = Node::Type::Uint;
        return true;
      }
    }
    // A fraction, an exponent or an integer beyond 64 bits: a double, which
    // must be finite.
    std::string copy(out.text);
    const double v = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(v)) return fail_at(start, "number out of range");
    out.type = Node::Type::Float;
    return true;
  }

  Document& d_;
  std::string_view s_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
  std::vector<Node> scratch_;
  Error err_;
};

Document::~Document() {
  for (auto& s : decoded_) secure_wipe(s.data(), s.capacity());
}

Status Document::parse(std::string_view text, std::size_t max_depth) {
  text_ = text;
  nodes_.clear();
  nodes_.reserve(text.size() / 8 + 4);
  return Parser(*this, text, max_depth).run();
}

Error Document::error_at(std::size_t at, std::string message) const {
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < at && k < text_.size(); ++k) {
    if (text_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  const std::size_t column = at < text_.size() ? at - line_start + 1 : at - line_start;
  message += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return Error(std::move(message));
}

Error Document::error_at(const Node& n, std::string message) const { return error_at(n.offset, std::move(message)); }

std::string describe(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Type::Int:
    case Node::Type::Uint: return "integer `" + std::string(n.text) + "`";
    case Node::Type::Float: return "floating point `" + std::string(n.text) + "`";
    case Node::Type::String: {
      std::string out = "string ";
      json::write_string_to(out, n.text);
      return out;
    }
    case Node::Type::Array: return "sequence";
    case Node::Type::Object: return "map";
  }
  return "value";
}

Error invalid_type(const Document& d, const Node& n, std::string_view expected) {
  return d.error_at(n, "invalid type: " + describe(n) + ", expected " + std::string(expected));
}

Error invalid_value(const Document& d, const Node& n, std::string_view expected) {
  return d.error_at(n, "invalid value: " + describe(n) + ", expected " + std::string(expected));
}

Error invalid_length(const Document& d, const Node& n, std::size_t len, std::string_view expected) {
  return d.error_at(n, "invalid length " + std::to_string(len) + ", expected " + std::string(expected));
}

Result<std::string> read_string(const Document& d, const Node& n) {
  if (n.type != Node::Type::String) return fail(invalid_type(d, n, "a string"));
  return std::string(n.text);
}

Result<SecretString> read_secret_string(const Document& d, const Node& n) {
  if (n.type != Node::Type::String) return fail(invalid_type(d, n, "a string"));
  return SecretString(n.text);
}

Result<bool> read_bool(const Document& d, const Node& n) {
  if (n.type != Node::Type::Bool) return fail(invalid_type(d, n, "a boolean"));
  return n.boolean;
}

namespace {

Result<std::uint64_t> read_unsigned(const Document& d, const Node& n, std::uint64_t max, std::string_view name) {
  if (n.type == Node::Type::Uint) {
    if (n.u > max) return fail(invalid_value(d, n, name));
    return n.u;
  }
  if (n.type == Node::Type::Int) return fail(invalid_value(d, n, name));
  return fail(invalid_type(d, n, name));
}

}  // namespace

Result<std::uint16_t> read_u16(const Document& d, const Node& n) {
  return static_cast<std::uint16_t>(ZU_TRY(read_unsigned(d, n, UINT16_MAX, "u16")));
}

Result<std::uint32_t> read_u32(const Document& d, const Node& n) {
  return static_cast<std::uint32_t>(ZU_TRY(read_unsigned(d, n, UINT32_MAX, "u32")));
}

Result<std::uint64_t> read_u64(const Document& d, const Node& n) { return read_unsigned(d, n, UINT64_MAX, "u64"); }

Result<std::int64_t> read_i64(const Document& d, const Node& n) {
  if (n.type == Node::Type::Int) return n.i;
  if (n.type == Node::Type::Uint) {
    if (n.u > static_cast<std::uint64_t>(INT64_MAX)) return fail(invalid_value(d, n, "i64"));
    return static_cast<std::int64_t>(n.u);
  }
  return fail(invalid_type(d, n, "i64"));
}

Result<std::vector<std::string>> read_string_list(const Document& d, const Node& n) {
  if (n.type != Node::Type::Array) return fail(invalid_type(d, n, "a sequence"));
  std::vector<std::string> out;
  out.reserve(n.count);
  for (const Node& e : d.children(n)) out.push_back(ZU_TRY(read_string(d, e)));
  return out;
}

Result<std::map<std::string, std::string>> read_string_map(const Document& d, const Node& n) {
  if (n.type != Node::Type::Object) return fail(invalid_type(d, n, "a map"));
  std::map<std::string, std::string> out;
  for (const Node& m : d.children(n)) out.insert_or_assign(std::string(m.key), ZU_TRY(read_string(d, m)));
  return out;
}

Result<Fields> Fields::collect(const Document& d, const Node& n, const Spec& spec) {
  if (spec.names.size() > kMaxFields) fatal("record with too many fields");
  Fields f;
  f.doc_ = &d;
  f.node_ = &n;
  f.spec_ = spec;
  if (n.type == Node::Type::Object) {
    for (const Node& m : d.children(n)) {
      for (std::size_t k = 0; k < spec.names.size(); ++k) {
        if (m.key != spec.names[k]) continue;
        if (f.found_[k] != nullptr) {
          return fail(d.error_at(m, "duplicate field `" + std::string(spec.names[k]) + "`"));
        }
        f.found_[k] = &m;
        break;
      }
    }
    return f;
  }
  if (n.type == Node::Type::Array) {
    const auto elems = d.children(n);
    const std::size_t values = elems.size() - std::min(elems.size(), spec.skip);
    if (values < spec.min_positional) {
      return fail(invalid_length(d, n, values,
                                 std::string(spec.expected) + " with " + std::to_string(spec.names.size()) + " elements"));
    }
    if (values > spec.names.size()) {
      return fail(invalid_length(d, n, values,
                                 std::string(spec.expected) + " with " + std::to_string(spec.names.size()) + " elements"));
    }
    for (std::size_t k = 0; k < values; ++k) f.found_[k] = &elems[spec.skip + k];
    return f;
  }
  return fail(invalid_type(d, n, spec.expected));
}

Status Fields::require(std::initializer_list<std::size_t> required) const {
  for (std::size_t k : required) {
    if (found_[k] == nullptr) {
      return fail(doc_->error_at(*node_, "missing field `" + std::string(spec_.names[k]) + "`"));
    }
  }
  return {};
}

Result<std::size_t> read_tag(const Document& d, const Node& n, const TagSpec& spec) {
  const Node* tag = nullptr;
  if (n.type == Node::Type::Object) {
    for (const Node& m : d.children(n)) {
      if (m.key != spec.key) continue;
      if (tag != nullptr) return fail(d.error_at(m, "duplicate field `" + std::string(spec.key) + "`"));
      tag = &m;
    }
  } else if (n.type == Node::Type::Array) {
    if (n.count > 0) tag = &d.children(n)[0];
  } else {
    return fail(invalid_type(d, n, spec.expected));
  }
  if (tag == nullptr) return fail(d.error_at(n, "missing field `" + std::string(spec.key) + "`"));
  if (tag->type == Node::Type::String) {
    for (std::size_t k = 0; k < spec.names.size(); ++k) {
      if (tag->text == spec.names[k]) return k;
    }
    std::string m = "unknown variant `";
    m.append(tag->text).append("`, expected one of ");
    for (std::size_t k = 0; k < spec.names.size(); ++k) {
      if (k) m.append(", ");
      m.push_back('`');
      m.append(spec.names[k]).push_back('`');
    }
    return fail(d.error_at(*tag, std::move(m)));
  }
  if (spec.allow_index && (tag->type == Node::Type::Uint || tag->type == Node::Type::Int)) {
    if (tag->type == Node::Type::Uint && tag->u < spec.names.size()) return static_cast<std::size_t>(tag->u);
    return fail(invalid_value(d, *tag, "variant index 0 <= i < " + std::to_string(spec.names.size())));
  }
  return fail(invalid_type(d, *tag, "variant identifier"));
}

}  // namespace zu::sync::wire
