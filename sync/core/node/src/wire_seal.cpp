/*
 * Turns file records into their wire form and back, with the folder and file id in clear beside
 * the sealed JSON and bound to it as associated data.
 */
#include "zu/sync/node/wire_seal.hpp"

#include "zu/encoding.hpp"
#include "zu/net/sealed.hpp"

namespace zu::sync {

Result<WireRec> seal_wire_record(const Keyring& ring, const FileRec& rec) {
  std::string fid = file_id(ring, rec.folder, rec.path);
  const std::string aad = wire_rec_associated_data(rec.folder, fid);
  std::string json;
  file_rec_to_json_bytes(rec, json);
  const auto sealed = ZU_TRY(seal_with_epoch_key(ring, net::bytes_of(aad), net::bytes_of(json)));
  return WireRec{rec.folder, std::move(fid), rec.seq, base64_encode(sealed)};
}

// Errors pass up as they are: handle_index ends the session on "unknown_epoch" and drops just the
// record on others.
Result<FileRec> open_wire_record(const Keyring& ring, const WireRec& wire) {
  const std::string aad = wire_rec_associated_data(wire.folder, wire.fid);
  const auto sealed = ZU_TRY(base64_decode(wire.sealed));
  const auto plain = ZU_TRY(open_with_epoch_key(ring, net::bytes_of(aad), sealed));
  return accept_opened_record(wire, plain, ring.id_key.span());
}

}  // namespace zu::sync
