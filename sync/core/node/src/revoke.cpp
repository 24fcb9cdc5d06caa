/*
 * Finds group members from typed text and revokes them through signed records in the group log. A
 * revoke takes two steps: node_propose_revoke stores a proposal, and node_confirm_revoke, which
 * demands one, stores the revoke along with a new group key for those who stay. node_remove_device
 * does both in one call. Each step starts from its own snapshot of the group, so the log has to be
 * applied after one step before the next can build on it.
 */
#include "zu/sync/node/revoke.hpp"

#include <algorithm>

#include "zu/net/sealed.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/node/epoch_shares.hpp"
#include "zu/sync/node/group_log.hpp"
#include "zu/sync/node/group_sign.hpp"
#include "zu/sync/store/peer_rows.hpp"
#include "zu/sync/store/transaction.hpp"
#include "zu/unicode.hpp"

namespace zu::sync {

namespace {

// Shorter text is not tried as the start of an id: "abc" can match a whole id or a name, but no
// prefix.
constexpr std::size_t kMinPrefix = 4;

// Folds only A to Z; other bytes must be equal, so "É" and "é" differ here. The size check comes
// first because std::equal reads b for the full length of a.
bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Gives the member only if exactly one fits; none and several both give null, so ambiguous text
// never picks a device by chance. The pointer points into group and is valid only as long as it
// is.
template <class Pred>
const GroupMember* only_match(const GroupState& group, Pred pred) {
  const GroupMember* found = nullptr;
  for (const auto& [key, m] : group.members) {
    if (!pred(m)) continue;
    if (found != nullptr) return nullptr;
    found = &m;
  }
  return found;
}

}  // namespace

// Tries the whole id, then the name, then the start of an id. A name shared by two members does
// not end the search: it falls through to the prefix. The result points into group, so the caller
// must keep that alive.
const GroupMember* node_find_device(const GroupState& group, std::string_view text) {
  const std::string norm = normalise_device_text(text);
  for (const auto& [key, m] : group.members)
    if (!m.device_id.empty() && m.device_id == norm) return &m;
  if (const auto* m = only_match(group, [&](const GroupMember& g) { return ascii_iequal(g.name, text); })) return m;
  if (norm.size() >= kMinPrefix)
    return only_match(group, [&](const GroupMember& g) { return g.device_id.starts_with(norm); });
  return nullptr;
}

// Looks at current members before removed ones, and falls back to the id itself, so the caller has
// something to show for an unknown device.
std::string group_device_name(const GroupState& group, std::string_view device_id) {
  for (const auto& [key, m] : group.members)
    if (m.device_id == device_id) return m.name;
  for (const auto& [key, d] : group.removed)
    if (d.device_id == device_id) return d.name;
  return std::string(device_id);
}

bool group_is_member_key(const GroupState& group, std::string_view key) {
  return group.members.contains(std::string(key));
}

// Membership is enough to propose; only confirming asks for trust. Returns the target's name and
// the proposal's id.
Result<std::pair<std::string, std::string>> node_propose_revoke(NodeState& node, std::string_view text) {
  const GroupState group = node_group_snapshot(node);
  if (!group.members.contains(node.key_hex)) return fail("not_member");
  const GroupMember* target = node_find_device(group, text);
  if (target == nullptr) return fail("unknown_device");
  // An open proposal for this target is reused, so asking twice adds no second record.
  for (const auto& p : group.proposals)
    if (p.target == target->key) return std::pair{target->name, p.id};
  const Record rec = ZU_TRY(sign_group_record(
      node.identity, Body{Body::Propose{group.group, target->key, now_ms_skewed(node.engine->config())}}));
  std::string id = group_record_id(rec);
  {
    auto g = node.engine->lock_db();
    ZU_TRY(db_insert_group_record(g.db, std::span<const Record>(&rec, 1)));
  }
  // Makes the proposal show up in later snapshots; node_remove_device confirms right afterwards
  // and would otherwise get "no_proposal".
  ZU_TRY(node_apply_group_log(node));
  return std::pair{target->name, std::move(id)};
}

Result<std::string> node_confirm_revoke(NodeState& node, std::string_view text) {
  const GroupState group = node_group_snapshot(node);
  const auto me = group.members.find(node.key_hex);
  if (me == group.members.end()) return fail("not_member");
  if (!me->second.trusted) return fail("not_trusted");
  const GroupMember* found = node_find_device(group, text);
  if (found == nullptr) return fail("unknown_device");
  const GroupMember target = *found;
  if (target.key == node.key_hex) return fail("cannot_confirm_self");
  const auto proposal = std::find_if(group.proposals.begin(), group.proposals.end(),
                                     [&](const RevokeProposal& p) { return p.target == target.key; });
  if (proposal == group.proposals.end()) return fail("no_proposal");

  std::vector<Record> records;
  {
    auto g = node.engine->lock_db();
    records = ZU_TRY(db_load_group_records(g.db));
  }
  // The ids of the target's records held here at this moment, which the revoke will list. One that
  // arrives later is not among them.
  std::vector<std::string> keep;
  for (const auto& r : records)
    if (r.by == target.key) keep.push_back(group_record_id(r));
  const auto& config = node.engine->config();
  const Record revoke = ZU_TRY(sign_group_record(
      node.identity, Body{Body::Revoke{group.group, target.key, proposal->id, std::move(keep), now_ms_skewed(config)}}));

  // The fold as it will be once the revoke is stored: the new epoch goes to those who stay.
  records.push_back(revoke);
  const GroupState after = group_fold_log(records);
  // The new epoch is one above the current one, so 5 becomes 6; without a keyring or a current
  // epoch it is 2.
  std::uint32_t counter = 2;
  {
    std::shared_lock lock(node.keyring_mu);
    if (node.keyring) {
      if (const auto current = keyring_current_epoch(*node.keyring)) counter = current->counter + 1;
    }
  }
  const SecretBytes epoch_key = net::random_bytes_32();
  std::vector<SkippedMember> skipped;
  // A member whose share cannot be sealed does not stop the revoke: it lands in skipped and is
  // logged below.
  const Record keys = ZU_TRY(build_keys_record(node.identity, after, counter,
                                               std::span<const std::uint8_t, 32>(epoch_key.data(), 32),
                                               now_ms_skewed(config), &skipped));
  for (const auto& s : skipped)
    log_warn("no se puede sellar la llave del grupo para «" + s.name + "» (" + s.key + "): " + s.error);
  node_step("revoke-signed");
  {
    auto g = node.engine->lock_db();
    // Both records go in one transaction, so the log cannot end up with the revoke but without the
    // keys of the new epoch.
    auto tx = ZU_TRY(Transaction::begin(g.db));
    ZU_TRY(db_insert_group_record(g.db, std::span<const Record>(&revoke, 1)));
    node_step("revoke-stored");
    ZU_TRY(db_insert_group_record(g.db, std::span<const Record>(&keys, 1)));
    ZU_TRY(tx.commit());
  }
  ZU_TRY(node_apply_group_log(node));
  {
    // Done last and with its result ignored: the revoke is already stored and applied, so a
    // failure here must not report it as failed.
    auto g = node.engine->lock_db();
    (void)db_delete_peer(g.db, target.device_id);
  }
  log_warn("aparato «" + target.name + "» revocado; llave del grupo rotada (época " + std::to_string(counter) + ")");
  return target.name;
}

// The flag in the result is false for a device revoked by this call and true for one that had
// already been removed.
Result<std::pair<std::string, bool>> node_remove_device(NodeState& node, std::string_view text) {
  const GroupState group = node_group_snapshot(node);
  const std::string_view trimmed = unicode_trim(text);
  if (trimmed.empty()) return fail("unknown_device");
  if (const GroupMember* target = node_find_device(group, text)) {
    // These checks repeat those of the confirm step on purpose of order: they run before the
    // proposal, as an untrusted member could propose but not confirm, and would leave an open
    // proposal behind.
    if (target->key == node.key_hex) return fail("cannot_remove_self");
    const auto me = group.members.find(node.key_hex);
    if (me == group.members.end()) return fail("not_member");
    if (!me->second.trusted) return fail("not_trusted");
    ZU_TRY(node_propose_revoke(node, text));
    auto name = ZU_TRY(node_confirm_revoke(node, text));
    return std::pair{std::move(name), false};
  }
  const SecretString lowered = unicode_lower(trimmed);
  // Dashes are dropped before the length is checked: "AB-12" becomes "ab12" and may match an id,
  // while "ab-1" becomes "ab1" and is too short.
  std::string prefix;
  for (char c : lowered.view())
    if (c != '-') prefix.push_back(c);
  // Unlike the search among members, this takes the first removed device that fits, by name or by
  // prefix.
  for (const auto& [key, d] : group.removed) {
    const bool by_name = unicode_lower(d.name).view() == lowered.view();
    const bool by_id = prefix.size() >= kMinPrefix && unicode_lower(d.device_id).view().starts_with(prefix);
    if (by_name || by_id) return std::pair{d.name, true};
  }
  return fail("unknown_device");
}

}  // namespace zu::sync
