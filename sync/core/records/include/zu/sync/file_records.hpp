// File records: one version of one file of an app folder (FileRec), its
// version vector, and the sealed form in which it travels (WireRec). The
// compact FileRec text is stored and sealed, so the writer's bytes are fixed.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/wire_json.hpp"

namespace zu::sync {

// Device id -> counter, in ascending byte order of the id.
using VersionVector = std::map<std::string, std::uint64_t>;

struct ChunkRef {
  std::string id;        // 64 hex digits, the chunk store's id
  std::uint32_t len = 0;
  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

struct FileRec {
  std::string folder;
  std::string path;
  bool deleted = false;
  std::uint64_t size = 0;
  std::string sha;
  std::vector<ChunkRef> chunks;
  VersionVector vv;
  std::string by;
  std::int64_t at = 0;
  std::int64_t seq = 0;
  std::uint32_t flags = 0;
  friend bool operator==(const FileRec&, const FileRec&) = default;
};

struct WireRec {
  std::string folder;
  std::string fid;     // 64 hex digits, see file_id
  std::int64_t seq = 0;
  std::string sealed;  // Base64 of the epoch-sealed FileRec text
  friend bool operator==(const WireRec&, const WireRec&) = default;
};

void file_rec_to_json_bytes(const FileRec& r, std::string& out);
void json_write_field_version_vector(const VersionVector& vv, std::string& out);
// The "chunks" array alone (the files table keeps it in a column of its own).
void chunk_list_to_json_bytes(std::span<const ChunkRef> chunks, std::string& out);

Result<FileRec> file_rec_from_json_string(std::string_view text);
Result<FileRec> file_rec_from_json_slice(std::span<const std::uint8_t> bytes);
Result<FileRec> file_rec_from_json_value(const wire::Document& doc, const wire::Node& n);

void wire_rec_write_json(const WireRec& w, std::string& out);
Result<WireRec> wire_rec_from_json_value(const wire::Document& doc, const wire::Node& n);
Result<std::vector<WireRec>> wire_rec_list_read(const wire::Document& doc, const wire::Node& n);

// BLAKE3 keyed with the group's id key over "zusync fid|" folder "|" path, as
// 64 lower-case hex digits.
std::string file_id(std::span<const std::uint8_t, 32> id_key, std::string_view folder, std::string_view path);
// "zusync rec|" folder "|" fid: what a WireRec's seal is bound to.
std::string wire_rec_associated_data(std::string_view folder, std::string_view fid);

// The last steps of opening a WireRec, once its seal is open: the plaintext
// must be one FileRec whose folder and file id are those of the WireRec;
// the record then takes the WireRec's seq.
Result<FileRec> accept_opened_record(const WireRec& w, std::span<const std::uint8_t> plaintext,
                                     std::span<const std::uint8_t, 32> id_key);

}  // namespace zu::sync
