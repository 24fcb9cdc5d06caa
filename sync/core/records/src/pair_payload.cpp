#include "zu/sync/pair_payload.hpp"

namespace zu::sync {

using wire::Document;
using wire::Fields;
using wire::Node;

SecretString pair_payload_to_json(const PairPayload& p) {
  SecretString out;
  out.reserve(128);
  wire::ObjectWriter<SecretString> w(out);
  group_keys_to_json(p.keys, w.key("keys"));
  SecretString& recs = w.key("records");
  recs.push_back('[');
  std::string one;
  for (std::size_t k = 0; k < p.records.size(); ++k) {
    if (k) recs.push_back(',');
    one.clear();
    record_to_json_bytes(p.records[k], one);
    recs.append(one);
  }
  recs.push_back(']');
  w.str_list("addrs", p.addrs).str("name", p.name);
  w.close();
  return out;
}

namespace {
constexpr std::string_view kPayloadFields[] = {"keys", "records", "addrs", "name"};
}

Result<PairPayload> pair_payload_from_str(std::string_view text) {
  Document doc;
  ZU_TRY(doc.parse(text));
  const Node& n = doc.root();
  const auto f = ZU_TRY(Fields::collect(doc, n, {"struct PairPayload", kPayloadFields, 4}));
  PairPayload p;
  if (f[0]) p.keys = ZU_TRY(group_keys_from_json_slice(doc, *f[0]));
  if (f[1]) {
    if (f[1]->type != Node::Type::Array) return fail(wire::invalid_type(doc, *f[1], "a sequence"));
    for (const Node& r : doc.children(*f[1])) {
      p.records.push_back(ZU_TRY(record_from_json_value(doc, r, BodyTags::NamesOnly)));
    }
  }
  if (f[2]) p.addrs = ZU_TRY(wire::read_string_list(doc, *f[2]));
  if (f[3]) p.name = ZU_TRY(wire::read_string(doc, *f[3]));
  ZU_TRY(f.require({0, 1, 2, 3}));
  return p;
}

}  // namespace zu::sync
