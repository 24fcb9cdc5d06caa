/*
 * Converts a pairing payload to JSON text and back: the writer streams the members into one secret
 * buffer, and the reader follows a field table in the same order.
 */
#include "zu/sync/pair_payload.hpp"

namespace zu::sync {

using wire::Document;
using wire::Node;

SecretString pair_payload_to_json(const PairPayload& p) {
  SecretString out;
  out.reserve(128);
  wire::ObjectWriter<SecretString> w(out);
  group_keys_to_json(p.keys, w.key("keys"));
  std::string one;  // records are public: written as plain text, then copied in
  // The scratch string is cleared rather than rebuilt, so its storage can serve the next record.
  wire::put_list(w.key("records"), p.records, [&](const Record& r, SecretString& out) {
    one.clear();
    record_to_json_bytes(r, one);
    out.append(one);
  });
  w.str_list("addrs", p.addrs).str("name", p.name);
  w.close();
  return out;
}

namespace {

using wire::field;

// Pins the body mode so that read_list, which hands over only a document and a node, can use this
// as its element reader.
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
  return wire::read_record_text(text, "struct PairPayload", kPayload, 4);
}

}  // namespace zu::sync
