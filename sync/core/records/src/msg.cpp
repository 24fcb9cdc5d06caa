/*
 * Converts a Msg, a variant of eleven kinds, to a single JSON object and back. The tag "t" names
 * the kind: the writer picks it by visiting the variant, and the reader uses it to find the entry
 * in kMessages whose field table fills the matching struct. Group records and file envelopes
 * nested in a message are handled by their own readers and writers. Writer and tables are kept in
 * step by hand, so a changed field name must be changed in both.
 */
#include "zu/sync/msg.hpp"

namespace zu::sync {

using wire::Document;
using wire::Node;
using wire::Overload;

// Appends to out without clearing it. One ObjectWriter serves all kinds: each visitor writes its
// tag first and then its fields, and the object is closed once after the visit. There is no
// catch-all visitor, so a new kind does not compile until it is handled here; it also needs a
// field table and an entry in kMessages, at the same place as in the variant.
void msg_serialize(const Msg& m, std::string& out) {
  wire::ObjectWriter<std::string> w(out);
  std::visit(Overload{
                 [&](const Msg::Hello& h) {
                   w.str("t", "hello").u64("proto", h.proto).str("device", h.device).str("name", h.name);
                   w.str("platform", h.platform).str("db_id", h.db_id).str("group", h.group);
                   w.str_list("folders", h.folders).str_list("addrs", h.addrs).boolean("anchor", h.anchor);
                 },
                 [&](const Msg::Records& r) {
                   // Each record is written by record_to_json_bytes, which gives the body's tag as
                   // a name, although the reading side takes a number too.
                   w.str("t", "records");
                   wire::put_list(w.key("records"), r.records, record_to_json_bytes);
                 },
                 [&](const Msg::Want& x) { w.str("t", "want").i64("since", x.since); },
                 [&](const Msg::Index& x) {
                   // The envelopes go out as they are, with their contents still sealed. An empty
                   // list is still written, and last goes with it either way.
                   w.str("t", "index");
                   wire::put_list(w.key("recs"), x.recs, wire_rec_write_json);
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

using wire::field;

// Records inside a message may give the body's tag as a name or a number, unlike those read by
// record_from_json_str. This wrapper fixes that choice, since read_list takes a reader with no
// room for a mode.
Result<Record> indexed_record(const Document& d, const Node& n) {
  return record_from_json_value(d, n, BodyTags::NamesOrIndex);
}

constexpr wire::Field<Msg::Hello> kHello[] = {
    field<&Msg::Hello::proto>("proto"),       field<&Msg::Hello::device>("device"),
    field<&Msg::Hello::name>("name"),         field<&Msg::Hello::platform>("platform"),
    field<&Msg::Hello::db_id>("db_id"),       field<&Msg::Hello::group>("group"),
    field<&Msg::Hello::folders>("folders"),   field<&Msg::Hello::addrs>("addrs"),
    field<&Msg::Hello::anchor>("anchor"),
};
// Parsing a list of records does not check their signatures; that is left to verify_group_record.
constexpr wire::Field<Msg::Records> kRecords[] = {
    field<&Msg::Records::records, wire::read_list<indexed_record>>("records"),
};
constexpr wire::Field<Msg::Want> kWant[] = {field<&Msg::Want::since>("since")};
// The entries come back as WireRec values with sealed still as text. They become file records only
// after opening and accept_opened_record.
constexpr wire::Field<Msg::Index> kIndex[] = {
    field<&Msg::Index::recs, wire_rec_list_read>("recs"),
    field<&Msg::Index::last>("last"),
};
constexpr wire::Field<Msg::Bye> kBye[] = {field<&Msg::Bye::reason>("reason")};
constexpr wire::Field<Msg::Summary> kSummary[] = {
    field<&Msg::Summary::folders>("folders"),
    field<&Msg::Summary::sums>("sums"),
};
// The pairing values are plain text at this level. No decoding is done by this table, so a message
// that parses may still hold a spake or boxk that its user has to refuse.
constexpr wire::Field<Msg::PairStart> kPairStart[] = {
    field<&Msg::PairStart::method>("method"), field<&Msg::PairStart::spake>("spake"),
    field<&Msg::PairStart::name>("name"),     field<&Msg::PairStart::platform>("platform"),
    field<&Msg::PairStart::boxk>("boxk"),
};
constexpr wire::Field<Msg::PairSpake> kPairSpake[] = {field<&Msg::PairSpake::spake>("spake")};
constexpr wire::Field<Msg::PairConfirm> kPairConfirm[] = {field<&Msg::PairConfirm::mac>("mac")};
// Here mac and sealed arrive together, and parsing does not compare the mac: whoever handles the
// message must do so before using the sealed part.
constexpr wire::Field<Msg::PairAccept> kPairAccept[] = {
    field<&Msg::PairAccept::mac>("mac"),
    field<&Msg::PairAccept::sealed>("sealed"),
};
constexpr wire::Field<Msg::PairReject> kPairReject[] = {field<&Msg::PairReject::code>("code")};

// In the order of Msg's alternatives.
constexpr wire::Alternative<Msg> kMessages[] = {
    {"hello", "struct variant Msg::Hello", wire::all_fields<Msg, kHello>},
    {"records", "struct variant Msg::Records", wire::all_fields<Msg, kRecords>},
    {"want", "struct variant Msg::Want", wire::all_fields<Msg, kWant>},
    {"index", "struct variant Msg::Index", wire::all_fields<Msg, kIndex>},
    {"bye", "struct variant Msg::Bye", wire::all_fields<Msg, kBye>},
    {"summary", "struct variant Msg::Summary", wire::all_fields<Msg, kSummary>},
    {"pair_start", "struct variant Msg::PairStart", wire::all_fields<Msg, kPairStart>},
    {"pair_spake", "struct variant Msg::PairSpake", wire::all_fields<Msg, kPairSpake>},
    {"pair_confirm", "struct variant Msg::PairConfirm", wire::all_fields<Msg, kPairConfirm>},
    {"pair_accept", "struct variant Msg::PairAccept", wire::all_fields<Msg, kPairAccept>},
    {"pair_reject", "struct variant Msg::PairReject", wire::all_fields<Msg, kPairReject>},
};

}  // namespace

// Expects the whole body of one frame, without the length prefix. read_msg_frame is the caller
// that strips it, and it puts its own context in front of an error returned from here.
Result<Msg> msg_deserialize(std::string_view body) {
  return wire::read_tagged_text(body, "internally tagged enum Msg", kMessages);
}

}  // namespace zu::sync
