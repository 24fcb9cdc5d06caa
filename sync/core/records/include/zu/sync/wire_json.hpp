// The engine's JSON regime. Writers append compact text straight to a byte
// buffer, members in each record's declared order. The reader checks one whole
// text first with the shared tokenizer (json_tokenizer.hpp: syntax, UTF-8,
// depth, numbers), then record readers walk it in place: a Node is a view of
// one value, and containers are read member by member as a reader asks for
// them, so nothing is built for members a record skips and memory does not
// grow with the text. Members are seen as written
// (repeats included), so record readers can tell a repeated field from a
// repeated map key. Reader errors name the field and the kind of value, never
// the value itself: texts may be key material. Nothing here is shared between
// threads; a Document belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zu/error.hpp"
#include "zu/json_value.hpp"
#include "zu/secret.hpp"

namespace zu::sync::wire {

// Visits a variant with one lambda per alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// ---------------------------------------------------------------------------
// Writing. Out is std::string or zu::SecretString.

template <class Out>
void put_raw(Out& out, std::string_view s) {
  out.append(s.data(), s.size());
}

template <class Out>
void put_str(Out& out, std::string_view s) {
  json::write_string_to(out, s);
}

template <class Out>
void put_u64(Out& out, std::uint64_t v) {
  json::detail::write_integer(out, v);
}

template <class Out>
void put_i64(Out& out, std::int64_t v) {
  json::detail::write_integer(out, v);
}

template <class Out>
void put_bool(Out& out, bool v) {
  put_raw(out, v ? "true" : "false");
}

// `[a,b,...]`, each element written by write(element, out).
template <class Out, class List, class Write>
void put_list(Out& out, const List& list, Write write) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : list) {
    if (!first) out.push_back(',');
    first = false;
    write(e, out);
  }
  out.push_back(']');
}

template <class Out, class Strings>
void put_str_list(Out& out, const Strings& list) {
  put_list(out, list, [](const auto& s, Out& o) { put_str(o, std::string_view(s.data(), s.size())); });
}

// A map of texts, in the map's own order (ascending bytes for std::map).
template <class Out, class Map>
void put_str_map(Out& out, const Map& map) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out.push_back(',');
    first = false;
    put_str(out, std::string_view(k.data(), k.size()));
    out.push_back(':');
    put_str(out, std::string_view(v.data(), v.size()));
  }
  out.push_back('}');
}

// Writes the members of one object: `{"key":value,...}`. Keys are the
// record's own ASCII names and are written as they are.
template <class Out>
class ObjectWriter {
 public:
  explicit ObjectWriter(Out& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Starts a member; the caller writes its value next.
  Out& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    put_raw(out_, k);
    put_raw(out_, "\":");
    return out_;
  }
  ObjectWriter& str(std::string_view k, std::string_view v) {
    put_str(key(k), v);
    return *this;
  }
  ObjectWriter& u64(std::string_view k, std::uint64_t v) {
    put_u64(key(k), v);
    return *this;
  }
  ObjectWriter& i64(std::string_view k, std::int64_t v) {
    put_i64(key(k), v);
    return *this;
  }
  ObjectWriter& boolean(std::string_view k, bool v) {
    put_bool(key(k), v);
    return *this;
  }
  template <class Strings>
  ObjectWriter& str_list(std::string_view k, const Strings& v) {
    put_str_list(key(k), v);
    return *this;
  }
  template <class Map>
  ObjectWriter& str_map(std::string_view k, const Map& v) {
    put_str_map(key(k), v);
    return *this;
  }
  void close() { out_.push_back('}'); }

 private:
  Out& out_;
  bool first_ = true;
};

// ---------------------------------------------------------------------------
// Reading.

