/*
 * Signs a group record's body with the device's key, and tests whether a record's signer and
 * signature are lower-case hex of the exact length.
 */
#include "zu/sync/node/group_sign.hpp"

#include <algorithm>
#include <string_view>

#include "zu/encoding.hpp"

namespace zu::sync {

Result<Record> sign_group_record(const net::DeviceIdentity& identity, Body body) {
  auto key = ZU_TRY(net::signing_key_from_pkcs8(identity.pkcs8));
  const auto sig = key.sign(group_signed_message(body));
  return Record{std::move(body), hex_encode(key.public_key()), hex_encode(sig)};
}

namespace {
bool lower_hex_of(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
}  // namespace

// 64 digits spell 32 bytes and 128 spell 64; upper-case hex is refused.
bool is_canonical_record_hex(const Record& r) { return lower_hex_of(r.by, 64) && lower_hex_of(r.sig, 128); }

}  // namespace zu::sync
