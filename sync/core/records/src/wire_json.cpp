// The engine's strict JSON reader and the record-field helpers on top of it.
#include "zu/sync/wire_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace zu::sync::wire {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Checks the whole text first, then builds the root node. Nodes are slices of text, so its storage
// must outlive them and the Document.
Status Document::parse(std::string_view text, std::size_t max_depth) {
  text_ = text;
  // A failed parse thus leaves an empty root, not one that points into an earlier text.
  root_ = Node{};
  json::Tokenizer tokens(text, max_depth);
  // This must come before node_at: the walkers index text_ without bounds checks and rely on
  // closed strings and balanced brackets.
  if (!tokens.check_rest()) return fail(error_at(tokens.error().offset, tokens.error().what));
  root_ = node_at(skip_ws(0));
  return {};
}

// The walk below runs only over a text that parse() has checked, so it looks
// for the ends of values and nothing else.

std::size_t Document::skip_ws(std::size_t pos) const {
  while (pos < text_.size() && is_ws(text_[pos])) ++pos;
  return pos;
}

// Takes the position of an opening quote and returns the one just past the closing quote. In
// "a\"b" at 0 the first quote found is at 3 and the backslash at 2; p moves to 4, the search
// repeats, finds 5, and the result is 6.
std::size_t Document::string_end(std::size_t pos, bool& escaped) const {
  const char* p = text_.data() + pos + 1;
  const char* const end = text_.data() + text_.size();
  const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
  escaped = false;
  for (;;) {
    const char* esc = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(quote - p)));
    if (esc == nullptr) return static_cast<std::size_t>(quote - text_.data()) + 1;
    escaped = true;
    p = esc + 2;
    // Search for the quote again only when the escape took the one found.
    if (p > quote) quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
  }
}

// Returns the position past the bracket that closes the one at pos. One counter serves both kinds
// of bracket because parse() has already matched them.
std::size_t Document::container_end(std::size_t pos) const {
  static constexpr auto kStops = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view("\"[]{}")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  std::size_t depth = 0;
  bool escaped = false;
  for (;;) {
    while (!kStops[static_cast<unsigned char>(text_[pos])]) ++pos;
    switch (text_[pos]) {
      case '"':
        // Jumping over the string keeps its brackets out of the count: in ["]"] the inner one must
        // not end the list.
        pos = string_end(pos, escaped);
        break;
      case '[':
      case '{':
        ++depth;
        ++pos;
        break;
      default:
        ++pos;
        if (--depth == 0) return pos;
    }
  }
}