// One value of a checked text. Cheap to copy; views into the text, valid
// while the Document and its text live.
struct Node {
  enum class Type : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  bool wide = false;         // Int/Uint: an integer beyond 64 bits (i, u unset)
  bool escaped = false;      // String: `raw` holds escapes
  bool key_escaped = false;  // `raw_key` holds escapes
  std::int64_t i = 0;        // Int: a negative integer
  std::uint64_t u = 0;       // Uint: a non-negative integer ("-0" included)
  // String: the text between the quotes as written (read_string decodes it);
  // numbers: the literal; arrays and objects: the whole value.
  std::string_view raw;
  std::string_view raw_key;  // a member of an object: its name between the quotes as written
  std::string_view field;    // the declared field that holds this value, for error texts
  std::size_t offset = 0;    // byte offset of the value in the input
};

inline constexpr std::size_t kMaxDepth = json::kMaxDepth;

class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Checks one whole JSON text: white space around it, nothing else after it,
  // at most max_depth levels of arrays and objects. `text` must outlive this.
  // Allocates nothing that grows with the text.
  Status parse(std::string_view text, std::size_t max_depth = kMaxDepth);

  const Node& root() const { return root_; }

  // The elements of an array or the members of an object, read one at a time
  // from the text (a forward range of Node values); empty for other values.
  // Each child carries its container's `field`.
  class Children {
   public:
    class iterator {
     public:
      using value_type = Node;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      const Node& operator*() const { return node_; }
      const Node* operator->() const { return &node_; }
      iterator& operator++();
      void operator++(int) { ++*this; }
      // Meant for comparing with end(): equal once past the last child.
      bool operator==(const iterator& o) const { return at_end_ == o.at_end_; }

     private:
      friend class Children;
      iterator(const Document& doc, const Node& parent);
      const Document* doc_ = nullptr;
      std::size_t pos_ = 0;  // where the next child (or the closing bracket) starts
      bool object_ = false;
      std::string_view field_;
      Node node_;
      bool at_end_ = true;
    };
    iterator begin() const { return iterator(*doc_, parent_); }
    iterator end() const { return iterator(); }

   private:
    friend class Document;
    Children(const Document& doc, const Node& parent) : doc_(&doc), parent_(parent) {}
    const Document* doc_;
    Node parent_;
  };
  Children children(const Node& n) const { return Children(*this, n); }

  // Fills `first` with the leading children of n; returns how many n has.
  std::size_t take(const Node& n, std::span<Node> first) const;

  // A reader error: the message, then where in the text it lies.
  Error error_at(const Node& n, std::string_view message) const;
  Error error_at(std::size_t offset, std::string_view message) const;

 private:
  // The value that starts at pos (white space already skipped).
  Node node_at(std::size_t pos) const;
  std::size_t skip_ws(std::size_t pos) const;
  // pos on the opening quote or bracket; both return the offset after the value.
  std::size_t string_end(std::size_t pos, bool& escaped) const;
  std::size_t container_end(std::size_t pos) const;

  std::string_view text_;
  Node root_;
};

// What a value is, for error texts: "null", "a boolean", "an integer", "a
// floating point number", "a string", "a sequence", "a map".
std::string_view describe(const Node& n);

// "invalid type for `field`: a string, expected ..." (without "for" when no
// field holds the value).
Error invalid_type(const Document& d, const Node& n, std::string_view expected);
Error invalid_value(const Document& d, const Node& n, std::string_view expected);
Error invalid_length(const Document& d, const Node& n, std::size_t len, std::string_view expected);

Result<std::string> read_string(const Document& d, const Node& n);
Result<SecretString> read_secret_string(const Document& d, const Node& n);
Result<bool> read_bool(const Document& d, const Node& n);
Result<std::uint16_t> read_u16(const Document& d, const Node& n);
Result<std::uint32_t> read_u32(const Document& d, const Node& n);
Result<std::uint64_t> read_u64(const Document& d, const Node& n);
Result<std::int64_t> read_i64(const Document& d, const Node& n);
Result<std::vector<std::string>> read_string_list(const Document& d, const Node& n);
// A repeated key keeps its last value.
Result<std::map<std::string, std::string>> read_string_map(const Document& d, const Node& n);
// The decoded name of a member of an object.
std::string read_key(const Node& member);
// Whether a member's name is `name`, compared after decoding, without allocating.
bool key_is(const Node& member, std::string_view name);

