#include "zu/sync/group_records.hpp"

#include "zu/crypto.hpp"
#include "zu/ed25519.hpp"
#include "zu/encoding.hpp"
#include "zu/unicode.hpp"

namespace zu::sync {

using wire::Overload;
using wire::Document;
using wire::Fields;
using wire::Node;

namespace {

void write_dev_body(std::string& out, std::string_view tag, const std::string& group, const DeviceInfo& dev,
                    std::int64_t at) {
  wire::ObjectWriter<std::string> w(out);
  w.str("t", tag).str("group", group);
  device_info_to_json_bytes(dev, w.key("dev"));
  w.i64("at", at);
  w.close();
}

}  // namespace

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

std::string group_signed_message(const Body& b) {
  std::string out(kGroupSignPrefix);
  body_to_json_bytes(b, out);
  return out;
}

bool verify_group_record(const Record& r) {
  // Unicode white space, as the keyring trims: devices must agree on a verdict.
  const auto key = hex_decode(unicode_trim(r.by));
  if (!key || key->size() != 32) return false;
  if (!crypto::ed25519_point_decodes(*key)) return false;
  const auto sig = hex_decode(r.sig);
  if (!sig || sig->size() != 64) return false;
  return crypto::ed25519_verify(*key, group_signed_message(r.body), *sig) == crypto::Ed25519Check::Ok;
}

std::string group_record_id(const Record& r) {
  crypto::Sha256 h;
  h.update(body_text(r.body));
  h.update(r.by);
  h.update(r.sig);
  const auto digest = h.finish();
  return hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

namespace {

constexpr std::string_view kBodyTags[] = {"genesis", "add", "propose", "revoke", "keys"};
constexpr std::string_view kDevFields[] = {"group", "dev", "at"};
constexpr std::string_view kProposeFields[] = {"group", "target", "at"};
constexpr std::string_view kRevokeFields[] = {"group", "target", "proposal", "keep", "at"};
constexpr std::string_view kKeysFields[] = {"group", "counter", "fp", "shares", "at"};
constexpr std::string_view kRecordFields[] = {"body", "by", "sig"};

template <class V>
Result<Body> read_dev_body(const Document& doc, const Node& n, std::string_view expected) {
  const auto f = ZU_TRY(Fields::collect(doc, n, {expected, kDevFields, 3, 1}));
  V v;
  if (f[0]) v.group = ZU_TRY(wire::read_string(doc, *f[0]));
  if (f[1]) v.dev = ZU_TRY(device_info_from_json_value(doc, *f[1]));
  if (f[2]) v.at = ZU_TRY(wire::read_i64(doc, *f[2]));
  ZU_TRY(f.require({0, 1, 2}));
  return Body{std::move(v)};
}

}  // namespace

Result<Body> body_from_json_value(const Document& doc, const Node& n, BodyTags tags) {
  const std::size_t tag = ZU_TRY(wire::read_tag(
      doc, n, {"internally tagged enum Body", kBodyTags, tags == BodyTags::NamesOrIndex}));
  switch (tag) {
    case 0: return read_dev_body<Body::Genesis>(doc, n, "struct variant Body::Genesis");
    case 1: return read_dev_body<Body::Add>(doc, n, "struct variant Body::Add");
    case 2: {
      const auto f = ZU_TRY(Fields::collect(doc, n, {"struct variant Body::Propose", kProposeFields, 3, 1}));
      Body::Propose p;
      if (f[0]) p.group = ZU_TRY(wire::read_string(doc, *f[0]));
      if (f[1]) p.target = ZU_TRY(wire::read_string(doc, *f[1]));
      if (f[2]) p.at = ZU_TRY(wire::read_i64(doc, *f[2]));
      ZU_TRY(f.require({0, 1, 2}));
      return Body{std::move(p)};
    }
    case 3: {
      const auto f = ZU_TRY(Fields::collect(doc, n, {"struct variant Body::Revoke", kRevokeFields, 5, 1}));
      Body::Revoke r;
      if (f[0]) r.group = ZU_TRY(wire::read_string(doc, *f[0]));
      if (f[1]) r.target = ZU_TRY(wire::read_string(doc, *f[1]));
      if (f[2]) r.proposal = ZU_TRY(wire::read_string(doc, *f[2]));
      if (f[3]) r.keep = ZU_TRY(wire::read_string_list(doc, *f[3]));
      if (f[4]) r.at = ZU_TRY(wire::read_i64(doc, *f[4]));
      ZU_TRY(f.require({0, 1, 2, 3, 4}));
      return Body{std::move(r)};
    }
    default: {
      const auto f = ZU_TRY(Fields::collect(doc, n, {"struct variant Body::Keys", kKeysFields, 5, 1}));
      Body::Keys k;
      if (f[0]) k.group = ZU_TRY(wire::read_string(doc, *f[0]));
      if (f[1]) k.counter = ZU_TRY(wire::read_u32(doc, *f[1]));
      if (f[2]) k.fp = ZU_TRY(wire::read_string(doc, *f[2]));
      if (f[3]) k.shares = ZU_TRY(wire::read_string_map(doc, *f[3]));
      if (f[4]) k.at = ZU_TRY(wire::read_i64(doc, *f[4]));
      ZU_TRY(f.require({0, 1, 2, 3, 4}));
      return Body{std::move(k)};
    }
  }
}

Result<Record> record_from_json_value(const Document& doc, const Node& n, BodyTags tags) {
  const auto f = ZU_TRY(Fields::collect(doc, n, {"struct Record", kRecordFields, 3}));
  Record r;
  if (f[0]) r.body = ZU_TRY(body_from_json_value(doc, *f[0], tags));
  if (f[1]) r.by = ZU_TRY(wire::read_string(doc, *f[1]));
  if (f[2]) r.sig = ZU_TRY(wire::read_string(doc, *f[2]));
  ZU_TRY(f.require({0, 1, 2}));
  return r;
}

Result<Record> record_from_json_str(std::string_view text) {
  Document doc;
  ZU_TRY(doc.parse(text));
  return record_from_json_value(doc, doc.root(), BodyTags::NamesOnly);
}

}  // namespace zu::sync