// pos must be on the first character of a value, which settles the kind for all but numbers. A
// container is scanned to its end here, and nested containers are scanned again when their
// parent's children are walked.
Node Document::node_at(std::size_t pos) const {
  Node n;
  n.offset = pos;
  const char c = text_[pos];
  switch (c) {
    case 'n':
      n.raw = text_.substr(pos, 4);
      return n;
    case 't':
    case 'f':
      n.type = Node::Type::Bool;
      n.boolean = c == 't';
      n.raw = text_.substr(pos, n.boolean ? 4 : 5);
      return n;
    case '"': {
      const std::size_t end = string_end(pos, n.escaped);
      n.type = Node::Type::String;
      // The quotes are left out and escapes stay undecoded: for "ab" at 0, end is 4 and raw has 2
      // characters.
      n.raw = text_.substr(pos + 1, end - pos - 2);
      return n;
    }
    case '[':
    case '{':
      n.type = c == '[' ? Node::Type::Array : Node::Type::Object;
      n.raw = text_.substr(pos, container_end(pos) - pos);
      return n;
    default:
      break;
  }
  std::size_t end = pos;
  while (end < text_.size()) {
    const char d = text_[end];
    if (!(d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E' || (d >= '0' && d <= '9'))) break;
    ++end;
  }
  n.raw = text_.substr(pos, end - pos);
  json::Number number;
  json::read_number(n.raw, number);  // checked by parse()
  // 1.0 and 1e2 count as Float even though their values are whole, so the integer readers refuse
  // them as a wrong type.
  if (!number.integer) {
    n.type = Node::Type::Float;
    return n;
  }
  n.type = c == '-' ? Node::Type::Int : Node::Type::Uint;
  // The Uint kind overrides the minus sign, which is how -0 can fill an unsigned field. An integer
  // beyond 64 bits comes as Double: it is marked wide, so the readers blame its value, not its
  // type.
  switch (number.kind) {
    case json::Number::Kind::Int: n.i = number.i; break;
    case json::Number::Kind::Uint: n.type = Node::Type::Uint; n.u = number.u; break;
    case json::Number::Kind::Double: n.wide = true; break;
  }
  return n;
}

Document::Children::iterator::iterator(const Document& doc, const Node& parent) : doc_(&doc) {
  if (parent.type != Node::Type::Array && parent.type != Node::Type::Object) return;
  object_ = parent.type == Node::Type::Object;
  // Children inherit the field name, so a bad counter inside vv is reported as a fault of `vv`.
  field_ = parent.field;
  pos_ = parent.offset + 1;
  at_end_ = false;
  ++*this;
}

Document::Children::iterator& Document::Children::iterator::operator++() {
  const Document& d = *doc_;
  pos_ = d.skip_ws(pos_);
  if (d.text_[pos_] == ',') pos_ = d.skip_ws(pos_ + 1);
  if (d.text_[pos_] == ']' || d.text_[pos_] == '}') {
    at_end_ = true;
    return *this;
  }
  std::string_view raw_key;
  bool key_escaped = false;
  if (object_) {
    const std::size_t key_end = d.string_end(pos_, key_escaped);
    raw_key = d.text_.substr(pos_ + 1, key_end - pos_ - 2);
    pos_ = d.skip_ws(d.skip_ws(key_end) + 1);  // past the colon
  }
  node_ = d.node_at(pos_);
  node_.raw_key = raw_key;
  node_.key_escaped = key_escaped;
  node_.field = field_;
  // raw omits a string's quotes, so two more characters must be passed to stand after the value.
  pos_ += node_.raw.size() + (node_.type == Node::Type::String ? 2 : 0);
  return *this;
}

std::size_t Document::take(const Node& n, std::span<Node> first) const {
  std::size_t count = 0;
  for (const Node& c : children(n)) {
    if (count < first.size()) first[count] = c;
    ++count;
  }
  return count;
}

Error Document::error_at(std::size_t at, std::string_view message) const {
  return Error(json::located(message, text_, at));
}

Error Document::error_at(const Node& n, std::string_view message) const { return error_at(n.offset, message); }

std::string_view describe(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return "a boolean";
    case Node::Type::Int:
    case Node::Type::Uint: return "an integer";
    case Node::Type::Float: return "a floating point number";
    case Node::Type::String: return "a string";
    case Node::Type::Array: return "a sequence";
    case Node::Type::Object: return "a map";
  }
  return "a value";
}

namespace {

// "invalid type", then " for `field`" when a field holds the value.
std::string fault(std::string_view what, const Node& n) {
  std::string m(what);
  if (!n.field.empty()) m.append(" for `").append(n.field).append("`");
  return m;
}

// Whether a checked string is `name` once decoded, without allocating.
bool text_is(std::string_view raw, bool escaped, std::string_view name) {
  // Plain spellings compare directly; an escaped one is decoded and can match only names of up to
  // 64 bytes.
  if (!escaped) return raw == name;
  // Names are short: decode into a small buffer, giving up once it is longer.
  struct Bounded {
    char buf[64];
    std::size_t len = 0;
    bool over = false;
    void push_back(char c) {
      if (len < sizeof buf) {
        buf[len++] = c;
      } else {
        over = true;
      }
    }
    void append(const char* p, std::size_t n) {
      for (std::size_t k = 0; k < n && !over; ++k) push_back(p[k]);
    }
  } out;
  // An escape stands for at least one byte in at most six characters.
  if (name.size() > sizeof out.buf || raw.size() > 6 * name.size()) return false;
  json::decode_string(raw, out);
  return !out.over && std::string_view(out.buf, out.len) == name;
}

template <class Out>
Out decoded(const Node& n) {
  Out out;
  if (!n.escaped) {
    out.append(n.raw.data(), n.raw.size());
    return out;
  }
  // Decoded text is no longer than its escaped form, so one reservation is enough.
  out.reserve(n.raw.size());
  json::decode_string(n.raw, out);
  return out;
}

}  // namespace

Error invalid_type(const Document& d, const Node& n, std::string_view expected) {
  return d.error_at(n, fault("invalid type", n) + ": " + std::string(describe(n)) + ", expected " + std::string(expected));
}

Error invalid_value(const Document& d, const Node& n, std::string_view expected) {
  return d.error_at(n, fault("invalid value", n) + ": " + std::string(describe(n)) + ", expected " + std::string(expected));
}

Error invalid_length(const Document& d, const Node& n, std::size_t len, std::string_view expected) {
  return d.error_at(n, fault("invalid length " + std::to_string(len), n) + ", expected " + std::string(expected));
}

std::string read_key(const Node& member) {
  Node name;
  name.raw = member.raw_key;
  name.escaped = member.key_escaped;
  return decoded<std::string>(name);
}

bool key_is(const Node& member, std::string_view name) { return text_is(member.raw_key, member.key_escaped, name); }

Result<std::string> read_string(const Document& d, const Node& n) {
  if (n.type != Node::Type::String) return fail(invalid_type(d, n, "a string"));
  return decoded<std::string>(n);
}

Result<SecretString> read_secret_string(const Document& d, const Node& n) {
  if (n.type != Node::Type::String) return fail(invalid_type(d, n, "a string"));
  return decoded<SecretString>(n);
}

Result<bool> read_bool(const Document& d, const Node& n) {
  if (n.type != Node::Type::Bool) return fail(invalid_type(d, n, "a boolean"));
  return n.boolean;
}

namespace {

bool is_integer(const Node& n) { return n.type == Node::Type::Int || n.type == Node::Type::Uint; }

// An integer out of the field's range is an invalid value, any other kind of
// value (a fraction, an exponent) an invalid type.
Result<std::uint64_t> read_unsigned(const Document& d, const Node& n, std::uint64_t max, std::string_view name) {
  // For a u16, 65536 and -1 fall through to an invalid value, 1.0 to an invalid type.
  if (n.type == Node::Type::Uint && !n.wide && n.u <= max) return n.u;
  if (is_integer(n)) return fail(invalid_value(d, n, name));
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
  if (n.type == Node::Type::Int && !n.wide) return n.i;
  // Non-negative numbers arrive as Uint. The comparison is unsigned, so 9223372036854775808 is
  // refused before the cast could turn it negative.
  if (n.type == Node::Type::Uint && !n.wide && n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(n.u);
  }
  if (is_integer(n)) return fail(invalid_value(d, n, "i64"));
  return fail(invalid_type(d, n, "i64"));
}

Result<std::vector<std::string>> read_string_list(const Document& d, const Node& n) {
  return read_list<read_string>(d, n);
}

Result<std::map<std::string, std::string>> read_string_map(const Document& d, const Node& n) {
  return read_map<read_string>(d, n);
}

// Maps a record's members to slots numbered as in spec.names. An object may hold them in any order
// and with unknown keys, which are ignored; an array gives them by position. A field absent from
// an object is no error here: require() is the check for that.
Result<Fields> Fields::collect(const Document& d, const Node& n, const Spec& spec) {
  if (spec.names.size() > kMaxFields) fatal("record with too many fields");
  Fields f;
  f.doc_ = &d;
  f.node_ = n;
  f.spec_ = spec;
  const auto keep = [&](std::size_t k, const Node& value) {
    f.found_[k] = value;
    // Replaces the inherited name, so errors below point to this record's own field.
    f.found_[k].field = spec.names[k];
    f.has_[k] = true;
  };
  if (n.type == Node::Type::Object) {
    for (const Node& m : d.children(n)) {
      for (std::size_t k = 0; k < spec.names.size(); ++k) {
        if (!key_is(m, spec.names[k])) continue;
        // Tested before the value is read, so a repeated `deleted` is a duplicate even when the
        // second value has the wrong type.
        if (f.has_[k]) return fail(d.error_at(m, "duplicate field `" + std::string(spec.names[k]) + "`"));
        keep(k, m);
        break;
      }
    }
    return f;
  }
  if (n.type == Node::Type::Array) {
    std::size_t count = 0;
    for (const Node& e : d.children(n)) {
      // With a skip of 1, element 0 is passed over and element 1 fills slot 0. Counting goes on
      // past the last slot so that the length check sees the true total.
      if (count >= spec.skip && count - spec.skip < spec.names.size()) keep(count - spec.skip, e);
      ++count;
    }
    // std::min keeps the subtraction from wrapping when the array is shorter than skip.
    const std::size_t values = count - std::min(count, spec.skip);
    // With 11 names and a minimum of 9, arrays of 9 to 11 values pass and 8 fails.
    if (values < spec.min_positional || values > spec.names.size()) {
      return fail(invalid_length(d, n, values,
                                 std::string(spec.expected) + " with " + std::to_string(spec.names.size()) + " elements"));
    }
    return f;
  }
  return fail(invalid_type(d, n, spec.expected));
}

// Covers the first count names, so optional fields must stand last in a table. The first gap in
// table order is the one reported.
Status Fields::require(std::size_t count) const {
  for (std::size_t k = 0; k < count; ++k) {
    if (!has_[k]) return fail(doc_->error_at(node_, "missing field `" + std::string(spec_.names[k]) + "`"));
  }
  return {};
}

// Finds the variant's tag and returns its index in spec.names. An object may carry the tag
// anywhere, and the scan goes on after a match to catch a second one; an array must have it first.
Result<std::size_t> read_tag(const Document& d, const Node& n, const TagSpec& spec) {
  Node tag;
  bool found = false;
  if (n.type == Node::Type::Object) {
    for (const Node& m : d.children(n)) {
      if (!key_is(m, spec.key)) continue;
      if (found) return fail(d.error_at(m, "duplicate field `" + std::string(spec.key) + "`"));
      tag = m;
      found = true;
    }
  } else if (n.type == Node::Type::Array) {
    found = d.take(n, std::span<Node>(&tag, 1)) > 0;
  } else {
    return fail(invalid_type(d, n, spec.expected));
  }
  if (!found) return fail(d.error_at(n, "missing field `" + std::string(spec.key) + "`"));
  tag.field = spec.key;
  if (tag.type == Node::Type::String) {
    for (std::size_t k = 0; k < spec.names.size(); ++k) {
      if (text_is(tag.raw, tag.escaped, spec.names[k])) return k;
    }
    std::string m = "unknown variant of `";
    m.append(spec.key).append("`, expected one of ");
    for (std::size_t k = 0; k < spec.names.size(); ++k) {
      if (k) m.append(", ");
      m.push_back('`');
      m.append(spec.names[k]).push_back('`');
    }
    return fail(d.error_at(tag, std::move(m)));
  }
  if (spec.allow_index && is_integer(tag)) {
    // With three names, 0 to 2 are accepted; -1, 3 and wide integers are invalid values.
    if (tag.type == Node::Type::Uint && !tag.wide && tag.u < spec.names.size()) return static_cast<std::size_t>(tag.u);
    return fail(invalid_value(d, tag, "variant index 0 <= i < " + std::to_string(spec.names.size())));
  }
  return fail(invalid_type(d, tag, "variant identifier"));
}

}  // namespace zu::sync::wire