// The fields of one record, given as an object (members in any order, other
// members skipped, a repeated field an error) or positionally as an array.
class Fields {
 public:
  static constexpr std::size_t kMaxFields = 16;

  struct Spec {
    std::string_view expected;                 // "struct FileRec", "struct variant Body::Add"
    std::span<const std::string_view> names;   // declared order
    std::size_t min_positional;                // array form: fewest values
    std::size_t skip = 0;                      // array form: leading elements that are not fields (the tag)
  };

  // Fails for a value that is neither object nor array, a repeated field and
  // a positional form with too few or too many values.
  static Result<Fields> collect(const Document& d, const Node& n, const Spec& spec);

  const Node* operator[](std::size_t i) const { return has_[i] ? &found_[i] : nullptr; }
  // A missing-field error for the first of the leading `count` fields that is absent.
  Status require(std::size_t count) const;

 private:
  const Document* doc_ = nullptr;
  Node node_;
  Spec spec_{};
  Node found_[kMaxFields] = {};
  bool has_[kMaxFields] = {};
};

// The tag of a tagged record, member `key` or the first element of the array
// form. Returns the variant's index in `names`.
struct TagSpec {
  std::string_view expected;                 // "internally tagged enum Body"
  std::span<const std::string_view> names;
  bool allow_index = false;                  // a non-negative integer names the variant by number
  std::string_view key = "t";
};
Result<std::size_t> read_tag(const Document& d, const Node& n, const TagSpec& spec);

// ---------------------------------------------------------------------------
// Record readers from tables. A record's reader is the table of its fields in
// declared order, each a name and the member it fills:
//
//   constexpr wire::Field<WireRec> kFields[] = {wire::field<&WireRec::folder>("folder"), ...};
//   return wire::read_record(doc, n, "struct WireRec", kFields, 4);
//
// A member of type std::string, SecretString, bool, u16/u32/u64, i64, a text
// list, a text map or an optional of these (null: not set) is read by its
// type; any other names its reader, a function (doc, node) -> Result<T>:
// field<&FileRec::chunks, read_list<read_chunk>>("chunks"). Fields are read in
// declared order, so the first fault in that order is the one reported.

// Reads the elements of an array, each with Read.
template <auto Read>
auto read_list(const Document& d, const Node& n)
    -> Result<std::vector<typename std::invoke_result_t<decltype(Read), const Document&, const Node&>::value_type>> {
  using T = typename std::invoke_result_t<decltype(Read), const Document&, const Node&>::value_type;
  if (n.type != Node::Type::Array) return fail(invalid_type(d, n, "a sequence"));
  std::vector<T> out;
  for (const Node& e : d.children(n)) out.push_back(ZU_TRY(Read(d, e)));
  return out;
}

// Reads the members of an object by their decoded names, each with Read; a
// repeated name keeps its last value.
template <auto Read>
auto read_map(const Document& d, const Node& n)
    -> Result<std::map<std::string, typename std::invoke_result_t<decltype(Read), const Document&, const Node&>::value_type>> {
  using T = typename std::invoke_result_t<decltype(Read), const Document&, const Node&>::value_type;
  if (n.type != Node::Type::Object) return fail(invalid_type(d, n, "a map"));
  std::map<std::string, T> out;
  for (const Node& m : d.children(n)) out.insert_or_assign(read_key(m), ZU_TRY(Read(d, m)));
  return out;
}

// Null leaves the value unset; anything else is read with Read.
template <auto Read>
auto read_or_null(const Document& d, const Node& n)
    -> Result<std::optional<typename std::invoke_result_t<decltype(Read), const Document&, const Node&>::value_type>> {
  using T = typename std::invoke_result_t<decltype(Read), const Document&, const Node&>::value_type;
  if (n.type == Node::Type::Null) return std::optional<T>();
  return std::optional<T>(ZU_TRY(Read(d, n)));
}

namespace detail {
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using record = C;
  using type = T;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool kNoReader = false;
}  // namespace detail

