/*
 * Turns file records and their sealed wire form into JSON and back, and ties the two together.
 * Writers append to the caller's string in a fixed field order; readers are driven by field tables
 * whose leading entries are the required ones. Once the sealed part of a WireRec has been opened,
 * its plaintext goes through accept_opened_record, which checks it against the envelope before
 * handing out a FileRec.
 */
#include "zu/sync/file_records.hpp"

#include "zu/blake3.hpp"
#include "zu/encoding.hpp"

namespace zu::sync {

using wire::Document;
using wire::Node;

// Entries keep the iteration order of the container, so {a: 3, b: 1} gives {"a":3,"b":1} and an
// empty vector gives {}.
void json_write_field_version_vector(const VersionVector& vv, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [dev, counter] : vv) {
    if (!first) out.push_back(',');
    first = false;
    wire::put_str(out, dev);
    out.push_back(':');
    wire::put_u64(out, counter);
  }
  out.push_back('}');
}

// A chunk is a two-element array, not an object, to keep long lists short: one chunk gives
// [["id",4096]]. read_chunk relies on the id coming first.
void chunk_list_to_json_bytes(std::span<const ChunkRef> chunks, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const auto& c : chunks) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    wire::put_str(out, c.id);
    out.push_back(',');
    wire::put_u64(out, c.len);
    out.push_back(']');
  }
  out.push_back(']');
}

void file_rec_to_json_bytes(const FileRec& r, std::string& out) {
  wire::ObjectWriter<std::string> w(out);
  w.str("folder", r.folder).str("path", r.path).boolean("deleted", r.deleted).u64("size", r.size).str("sha", r.sha);
  chunk_list_to_json_bytes(r.chunks, w.key("chunks"));
  json_write_field_version_vector(r.vv, w.key("vv"));
  w.str("by", r.by).i64("at", r.at).i64("seq", r.seq).u64("flags", r.flags);
  w.close();
}

namespace {

using wire::field;

Result<ChunkRef> read_chunk(const Document& doc, const Node& n) {
  if (n.type != Node::Type::Array) return fail(wire::invalid_type(doc, n, "a tuple of size 2"));
  Node e[2];
  // The count is checked before e is used, so a short array never has an unfilled slot parsed and
  // a longer one is refused.
  if (const std::size_t count = doc.take(n, e); count != 2) {
    return fail(wire::invalid_length(doc, n, count, "a tuple of size 2"));
  }
  ChunkRef c;
  c.id = ZU_TRY(wire::read_string(doc, e[0]));
  c.len = ZU_TRY(wire::read_u32(doc, e[1]));
  return c;
}

// The first nine must be given; `seq` and `flags` may be left out.
constexpr wire::Field<FileRec> kFileRec[] = {
    field<&FileRec::folder>("folder"),
    field<&FileRec::path>("path"),
    field<&FileRec::deleted>("deleted"),
    field<&FileRec::size>("size"),
    field<&FileRec::sha>("sha"),
    field<&FileRec::chunks, wire::read_list<read_chunk>>("chunks"),
    field<&FileRec::vv, wire::read_map<wire::read_u64>>("vv"),
    field<&FileRec::by>("by"),
    field<&FileRec::at>("at"),
    field<&FileRec::seq>("seq"),
    field<&FileRec::flags>("flags"),
};

constexpr wire::Field<WireRec> kWireRec[] = {
    field<&WireRec::folder>("folder"),
    field<&WireRec::fid>("fid"),
    field<&WireRec::seq>("seq"),
    field<&WireRec::sealed>("sealed"),
};

}  // namespace

// The 9 counts leading table entries, so an optional field goes after them; a new required one
// means raising the number here and in the text reader.
Result<FileRec> file_rec_from_json_value(const Document& doc, const Node& n) {
  return wire::read_record(doc, n, "struct FileRec", kFileRec, 9);
}

Result<FileRec> file_rec_from_json_string(std::string_view text) {
  return wire::read_record_text(text, "struct FileRec", kFileRec, 9);
}

Result<FileRec> file_rec_from_json_slice(std::span<const std::uint8_t> bytes) {
  return file_rec_from_json_string(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void wire_rec_write_json(const WireRec& w, std::string& out) {
  wire::ObjectWriter<std::string> o(out);
  o.str("folder", w.folder).str("fid", w.fid).i64("seq", w.seq).str("sealed", w.sealed);
  o.close();
}

Result<WireRec> wire_rec_from_json_value(const Document& doc, const Node& n) {
  return wire::read_record(doc, n, "struct WireRec", kWireRec, 4);
}

Result<std::vector<WireRec>> wire_rec_list_read(const Document& doc, const Node& n) {
  return wire::read_list<wire_rec_from_json_value>(doc, n);
}

// Keyed hash, so equal key, folder and path give the same id on every device while the path itself
// stays hidden. The inner separator keeps "ab" + "c" apart from "a" + "bc": they hash as "ab|c"
// and "a|bc".
std::string file_id(std::span<const std::uint8_t, 32> id_key, std::string_view folder, std::string_view path) {
  crypto::Blake3 h = crypto::Blake3::keyed(id_key);
  h.update("zusync fid|");
  h.update(folder);
  h.update("|");
  h.update(path);
  return hex_encode(h.finish());
}

// Folder "docs" and id "ab12" give "zusync rec|docs|ab12". Sealing and opening must use identical
// bytes, or authentication fails.
std::string wire_rec_associated_data(std::string_view folder, std::string_view fid) {
  std::string ad = "zusync rec|";
  ad.append(folder);
  ad.push_back('|');
  ad.append(fid);
  return ad;
}

Result<FileRec> accept_opened_record(const WireRec& w, std::span<const std::uint8_t> plaintext,
                                     std::span<const std::uint8_t, 32> id_key) {
  FileRec r = ZU_TRY(file_rec_from_json_slice(plaintext));
  // The id is recomputed from the folder and path inside the plaintext, which catches a genuine
  // record placed under another folder or id.
  if (r.folder != w.folder || file_id(id_key, r.folder, r.path) != w.fid) {
    return fail("registro que no casa con su id");
  }
  // The envelope's number replaces the one in the plaintext, where seq may be missing.
  r.seq = w.seq;
  return r;
}

}  // namespace zu::sync
