/*
 * Hands a group's epoch key to its members through signed keys records, and takes this device's
 * own share back out of them. Building seals the key once per member; checking opens the share
 * filed under this device's key and adds the epoch to the keyring. Both sides tie a share to its
 * group and key fingerprint. Nothing here locks, so the caller guards the keyring it passes in.
 */
#include "zu/sync/node/epoch_shares.hpp"

#include <set>

#include "zu/encoding.hpp"
#include "zu/net/sealed.hpp"
#include "zu/sync/keys.hpp"
#include "zu/sync/node/group_sign.hpp"

namespace zu::sync {

namespace {
// Sealing and opening must build the same bytes or the box does not open. Group "g1" with
// fingerprint "ab" gives the label followed by "g1|ab".
std::string share_aad(std::string_view group, std::string_view fp) {
  std::string aad(kKeysAadLabel);
  aad.append(group).append("|").append(fp);
  return aad;
}
}  // namespace

Result<std::string> seal_group_key_share(std::string_view boxk, std::string_view group, std::string_view fp,
                                         std::span<const std::uint8_t, 32> key) {
  const auto recipient = parse_key32_hex(boxk);
  if (!recipient) return fail("llave de sobre");
  const auto box = ZU_TRY(net::seal_box_to_key(recipient->span(), key, net::bytes_of(share_aad(group, fp))));
  return base64_encode(box);
}

// Keys that are not in the group are passed over silently, while a member whose seal fails is
// noted in `skipped` if given. With three members and one unusable box key, the record carries two
// shares; with no share at all it is an error.
Result<Record> build_keys_record_for(const net::DeviceIdentity& identity, const GroupState& state,
                                     std::span<const std::string> members, std::uint32_t counter,
                                     std::span<const std::uint8_t, 32> key, std::int64_t at,
                                     std::vector<SkippedMember>* skipped) {
  Body::Keys body{state.group, counter, epoch_fingerprint_hex(key), {}, at};
  for (const auto& member_key : members) {
    const auto it = state.members.find(member_key);
    if (it == state.members.end()) continue;
    auto share = seal_group_key_share(it->second.boxk, state.group, body.fp, key);
    if (!share) {
      if (skipped != nullptr) skipped->push_back({member_key, it->second.name, share.error().text()});
      continue;
    }
    body.shares.emplace(member_key, std::move(*share));
  }
  if (body.shares.empty()) return fail("sin miembros a los que sellar");
  return sign_group_record(identity, Body{std::move(body)});
}

Result<Record> build_keys_record(const net::DeviceIdentity& identity, const GroupState& state, std::uint32_t counter,
                                 std::span<const std::uint8_t, 32> key, std::int64_t at,
                                 std::vector<SkippedMember>* skipped) {
  std::vector<std::string> all;
  for (const auto& [k, m] : state.members) all.push_back(k);
  return build_keys_record_for(identity, state, all, counter, key, at, skipped);
}

std::size_t check_epoch_share(const GroupState& state, std::string_view own_key,
                              std::span<const std::uint8_t, 32> own_secret, Keyring& ring) {
  std::size_t added = 0;
  for (const auto& rec : state.keys) {
    const auto* k = std::get_if<Body::Keys>(&rec.body.v);
    // An epoch already held is not opened again, so a repeated call over the same log returns 0.
    if (k == nullptr || ring.epochs.contains(k->fp)) continue;
    const auto share = k->shares.find(std::string(own_key));
    if (share == k->shares.end()) continue;
    const auto box = base64_decode(share->second);
    if (!box) continue;
    const auto plain = net::open_sealed_box(own_secret, *box, net::bytes_of(share_aad(k->group, k->fp)));
    // The fixed-size span below needs exactly 32 bytes.
    if (!plain || plain->size() != 32) continue;
    const std::span<const std::uint8_t, 32> epoch_key(plain->data(), 32);
    // The fingerprint in the record is only a claim, so it is recomputed from the opened key;
    // otherwise a key could be filed under another's fingerprint.
    if (epoch_fingerprint_hex(epoch_key) != k->fp) continue;
    ring.epochs.emplace(k->fp, EpochEntry{k->counter, SecretKey32(epoch_key)});
    ++added;
  }
  return added;
}

// Shares of one epoch may be spread over several records, so they are joined first. Records for A,
// B and for C leave D out of members A to D; with no record for the fingerprint, every member is
// returned.
std::vector<std::string> members_missing_share(const GroupState& state, std::string_view fp) {
  std::set<std::string, std::less<>> shared;
  for (const auto& rec : state.keys) {
    const auto* k = std::get_if<Body::Keys>(&rec.body.v);
    if (k == nullptr || k->fp != fp) continue;
    for (const auto& [member, share] : k->shares) shared.insert(member);
  }
  std::vector<std::string> out;
  for (const auto& [key, m] : state.members)
    if (!shared.contains(key)) out.push_back(key);
  return out;
}

}  // namespace zu::sync
