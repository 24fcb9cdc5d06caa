/*
 * Opens a node from its data folder and gives the rest of the program guarded access to its state.
 * node_open loads the keys and the stored log, folds the log into a group, settles any
 * disagreement between them and hands the result to the engine. After that, group and keyring each
 * have their own lock and are read as copies, and node_publish_to_engine passes changes on.
 * Notifier wakes a waiting task, and LiveSessions counts open sessions per device through
 * registrations that undo themselves.
 */
#include "zu/sync/node/node.hpp"

#include <atomic>

#include "zu/clock.hpp"
#include "zu/encoding.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/sync/store/db.hpp"
#include "zu/sync/store/peer_rows.hpp"
#include "zu/sync/store/secrets_files.hpp"
#include "zu/sync/store/transaction.hpp"

namespace zu::sync {

namespace {
std::atomic<const ScopedNodeStepHook::Fn*> g_step_hook{nullptr};

GroupNames names_of(const GroupState& g) {
  GroupNames n;
  for (const auto& [key, m] : g.members) n.members.emplace(m.device_id, m.name);
  for (const auto& [key, d] : g.removed) n.removed.emplace(d.device_id, d.name);
  return n;
}

// Drops the stored log of a group the keys do not belong to, in one step.
Status drop_foreign_log(Db& db) {
  auto tx = ZU_TRY(Transaction::begin(db));
  ZU_TRY(db_clear_group_tables(db));
  return tx.commit();
}
}  // namespace

// The pointer is read once, so a change between test and call cannot make it null. The hook object
// must outlive the call.
void node_step(std::string_view step) {
  if (const auto* hook = g_step_hook.load()) (*hook)(step);
}

// Hooks nest: each one remembers the one it replaced, so they must be destroyed in reverse order.
// The address of mine_ is published, so the object must stay where it is.
ScopedNodeStepHook::ScopedNodeStepHook(Fn fn) : mine_(std::move(fn)), previous_(g_step_hook.load()) {
  g_step_hook.store(&mine_);
}
ScopedNodeStepHook::~ScopedNodeStepHook() { g_step_hook.store(previous_); }

void Notifier::signal() {
  {
    std::lock_guard lock(mu_);
    // The flag keeps a signal sent while nobody waits. Several signals before the next wait count
    // as one.
    pending_ = true;
  }
  cv_.notify_one();
}

bool Notifier::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool Notifier::take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

LiveSessions::Registration::~Registration() {
  if (owner_) owner_->release(device_id_, started_ms_);
}

LiveSessions::Registration LiveSessions::register_session(std::string device_id) {
  const std::int64_t now = now_ms();
  {
    std::lock_guard lock(mu_);
    starts_[device_id].insert(now);
  }
  return Registration(shared_from_this(), std::move(device_id), now);
}

void LiveSessions::release(const std::string& device_id, std::int64_t started_ms) {
  std::lock_guard lock(mu_);
  const auto it = starts_.find(device_id);
  if (it == starts_.end()) return;
  // Erasing by iterator removes one entry at most; erasing by value would drop every equal start
  // time.
  if (const auto one = it->second.find(started_ms); one != it->second.end()) it->second.erase(one);
  // started_ms reads each device's first entry unchecked, so an emptied device must go.
  if (it->second.empty()) starts_.erase(it);
}

std::map<std::string, std::uint32_t> LiveSessions::counts() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::uint32_t> out;
  for (const auto& [id, starts] : starts_) out.emplace(id, static_cast<std::uint32_t>(starts.size()));
  return out;
}

std::map<std::string, std::int64_t> LiveSessions::started_ms() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::int64_t> out;
  for (const auto& [id, starts] : starts_) out.emplace(id, *starts.begin());
  return out;
}

LiveSessions::Registration node_hello_register_session(const std::shared_ptr<LiveSessions>& registry,
                                                       std::string device_id) {
  return registry->register_session(std::move(device_id));
}

Result<std::shared_ptr<NodeState>> node_open(EngineConfig config, BlockingPool& pool) {
  // The folder holds the device's keys: private, whatever the umask.
  ZU_TRY(prepare_data_dir(config.data_dir, [](std::string_view line) { log_warn(line); }));
  auto node = std::make_shared<NodeState>();
  node->data_dir = config.data_dir;
  node->identity = ZU_TRY(load_or_create_identity(config.data_dir));
  node->secrets = ZU_TRY(load_or_create_secrets(config.data_dir));
  Db db = ZU_TRY(db_open(config.data_dir, now_ms_skewed(config)));
  ChunkStore store = ZU_TRY(store_open(config.data_dir));
  if (node->secrets.group) node->keyring = ZU_TRY(keyring_from_group_keys(*node->secrets.group));
  auto records = ZU_TRY(db_load_group_records(db));
  node->group = group_fold_log(records);
  // When both exist and disagree, the keys win. A log without keys, or keys without a log, is left
  // alone.
  if (node->keyring && !node->group.group.empty() && node->keyring->group_id != node->group.group) {
    log_warn("las llaves no son del grupo del registro guardado: se descarta el registro");
    ZU_TRY(drop_foreign_log(db));
    node->group = GroupState{};
  }
  node->device_id = net::device_id_from_key(node->identity.public_key);
  node->key_hex = hex_encode(node->identity.public_key);
  // Must follow the discard above, or a foreign log that lacks this key would mark the device as
  // revoked.
  node->self_revoked = !node->group.group.empty() && !node->group.members.contains(node->key_hex);
  node->started_at = now_ms_skewed(config);
  std::optional<GroupKeys> keys;
  if (node->keyring) keys = keyring_to_group_keys(*node->keyring);
  // config, db and store are moved away here, so whatever reads them has to come earlier.
  node->engine = engine_new(std::move(config), std::move(db), std::move(store), std::move(keys),
                            names_of(node->group), node->device_id, pool);
  return node;
}

GroupState node_group_snapshot(const NodeState& node) {
  std::shared_lock lock(node.group_mu);
  return node.group;
}

std::optional<Keyring> node_keyring_copy(const NodeState& node) {
  std::shared_lock lock(node.keyring_mu);
  return node.keyring;
}

bool node_has_group(const NodeState& node) {
  {
    // The two locks are taken in turn, never together, so the answer may join two moments.
    std::shared_lock lock(node.keyring_mu);
    if (!node.keyring) return false;
  }
  // Asked on every tick: the group id alone, not a copy of the whole state.
  std::shared_lock lock(node.group_mu);
  return !node.group.group.empty();
}

// Takes no lock itself: the caller must keep the secrets from changing during the write. The
// counter rises only after a write that succeeded.
Status node_save_secrets_locked(NodeState& node) {
  ZU_TRY(save_secrets(node.data_dir, node.secrets));
  node.secrets_writes.fetch_add(1);
  return {};
}

void node_publish_to_engine(NodeState& node) {
  std::optional<GroupKeys> keys;
  // Each copy is made under its own lock, released before the engine is called. Without a keyring
  // the engine is given no keys.
  if (auto ring = node_keyring_copy(node)) keys = keyring_to_group_keys(*ring);
  node.engine->set_group_keys(std::move(keys));
  node.engine->set_group_names(names_of(node_group_snapshot(node)));
}

void node_queue_folder_scan(NodeState& node, std::string_view folder) {
  node_queue_folder_scan(node.scan_queue, folder);
}

}  // namespace zu::sync
