#include "zu/sync/config_record.hpp"

#include "zu/sync/wire_json.hpp"

namespace zu::sync {

using wire::Document;
using wire::Fields;
using wire::Node;

namespace {
constexpr std::string_view kSavedFields[] = {"name", "root", "port", "anchor", "relay", "auto_update"};

// Absent and null are both "not set".
const Node* set(const Node* n) { return n && n->type != Node::Type::Null ? n : nullptr; }
}  // namespace

Result<Saved> saved_config_from_json(std::string_view text) {
  Document d;
  ZU_TRY(d.parse(text));
  const auto f = ZU_TRY(Fields::collect(d, d.root(), {"struct Saved", kSavedFields, 0}));
  Saved s;
  if (auto n = set(f[0])) s.name = ZU_TRY(wire::read_string(d, *n));
  if (auto n = set(f[1])) s.root = ZU_TRY(wire::read_string(d, *n));
  if (auto n = set(f[2])) s.port = ZU_TRY(wire::read_u16(d, *n));
  if (f[3]) s.anchor = ZU_TRY(wire::read_bool(d, *f[3]));
  if (auto n = set(f[4])) s.relay = ZU_TRY(wire::read_string(d, *n));
  if (auto n = set(f[5])) s.auto_update = ZU_TRY(wire::read_bool(d, *n));
  return s;
}

}  // namespace zu::sync
