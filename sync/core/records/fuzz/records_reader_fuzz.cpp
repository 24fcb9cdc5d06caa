// Reads arbitrary bytes with the engine's in-place reader and its records.
// The reader must accept exactly the texts the value reader accepts, and its
// walk (the ends of strings and containers, numbers, escapes) must see the
// same value; a message it accepts must write back to a text that reads to
// the same message, and that text must be a fixed point.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zu/json.hpp"
#include "zu/sync/config_record.hpp"
#include "zu/sync/file_records.hpp"
#include "zu/sync/keys.hpp"
#include "zu/sync/msg.hpp"
#include "zu/sync/pair_payload.hpp"
#include "zu/sync/relay.hpp"

namespace {

using zu::json::OrderedValue;
using zu::sync::wire::Document;
using zu::sync::wire::Node;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

OrderedValue number(const Node& n) {
  zu::json::Number v;
  if (!zu::json::read_number(n.raw, v)) broken("a checked number out of range");
  if (v.kind == zu::json::Number::Kind::Int) return OrderedValue(v.i);
  if (v.kind == zu::json::Number::Kind::Uint) return OrderedValue(v.u);
  return OrderedValue(v.d);
}

// The value as the walk sees it; a repeated key keeps its first place and its last value.
OrderedValue walk(const Document& d, const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return OrderedValue(nullptr);
    case Node::Type::Bool: return OrderedValue(n.boolean);
    case Node::Type::Int:
    case Node::Type::Uint:
    case Node::Type::Float: return number(n);
    case Node::Type::String: return OrderedValue(zu::sync::wire::read_string(d, n).value());
    case Node::Type::Array: {
      OrderedValue a = OrderedValue::array();
      for (const Node& e : d.children(n)) a.push_back(walk(d, e));
      return a;
    }
    case Node::Type::Object: {
      OrderedValue o = OrderedValue::object();
      for (const Node& m : d.children(n)) o[zu::sync::wire::read_key(m)] = walk(d, m);
      return o;
    }
  }
  broken("a node of no type");
}

void check_walk(std::string_view text) {
  Document d;
  const bool checked = d.parse(text).has_value();
  auto value = zu::json::parse<OrderedValue>(text, {.duplicates = zu::json::Duplicates::LastWins});
  if (checked != value.has_value()) broken("the two readers disagree on a text");
  if (!checked) return;
  const OrderedValue seen = walk(d, d.root());
  if (!zu::json::same_value(seen, *value) || zu::json::write(seen) != zu::json::write(*value)) {
    broken("the walk sees another value");
  }
}

void check_message(std::string_view text) {
  auto m = zu::sync::msg_deserialize(text);
  if (!m) {
    if (m.error().text().empty()) broken("an error without a text");
    return;
  }
  std::string once;
  zu::sync::msg_serialize(*m, once);
  auto again = zu::sync::msg_deserialize(once);
  if (!again || !(*again == *m)) broken("a message does not read back");
  std::string twice;
  zu::sync::msg_serialize(*again, twice);
  if (twice != once) broken("a message's text is no fixed point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_walk(text);
  check_message(text);
  // The other records only must not crash.
  (void)zu::sync::from_relay_deserialize(text);
  (void)zu::sync::file_rec_from_json_string(text);
  (void)zu::sync::record_from_json_str(text);
  (void)zu::sync::secrets_from_json(text);
  (void)zu::sync::pair_payload_from_str(text);
  (void)zu::sync::saved_config_from_json(text);
  return 0;
}
