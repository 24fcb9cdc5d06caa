#include "zu/sync/node/group_log.hpp"

#include <sodium.h>

#include <algorithm>

#include "zu/encoding.hpp"
#include "zu/net/sealed.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/node/app_folders.hpp"
#include "zu/sync/node/epoch_shares.hpp"
#include "zu/sync/node/group_sign.hpp"
#include "zu/sync/store/peer_rows.hpp"
#include "zu/sync/store/transaction.hpp"

namespace zu::sync {

namespace {

Result<std::vector<Record>> load_records(NodeState& node) {
  auto g = node.engine->lock_db();
  return db_load_group_records(g.db);
}

Result<std::int64_t> store_records(NodeState& node, std::span<const Record> records) {
  auto g = node.engine->lock_db();
  return db_insert_group_record(g.db, records);
}

std::string fmt_epoch(std::string_view head, std::uint32_t counter) {
  return std::string(head) + std::to_string(counter) + ")";
}

// Installs the epoch keys shared to this device; the count, or a failed save.
Result<std::size_t> install_shared_keys(NodeState& node, const GroupState& group) {
  std::lock_guard secrets_lock(node.secrets_mu);
  std::unique_lock ring_lock(node.keyring_mu);
  if (!node.keyring) return 0;
  const auto secret = parse_key32_hex(node.secrets.box_secret.view());
  if (!secret) {
    log_warn("box_secret de secrets.json no es una llave de 32 bytes: no se instalan llaves compartidas");
    return 0;
  }
  const std::size_t added = check_epoch_share(group, node.key_hex, secret->span(), *node.keyring);
  if (added == 0) return 0;
  node.secrets.group = keyring_to_group_keys(*node.keyring);
  const auto current = keyring_current_epoch(*node.keyring);
  auto saved = node_save_secrets_locked(node);
  if (current) log_info(fmt_epoch("llave del grupo nueva (época ", current->counter));
  if (!saved) return std::unexpected(std::move(saved).error());
  return added;
}

// A removed device is handed the log that removes it before its session is
// closed, so it learns it was revoked instead of dialling us for ever.
void close_removed_sessions(NodeState& node, const GroupState& group, bool self_revoked,
                            const std::vector<Record>& records) {
  std::vector<std::pair<std::string, std::shared_ptr<PeerSession>>> gone;
  {
    std::lock_guard lock(node.sessions_mu);
    for (const auto& [id, session] : node.sessions)
      if (self_revoked || group_member_by_device_id(group, id) == nullptr) gone.emplace_back(id, session);
  }
  for (const auto& [id, session] : gone) {
    if (self_revoked) session->close(kCloseRevoked, kCloseRevokedReason);
    else session->close_after(Msg{Msg::Records{records}}, kCloseRevoked, kCloseRevokedReason);
    auto g = node.engine->lock_db();
    (void)db_delete_peer(g.db, id);
  }
}

// Seals the current epoch key to the members that lack it, in one new keys
// record; whether one was stored. Members no share can be sealed to are
// logged and passed over, so they never hold up the others.
Result<bool> complete_shares(NodeState& node, const GroupState& group) {
  const auto me = group.members.find(node.key_hex);
  if (me == group.members.end() || !me->second.trusted) return false;
  std::uint32_t counter = 0;
  std::string fp;
  SecretKey32 key;
  {
    std::shared_lock lock(node.keyring_mu);
    if (!node.keyring) return false;
    const auto current = keyring_current_epoch(*node.keyring);
    if (!current) return false;
    counter = current->counter;
    fp = current->fingerprint;
    key = *current->key;
  }
  const bool announced = std::any_of(group.keys.begin(), group.keys.end(), [&](const Record& r) {
    const auto* k = std::get_if<Body::Keys>(&r.body.v);
    return k != nullptr && k->fp == fp;
  });
  if (!announced) return false;
  const auto missing = members_missing_share(group, fp);
  if (missing.empty()) return false;
  std::vector<SkippedMember> skipped;
  auto rec = build_keys_record_for(node.identity, group, missing, counter, key.span(),
                                   now_ms_skewed(node.engine->config()), &skipped);
  for (const auto& s : skipped)
    log_warn("no se puede sellar la llave del grupo para «" + s.name + "» (" + s.key + "): " + s.error);
  if (!rec) {
    if (skipped.size() == missing.size()) return false;
    return std::unexpected(std::move(rec).error());
  }
  const auto inserted = ZU_TRY(store_records(node, std::span<const Record>(&*rec, 1)));
  return inserted > 0;
}

void broadcast_log(NodeState& node) {
  auto records = load_records(node);
  if (!records) return;
  const Msg msg{Msg::Records{std::move(*records)}};
  std::lock_guard lock(node.sessions_mu);
  for (const auto& [id, session] : node.sessions) (void)session->offer(msg);
}

Result<Keyring> retire_into(const NodeState& node, Keyring fresh) {
  std::shared_lock lock(node.keyring_mu);
  if (node.keyring) keyring_retire_epochs(*node.keyring, fresh);
  return fresh;
}

// Writes secrets.json with the new group keys while the transaction that
// stores the new log is still open (the caller holds the database lock), so
// a failed write rolls the log back and keys and log never disagree; a crash
// between the write and the commit is caught at the next opening.
Status save_group_keys(NodeState& node, const Keyring& ring, std::optional<GroupKeys>& previous) {
  std::lock_guard lock(node.secrets_mu);
  previous = node.secrets.group;
  node.secrets.group = keyring_to_group_keys(ring);
  if (auto saved = node_save_secrets_locked(node); !saved) {
    node.secrets.group = previous;
    return saved;
  }
  return {};
}

// After a failed commit: the keys written for it go back.
void restore_group_keys(NodeState& node, std::optional<GroupKeys> previous) {
  std::lock_guard lock(node.secrets_mu);
  node.secrets.group = std::move(previous);
  if (auto saved = node_save_secrets_locked(node); !saved)
    log_warn("no se pudo volver a escribir secrets.json: " + saved.error().text());
}

// Stores the new log (after wipe() emptied the old one) and the keys that go
// with it as one step: both or neither.
template <class Wipe>
Status replace_group(NodeState& node, Keyring ring, std::span<const Record> records, Wipe wipe) {
  std::optional<GroupKeys> previous;
  {
    auto g = node.engine->lock_db();
    auto tx = ZU_TRY(Transaction::begin(g.db));
    ZU_TRY(wipe(g.db));
    node_step("group-wiped");
    ZU_TRY(db_insert_group_record(g.db, records));
    ZU_TRY(save_group_keys(node, ring, previous));
    node_step("group-keys-saved");
    if (auto committed = tx.commit(); !committed) {
      restore_group_keys(node, std::move(previous));
      return committed;
    }
  }
  node_step("group-committed");
  {
    std::unique_lock lock(node.keyring_mu);
    node.keyring = std::move(ring);
  }
  node_publish_to_engine(node);
  return {};
}

// The relay follows every applied log; the LAN announcement changes with
// the group a device is in.
void advertise_group(NodeState& node) {
  if (node.hooks.mdns_advertise) node.hooks.mdns_advertise();
}

}  // namespace

const GroupMember* group_member_by_device_id(const GroupState& group, std::string_view device_id) {
  const std::string wanted = normalise_device_text(device_id);
  for (const auto& [key, m] : group.members)
    if (m.device_id == wanted) return &m;
  return nullptr;
}

Status node_receive_group_records(NodeState& node, std::vector<Record> records) {
  const GroupState snapshot = node_group_snapshot(node);
  std::erase_if(records, [&](const Record& r) {
    return !is_canonical_record_hex(r) || (!snapshot.group.empty() && body_group(r.body) != snapshot.group);
  });
  const auto inserted = ZU_TRY(store_records(node, records));
  if (inserted == 0) return {};
  return node_apply_group_log(node);
}

Status node_apply_group_log(NodeState& node) {
  const auto records = ZU_TRY(load_records(node));
  const GroupState group = group_fold_log(records);

  ZU_TRY(install_shared_keys(node, group));

  const bool revoked = !group.group.empty() && !group.members.contains(node.key_hex);
  if (revoked && !node.self_revoked.exchange(true))
    log_warn("este aparato ha sido revocado del grupo: deja de sincronizar");
  if (!revoked) node.self_revoked = false;

  {
    std::unique_lock lock(node.group_mu);
    node.group = group;
  }
  node_publish_to_engine(node);

  close_removed_sessions(node, group, revoked, records);

  if (!revoked && ZU_TRY(complete_shares(node, group))) return node_apply_group_log(node);

  node.group_changed.signal();
  broadcast_log(node);
  engine_emit(*node.engine, Event{EventDevices{}});
  node.peers_changed.signal();
  // A new member is dialled, and the relay's allow list follows the group, at
  // once rather than at their next tick.
  node.dial_wanted.signal();
  if (node.hooks.ensure_relay_task) node.hooks.ensure_relay_task();
  return {};
}

Result<DeviceInfo> node_own_device_info(NodeState& node) {
  SecretString box_secret;
  {
    std::lock_guard lock(node.secrets_mu);
    box_secret = node.secrets.box_secret;
  }
  const auto secret = parse_key32_hex(box_secret.view());
  if (!secret) return fail("box_secret de secrets.json no es una llave de 32 bytes");
  std::array<std::uint8_t, 32> pub{};
  if (sodium_init() < 0 || crypto_scalarmult_base(pub.data(), secret->span().data()) != 0)
    return fail("llave X25519 no válida");
  return DeviceInfo{node.key_hex, hex_encode(pub), node.engine->config().name, "linux", true};
}

Status node_create_group(NodeState& node) {
  if (node_has_group(node)) return {};
  Keyring ring = ZU_TRY(retire_into(node, new_group_keys()));
  const DeviceInfo me = ZU_TRY(node_own_device_info(node));
  const Record genesis = ZU_TRY(sign_group_record(
      node.identity, Body{Body::Genesis{ring.group_id, me, now_ms_skewed(node.engine->config())}}));
  ZU_TRY(replace_group(node, std::move(ring), std::span<const Record>(&genesis, 1),
                       [](Db& db) { return db_clear_group_tables(db); }));
  // Installs the group (and starts the relay) before the announcement, which
  // carries the group tag only once the group is there.
  ZU_TRY(node_apply_group_log(node));
  advertise_group(node);
  log_info("grupo nuevo creado");
  return {};
}

Result<Record> node_admit_device(NodeState& node, DeviceInfo dev) {
  const GroupState group = node_group_snapshot(node);
  const auto me = group.members.find(node.key_hex);
  if (me == group.members.end()) return fail("not_member");
  if (!me->second.trusted) return fail("not_trusted");
  if (dev.key.size() != 64 || !hex_decode(dev.key)) return fail("llave de aparato");
  const auto boxk = parse_key32_hex(dev.boxk);
  if (!boxk || dev.boxk.size() != 64) return fail("llave de sobre");
  // A trial seal refuses the keys no share could ever be sealed to.
  ZU_TRY(net::seal_box_to_key(boxk->span(), std::span<const std::uint8_t>{}, std::span<const std::uint8_t>{}));
  const Record add = ZU_TRY(sign_group_record(
      node.identity, Body{Body::Add{group.group, std::move(dev), now_ms_skewed(node.engine->config())}}));
  ZU_TRY(store_records(node, std::span<const Record>(&add, 1)));
  ZU_TRY(node_apply_group_log(node));
  return add;
}

Result<PairPayload> node_pair_payload(NodeState& node) {
  const auto ring = node_keyring_copy(node);
  if (!ring) return fail("no_group");
  PairPayload p;
  p.keys = group_keys_for_pairing(*ring);
  p.records = ZU_TRY(load_records(node));
  p.addrs = node_own_addresses(node);
  p.name = node.engine->config().name;
  return p;
}

Result<std::string> node_adopt_group(NodeState& node, PairPayload payload, std::string_view host_key) {
  Keyring ring = ZU_TRY(keyring_from_group_keys(payload.keys));
  const GroupState group = group_fold_log(payload.records);
  if (group.removed.contains(node.key_hex)) return fail("revoked");
  if (!group.members.contains(node.key_hex)) return fail("not_added");
  if (ring.group_id != group.group) return fail("llaves de otro grupo");
  ring = ZU_TRY(retire_into(node, std::move(ring)));
  const auto host = group.members.find(std::string(host_key));
  ZU_TRY(replace_group(node, std::move(ring), payload.records, [&](Db& db) -> Status {
    ZU_TRY(db_clear_group_tables(db));
    ZU_TRY(db_clear_files_and_held(db));
    if (host != group.members.end()) {
      ZU_TRY(db_add_peer(db, host->second.device_id, host->second.key));
      ZU_TRY(db_update_peer_route(db, host->second.device_id, payload.addrs, "", 0));
    }
    return {};
  }));
  ZU_TRY(node_apply_group_log(node));
  advertise_group(node);
  node_queue_folder_scan(node, "pass");
  node_queue_folder_scan(node, "test");
  node.peers_changed.signal();
  return std::move(payload.name);
}

}  // namespace zu::sync
