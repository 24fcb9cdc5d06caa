/*
 * Serializes, parses, verifies and identifies group records. A Record is a Body, one of five kinds
 * told apart by the tag "t", with the signer's key and the signature as hex text. A single writer,
 * body_to_json_bytes, feeds the record's JSON, the signed message and the id, so all three see the
 * same bytes for a body. Parsing only establishes the shape of a record; verify_group_record is a
 * separate step that callers must take before relying on who signed it.
 */
#include "zu/sync/group_records.hpp"

#include "zu/crypto.hpp"
#include "zu/ed25519.hpp"
#include "zu/encoding.hpp"
#include "zu/unicode.hpp"

namespace zu::sync {

using wire::Document;
using wire::Node;
using wire::Overload;

namespace {

// Genesis and Add differ only in the tag, so both go through here and cannot drift apart in field
// order.
void write_dev_body(std::string& out, std::string_view tag, const std::string& group, const DeviceInfo& dev,
                    std::int64_t at) {
  wire::ObjectWriter<std::string> w(out);
  w.str("t", tag).str("group", group);
  device_info_to_json_bytes(dev, w.key("dev"));
  w.i64("at", at);
  w.close();
}

}  // namespace

// These bytes are signed and hashed, so field names, order and number format are fixed. Renaming
// or moving a field, or adding one to an existing kind, makes signatures already issued fail and
// changes record ids.
void body_to_json_bytes(const Body& b, std::string& out) {
  std::visit(Overload{
                 [&](const Body::Genesis& g) { write_dev_body(out, "genesis", g.group, g.dev, g.at); },
                 [&](const Body::Add& a) { write_dev_body(out, "add", a.group, a.dev, a.at); },
                 [&](const Body::Propose& p) {
                   wire::ObjectWriter<std::string> w(out);
                   w.str("t", "propose").str("group", p.group).str("target", p.target).i64("at", p.at);
                   w.close();
                 },
                 [&](const Body::Revoke& r) {
                   wire::ObjectWriter<std::string> w(out);
                   w.str("t", "revoke").str("group", r.group).str("target", r.target).str("proposal", r.proposal);
                   w.str_list("keep", r.keep).i64("at", r.at);
                   w.close();
                 },
                 [&](const Body::Keys& k) {
                   wire::ObjectWriter<std::string> w(out);
                   w.str("t", "keys").str("group", k.group).u64("counter", k.counter).str("fp", k.fp);
                   w.str_map("shares", k.shares).i64("at", k.at);
                   w.close();
                 },
             },
             b.v);
}

std::string body_text(const Body& b) {
  std::string out;
  out.reserve(256);
  body_to_json_bytes(b, out);
  return out;
}

void record_to_json_bytes(const Record& r, std::string& out) {
  wire::ObjectWriter<std::string> w(out);
  body_to_json_bytes(r.body, w.key("body"));
  w.str("by", r.by).str("sig", r.sig);
  w.close();
}

// The prefix belongs to the signed bytes but not to the record's JSON. It keeps a signature made
// for a group record from passing for one over the bare body text.
std::string group_signed_message(const Body& b) {
  std::string out(kGroupSignPrefix);
  body_to_json_bytes(b, out);
  return out;
}

// The body is serialized again for the check, so the signature is tested against our own rendering
// and not the text received: spacing or field order in that text has no effect. Malformed hex or a
// wrong length gives false, like a bad signature. The key is trimmed before decoding, the
// signature is not.
bool verify_group_record(const Record& r) {
  // Unicode white space, as the keyring trims: devices must agree on a verdict.
  const auto key = hex_decode(unicode_trim(r.by));
  if (!key || key->size() != 32) return false;
  if (!crypto::ed25519_point_decodes(*key)) return false;
  const auto sig = hex_decode(r.sig);
  if (!sig || sig->size() != 64) return false;
  return crypto::ed25519_verify(*key, group_signed_message(r.body), *sig) == crypto::Ed25519Check::Ok;
}

// SHA-256 over the body, signer and signature, cut to 16 bytes, which gives 32 hex digits. The
// unprefixed body is used here, and by and sig go in as text, not decoded. A body signed by two
// devices therefore yields two ids.
std::string group_record_id(const Record& r) {
  crypto::Sha256 h;
  h.update(body_text(r.body));
  h.update(r.by);
  h.update(r.sig);
  const auto digest = h.finish();
  return hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

namespace {

using wire::field;

// Genesis and Add carry the same fields.
template <class V>
constexpr wire::Field<V> kDevBody[] = {
    field<&V::group>("group"),
    field<&V::dev, device_info_from_json_value>("dev"),
    field<&V::at>("at"),
};
constexpr wire::Field<Body::Propose> kPropose[] = {
    field<&Body::Propose::group>("group"),
    field<&Body::Propose::target>("target"),
    field<&Body::Propose::at>("at"),
};
constexpr wire::Field<Body::Revoke> kRevoke[] = {
    field<&Body::Revoke::group>("group"),       field<&Body::Revoke::target>("target"),
    field<&Body::Revoke::proposal>("proposal"), field<&Body::Revoke::keep>("keep"),
    field<&Body::Revoke::at>("at"),
};
constexpr wire::Field<Body::Keys> kKeys[] = {
    field<&Body::Keys::group>("group"),   field<&Body::Keys::counter>("counter"), field<&Body::Keys::fp>("fp"),
    field<&Body::Keys::shares>("shares"), field<&Body::Keys::at>("at"),
};

// In the order of Body's alternatives (a body's number in records messages).
constexpr wire::Alternative<Body> kBodies[] = {
    {"genesis", "struct variant Body::Genesis", wire::all_fields<Body, kDevBody<Body::Genesis>>},
    {"add", "struct variant Body::Add", wire::all_fields<Body, kDevBody<Body::Add>>},
    {"propose", "struct variant Body::Propose", wire::all_fields<Body, kPropose>},
    {"revoke", "struct variant Body::Revoke", wire::all_fields<Body, kRevoke>},
    {"keys", "struct variant Body::Keys", wire::all_fields<Body, kKeys>},
};

// A field table takes a reader with just a document and a node, so the tag mode travels as a
// template argument.
template <BodyTags Tags>
Result<Body> body_with(const Document& doc, const Node& n) {
  return body_from_json_value(doc, n, Tags);
}

template <BodyTags Tags>
constexpr wire::Field<Record> kRecord[] = {
    field<&Record::body, body_with<Tags>>("body"),
    field<&Record::by>("by"),
    field<&Record::sig>("sig"),
};

}  // namespace

// With NamesOrIndex the tag may also be a number that stands for a place in kBodies. New kinds
// therefore go at the end, since inserting one would change the meaning of the numbers after it.
Result<Body> body_from_json_value(const Document& doc, const Node& n, BodyTags tags) {
  return wire::read_tagged(doc, n, "internally tagged enum Body", kBodies, tags == BodyTags::NamesOrIndex);
}

// The mode is known only at run time while the tables are compile-time constants, so this branch
// picks the table. All three fields are required in both.
Result<Record> record_from_json_value(const Document& doc, const Node& n, BodyTags tags) {
  if (tags == BodyTags::NamesOrIndex) return wire::read_record(doc, n, "struct Record", kRecord<BodyTags::NamesOrIndex>, 3);
  return wire::read_record(doc, n, "struct Record", kRecord<BodyTags::NamesOnly>, 3);
}

// Standalone text takes tag names only; numbered bodies are accepted only where a caller passes
// NamesOrIndex.
Result<Record> record_from_json_str(std::string_view text) {
  Document doc;
  ZU_TRY(doc.parse(text));
  return record_from_json_value(doc, doc.root(), BodyTags::NamesOnly);
}

}  // namespace zu::sync