// The reader a field of type T gets when it names none.
template <class T>
constexpr auto reader_for() {
  if constexpr (std::is_same_v<T, std::string>) return &read_string;
  else if constexpr (std::is_same_v<T, SecretString>) return &read_secret_string;
  else if constexpr (std::is_same_v<T, bool>) return &read_bool;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return &read_u16;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return &read_u32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return &read_u64;
  else if constexpr (std::is_same_v<T, std::int64_t>) return &read_i64;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return &read_string_list;
  else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) return &read_string_map;
  else if constexpr (detail::IsOptional<T>::value) return &read_or_null<reader_for<typename T::value_type>()>;
  else static_assert(detail::kNoReader<T>, "this field's type needs a reader named in field<>");
}

template <class Rec>
struct Field {
  std::string_view name;
  Status (*read)(const Document&, const Node&, Rec&);
};

// The field that fills member M (a pointer to member) with Read.
template <auto M, auto Read = reader_for<typename detail::MemberOf<decltype(M)>::type>()>
constexpr Field<typename detail::MemberOf<decltype(M)>::record> field(std::string_view name) {
  using Rec = typename detail::MemberOf<decltype(M)>::record;
  return {name, [](const Document& d, const Node& n, Rec& r) -> Status {
            r.*M = ZU_TRY(Read(d, n));
            return {};
          }};
}

// One record from its table: the leading `required` fields must be given
// (the array form has at least these), after `skip` leading elements of the
// array form that are not fields (a tag).
template <class Rec, std::size_t N>
Result<Rec> read_record(const Document& d, const Node& n, std::string_view expected, const Field<Rec> (&fields)[N],
                        std::size_t required, std::size_t skip = 0) {
  static_assert(N <= Fields::kMaxFields);
  std::array<std::string_view, N> names;
  for (std::size_t k = 0; k < N; ++k) names[k] = fields[k].name;
  const auto f = ZU_TRY(Fields::collect(d, n, {expected, names, required, skip}));
  Rec r;
  for (std::size_t k = 0; k < N; ++k) {
    if (f[k]) ZU_TRY(fields[k].read(d, *f[k], r));
  }
  ZU_TRY(f.require(required));
  return r;
}

// One whole text that holds one record.
template <class Rec, std::size_t N>
Result<Rec> read_record_text(std::string_view text, std::string_view expected, const Field<Rec> (&fields)[N],
                             std::size_t required) {
  Document d;
  ZU_TRY(d.parse(text));
  return read_record(d, d.root(), expected, fields, required);
}

// One alternative of a tagged record (a variant): its tag, its name for
// error texts and its reader.
template <class Whole>
struct Alternative {
  std::string_view tag;
  std::string_view expected;  // "struct variant Msg::Hello"
  Result<Whole> (*read)(const Document&, const Node&, std::string_view expected);
};

// The reader of an alternative whose fields (the table Table) all follow
// the tag and must all be given.
template <class Whole, const auto& Table>
Result<Whole> all_fields(const Document& d, const Node& n, std::string_view expected) {
  return Whole{ZU_TRY(read_record(d, n, expected, Table, std::size(Table), 1))};
}

// Reads the tag, then the alternative it names.
template <class Whole, std::size_t N>
Result<Whole> read_tagged(const Document& d, const Node& n, std::string_view expected,
                          const Alternative<Whole> (&alternatives)[N], bool allow_index = false) {
  std::array<std::string_view, N> tags;
  for (std::size_t k = 0; k < N; ++k) tags[k] = alternatives[k].tag;
  const std::size_t k = ZU_TRY(read_tag(d, n, {expected, tags, allow_index}));
  return alternatives[k].read(d, n, alternatives[k].expected);
}

// One whole text that holds one tagged record.
template <class Whole, std::size_t N>
Result<Whole> read_tagged_text(std::string_view text, std::string_view expected,
                               const Alternative<Whole> (&alternatives)[N]) {
  Document d;
  ZU_TRY(d.parse(text));
  return read_tagged(d, d.root(), expected, alternatives);
}

}  // namespace zu::sync::wire
