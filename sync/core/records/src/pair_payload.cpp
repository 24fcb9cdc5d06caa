#include "zu/sync/pair_payload.hpp"

namespace zu::sync {

using wire::Document;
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

using wire::field;

Result<Record> named_record(const Document& d, const Node& n) {
  return record_from_json_value(d, n, BodyTags::NamesOnly);
}

constexpr wire::Field<PairPayload> kPayload[] = {
    field<&PairPayload::keys, group_keys_from_json_slice>("keys"),
    field<&PairPayload::records, wire::read_list<named_record>>("records"),
    field<&PairPayload::addrs>("addrs"),
    field<&PairPayload::name>("name"),
};

}  // namespace

Result<PairPayload> pair_payload_from_str(std::string_view text) {
  Document doc;
  ZU_TRY(doc.parse(text));
  return wire::read_record(doc, doc.root(), "struct PairPayload", kPayload, 4);
}

}  // namespace zu::sync
