#include "zu/sync/msg.hpp"

namespace zu::sync {

using wire::Overload;
using wire::Document;
using wire::Fields;
using wire::Node;

namespace {

constexpr std::string_view kTags[] = {"hello",   "records",    "want",         "index",       "bye",        "summary",
                                      "pair_start", "pair_spake", "pair_confirm", "pair_accept", "pair_reject"};

constexpr std::string_view kHello[] = {"proto", "device", "name", "platform", "db_id",
                                       "group", "folders", "addrs", "anchor"};
constexpr std::string_view kRecords[] = {"records"};
constexpr std::string_view kWant[] = {"since"};
constexpr std::string_view kIndex[] = {"recs", "last"};
constexpr std::string_view kBye[] = {"reason"};
constexpr std::string_view kSummary[] = {"folders", "sums"};
constexpr std::string_view kPairStart[] = {"method", "spake", "name", "platform", "boxk"};
constexpr std::string_view kSpake[] = {"spake"};
constexpr std::string_view kMac[] = {"mac"};
constexpr std::string_view kAccept[] = {"mac", "sealed"};
constexpr std::string_view kCode[] = {"code"};

using W = wire::ObjectWriter<std::string>;

}  // namespace

void msg_serialize(const Msg& m, std::string& out) {
  W w(out);
  std::visit(Overload{
                 [&](const Msg::Hello& h) {
                   w.str("t", "hello").u64("proto", h.proto).str("device", h.device).str("name", h.name);
                   w.str("platform", h.platform).str("db_id", h.db_id).str("group", h.group);
                   w.str_list("folders", h.folders).str_list("addrs", h.addrs).boolean("anchor", h.anchor);
                 },
                 [&](const Msg::Records& r) {
                   w.str("t", "records");
                   std::string& o = w.key("records");
                   o.push_back('[');
                   for (std::size_t k = 0; k < r.records.size(); ++k) {
                     if (k) o.push_back(',');
                     record_to_json_bytes(r.records[k], o);
                   }
                   o.push_back(']');
                 },
                 [&](const Msg::Want& x) { w.str("t", "want").i64("since", x.since); },
                 [&](const Msg::Index& x) {
                   w.str("t", "index");
                   std::string& o = w.key("recs");
                   o.push_back('[');
                   for (std::size_t k = 0; k < x.recs.size(); ++k) {
                     if (k) o.push_back(',');
                     wire_rec_write_json(x.recs[k], o);
                   }
                   o.push_back(']');
                   w.i64("last", x.last);
                 },
                 [&](const Msg::Bye& x) { w.str("t", "bye").str("reason", x.reason); },
                 [&](const Msg::Summary& x) { w.str("t", "summary").str_list("folders", x.folders).str_map("sums", x.sums); },
                 [&](const Msg::PairStart& x) {
                   w.str("t", "pair_start").str("method", x.method).str("spake", x.spake).str("name", x.name);
                   w.str("platform", x.platform).str("boxk", x.boxk);
                 },
                 [&](const Msg::PairSpake& x) { w.str("t", "pair_spake").str("spake", x.spake); },
                 [&](const Msg::PairConfirm& x) { w.str("t", "pair_confirm").str("mac", x.mac); },
                 [&](const Msg::PairAccept& x) { w.str("t", "pair_accept").str("mac", x.mac).str("sealed", x.sealed); },
                 [&](const Msg::PairReject& x) { w.str("t", "pair_reject").str("code", x.code); },
             },
             m.v);
  w.close();
}

namespace {

Result<Fields> fields(const Document& d, const Node& n, std::string_view expected,
                      std::span<const std::string_view> names) {
  return Fields::collect(d, n, {expected, names, names.size(), 1});
}

Result<Msg> read_variant(const Document& d, const Node& n, std::size_t tag) {
  using namespace wire;
  switch (tag) {
    case 0: {
      const auto f = ZU_TRY(fields(d, n, "struct variant Msg::Hello", kHello));
      Msg::Hello h;
      if (f[0]) h.proto = ZU_TRY(read_u32(d, *f[0]));
      if (f[1]) h.device = ZU_TRY(read_string(d, *f[1]));
      if (f[2]) h.name = ZU_TRY(read_string(d, *f[2]));
      if (f[3]) h.platform = ZU_TRY(read_string(d, *f[3]));
      if (f[4]) h.db_id = ZU_TRY(read_string(d, *f[4]));
      if (f[5]) h.group = ZU_TRY(read_string(d, *f[5]));
      if (f[6]) h.folders = ZU_TRY(read_string_list(d, *f[6]));
      if (f[7]) h.addrs = ZU_TRY(read_string_list(d, *f[7]));
      if (f[8]) h.anchor = ZU_TRY(read_bool(d, *f[8]));
      ZU_TRY(f.require({0, 1, 2, 3, 4, 5, 6, 7, 8}));
      return Msg{std::move(h)};
    }
    case 1: {
      const auto f = ZU_TRY(fields(d, n, "struct variant Msg::Records", kRecords));
      Msg::Records r;
      if (f[0]) {
        if (f[0]->type != Node::Type::Array) return fail(invalid_type(d, *f[0], "a sequence"));
        for (const Node& e : d.children(*f[0])) {
          r.records.push_back(ZU_TRY(record_from_json_value(d, e, BodyTags::NamesOrIndex)));
        }
      }
      ZU_TRY(f.require({0}));
      return Msg{std::move(r)};
    }
    case 2: {
      const auto f = ZU_TRY(fields(d, n, "struct variant Msg::Want", kWant));
      Msg::Want x;
      if (f[0]) x.since = ZU_TRY(read_i64(d, *f[0]));
      ZU_TRY(f.require({0}));
      return Msg{x};
    }
    case 3: {
      const auto f = ZU_TRY(fields(d, n, "struct variant Msg::Index", kIndex));
      Msg::Index x;
      if (f[0]) x.recs = ZU_TRY(wire_rec_list_read(d, *f[0]));
      if (f[1]) x.last = ZU_TRY(read_i64(d, *f[1]));
      ZU_TRY(f.require({0, 1}));
      return Msg{std::move(x)};
    }
    case 4: {
      const auto f = ZU_TRY(fields(d, n, "struct variant Msg::Bye", kBye));
      Msg::Bye x;
      if (f[0]) x.reason = ZU_TRY(read_string(d, *f[0]));
      ZU_TRY(f.require({0}));
      return Msg{std::move(x)};
    }
    case 5: {
      const auto f = ZU_TRY(fields(d, n, "struct variant Msg::Summary", kSummary));
      Msg::Summary x;
      if (f[0]) x.folders = ZU_TRY(read_string_list(d, *f[0]));
      if (f[1]) x.sums = ZU_TRY(read_string_map(d, *f[1]));
      ZU_TRY(f.require({0, 1}));
      return Msg{std::move(x)};
    }
    case 6: {
      const auto f = ZU_TRY(fields(d, n, "struct variant Msg::PairStart", kPairStart));
      Msg::PairStart x;
      if (f[0]) x.method = ZU_TRY(read_string(d, *f[0]));
      if (f[1]) x.spake = ZU_TRY(read_string(d, *f[1]));
      if (f[2]) x.name = ZU_TRY(read_string(d, *f[2]));
      if (f[3]) x.platform = ZU_TRY(read_string(d, *f[3]));
      if (f[4]) x.boxk = ZU_TRY(read_string(d, *f[4]));
      ZU_TRY(f.require({0, 1, 2, 3, 4}));
      return Msg{std::move(x)};
    }
    case 7: {
      const auto f = ZU_TRY(fields(d, n, "struct variant Msg::PairSpake", kSpake));
      Msg::PairSpake x;
      if (f[0]) x.spake = ZU_TRY(read_string(d, *f[0]));
      ZU_TRY(f.require({0}));
      return Msg{std::move(x)};
    }
    case 8: {
      const auto f = ZU_TRY(fields(d, n, "struct variant Msg::PairConfirm", kMac));
      Msg::PairConfirm x;
      if (f[0]) x.mac = ZU_TRY(read_string(d, *f[0]));
      ZU_TRY(f.require({0}));
      return Msg{std::move(x)};
    }
    case 9: {
      const auto f = ZU_TRY(fields(d, n, "struct variant Msg::PairAccept", kAccept));
      Msg::PairAccept x;
      if (f[0]) x.mac = ZU_TRY(read_string(d, *f[0]));
      if (f[1]) x.sealed = ZU_TRY(read_string(d, *f[1]));
      ZU_TRY(f.require({0, 1}));
      return Msg{std::move(x)};
    }
    default: {
      const auto f = ZU_TRY(fields(d, n, "struct variant Msg::PairReject", kCode));
      Msg::PairReject x;
      if (f[0]) x.code = ZU_TRY(read_string(d, *f[0]));
      ZU_TRY(f.require({0}));
      return Msg{std::move(x)};
    }
  }
}

}  // namespace

Result<Msg> msg_deserialize(std::string_view body) {
  Document d;
  ZU_TRY(d.parse(body));
  const std::size_t tag = ZU_TRY(wire::read_tag(d, d.root(), {"internally tagged enum Msg", kTags}));
  return read_variant(d, d.root(), tag);
}

}  // namespace zu::sync
