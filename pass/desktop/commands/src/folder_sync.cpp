#include "zu/pass/commands/folder_sync.hpp"

#include <algorithm>

#include "zu/clock.hpp"
#include "zu/files.hpp"
#include "zu/pass/commands/session.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/lock.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {

namespace fs = std::filesystem;

namespace {

// What every change of the open vault moves: this device's change counter and
// time (touch_vault_index), the key slots, and the vault itself when another
// one is put in place. Equal fingerprints: the vault holds what the copy was
// taken from.
struct Fingerprint {
  std::uint64_t generation = 0;
  std::string vault_id;
  std::string device_id;
  std::int64_t counter = -1;
  std::int64_t at = -1;
  KdfParams kdf;
  Slots slots;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

Fingerprint fingerprint_of(const Session& s) {
  const UnlockedVault& v = *s.vault;
  Fingerprint f{s.open_generation, v.vault_id, v.device_id, -1, -1, v.kdf, v.slots};
  if (auto it = v.index.devices.find(v.device_id); it != v.index.devices.end()) {
    f.counter = it->second.c;
    f.at = it->second.at;
  }
  return f;
}

void set_state_word(AppState& app, std::string_view word) {
  std::lock_guard lock(app.sync.status_mutex);
  app.sync.status.state = std::string(word);
}

std::optional<std::string> sync_folder_setting(AppState& app) {
  std::lock_guard lock(app.settings_mutex);
  return app.settings.sync_folder;
}

// A later pass's report keeps what an earlier pass of the same round did.
void carry_report(VaultLoadResult& into, VaultLoadResult& from) {
  for (auto& p : from.deleted_files)
    if (std::find(into.deleted_files.begin(), into.deleted_files.end(), p) == into.deleted_files.end())
      into.deleted_files.push_back(std::move(p));
  for (auto& c : from.conflict_copies)
    if (std::find(into.conflict_copies.begin(), into.conflict_copies.end(), c) == into.conflict_copies.end())
      into.conflict_copies.push_back(std::move(c));
  into.wrote_main = into.wrote_main || from.wrote_main;
  if (!into.damaged_main) into.damaged_main = std::move(from.damaged_main);
}

// The index without its item entries (taken in batches like the items).
void copy_index_but_items(const IndexV2& from, IndexV2& to) {
  to.schema = from.schema;
  to.counter = from.counter;
  to.created = from.created;
  to.modified = from.modified;
  to.tombstones = from.tombstones;
  to.folders = from.folders;
  to.folder_tombstones = from.folder_tombstones;
  to.keys = from.keys;
  to.devices = from.devices;
  to.extra = from.extra;
}

void copy_all_but_items(const UnlockedVault& v, UnlockedVault& c) {
  c.vault_id = v.vault_id;
  c.kdf = v.kdf;
  c.slots = v.slots;
  copy_index_but_items(v.index, c.index);
  c.device_id = v.device_id;
  c.device_name = v.device_name;
  c.vault_key = v.vault_key;
  c.sealed_index = v.sealed_index;
  c.version = v.version;
}

// Items and sealed items copied this many at a time, the session lock let go
// in between, so no command waits for the whole copy.
constexpr std::size_t kCopyBatch = 500;

template <class Map>
void copy_batch(const Map& from, Map& to, std::size_t n) {
  auto it = to.empty() ? from.begin() : from.upper_bound(to.rbegin()->first);
  for (; n > 0 && it != from.end(); --n, ++it) to.emplace_hint(to.end(), *it);
}

// A copy of the open vault taken in batches; a change between two batches
// moves the fingerprint and starts the copy again (after three tries it is
// taken in one go). None, with the state word "waiting", when no vault is open.
std::optional<UnlockedVault> snapshot_open_vault(AppState& app, Fingerprint& base) {
  for (int attempt = 0;; ++attempt) {
    std::unique_lock lock(app.session_mutex);
    if (!app.session.unlocked()) {
      std::lock_guard status(app.sync.status_mutex);
      app.sync.status.state = "waiting";
      return std::nullopt;
    }
    if (attempt == 3) {
      base = fingerprint_of(app.session);
      return copy_open_vault(*app.session.vault);
    }
    base = fingerprint_of(app.session);
    UnlockedVault c;
    bool moved = false;
    for (;;) {
      const UnlockedVault& v = *app.session.vault;
      if (c.items.size() != v.items.size())
        copy_batch(v.items, c.items, kCopyBatch);
      else if (c.sealed_items.size() != v.sealed_items.size())
        copy_batch(v.sealed_items, c.sealed_items, kCopyBatch);
      else if (c.index.items.size() != v.index.items.size())
        copy_batch(v.index.items, c.index.items, kCopyBatch);
      else
        break;
      lock.unlock();
      lock.lock();
      if (!app.session.unlocked() || !(fingerprint_of(app.session) == base)) {
        moved = true;
        break;
      }
    }
    if (moved) continue;
    // The rest in the last turn of the lock, where the fingerprint still holds.
    copy_all_but_items(*app.session.vault, c);
    return c;
  }
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

void sync_round(AppState& app, const fs::path& folder) {
  set_state_word(app, "busy");
  emit_sync_status(app);
  const std::int64_t now = std::max<std::int64_t>(0, now_ms());

  Fingerprint base;
  std::optional<UnlockedVault> copy = snapshot_open_vault(app, base);
  if (!copy) {
    emit_sync_status(app);
    return;
  }

  // The slow part, without the session lock: read, open, merge, write the folder.
  auto result = load_vault_dir(*copy, folder, now);

  std::optional<UnlockedVault> replaced;  // wiped after the lock is let go
  std::optional<PendingVaultSave> save;    // written after the lock is let go
  bool changed_local = false;
  if (result && result->changed_local) {
    // Sealed before the lock, from the copy that is about to be put in place:
    // the text the folder now holds is just that.
    std::string text = result->written_main ? std::move(*result->written_main)
                                            : serialize_sealed_vault(*copy, now_unix_ms());
    result->written_main.reset();
    std::lock_guard lock(app.session_mutex);
    Session& s = app.session;
    if (s.unlocked() && fingerprint_of(s) == base) {
      // The list texts stay valid: each entry is checked against its item's sealed record.
      copy->item_texts = std::move(s.vault->item_texts);
      replaced.emplace(std::move(*s.vault));
      s.vault.reset();
      s.vault.emplace(std::move(*copy));
      // In order with every other save; written below.
      if (auto ordered = order_sealed_vault_save(s, std::move(text))) save.emplace(std::move(*ordered));
      changed_local = true;
    } else if (s.unlocked() && s.open_generation == base.generation) {
      // The vault changed while the folder was read: the folder now holds the
      // merge of the copy, so merging it again here loses neither side.
      auto again = load_vault_dir(*s.vault, folder, now);
      if (again) {
        carry_report(*again, *result);
        changed_local = again->changed_local;
        if (changed_local) (void)save_vault_in_data_dir(s);
      }
      result = std::move(again);
    }
    // Locked or another vault meanwhile: nothing is put in place.
  }
  if (save) (void)write_pending_vault_save(*save);
  save.reset();
  copy.reset();
  replaced.reset();

  if (result) result->written_main.reset();
  if (result && result->damaged_main) {
    // Kept beside the vault so nothing another device wrote is lost.
    const fs::path damaged = app.data_dir / ("damaged-" + std::to_string(now) + ".zupass");
    (void)write_file_atomic(damaged, *result->damaged_main, AtomicWriteOptions{});
    result->damaged_main.reset();
  }

  {
    std::lock_guard lock(app.sync.status_mutex);
    SyncStatus& st = app.sync.status;
    if (!result) {
      log_warn("sincronización: " + vault_file_problem_text(result.error()));
      st.state = "error";
      st.problem = result.error();
    } else {
      const VaultLoadResult& r = *result;
      log_info(std::string("sincronización: escrito=") + yes_no(r.wrote_main) + " cambios=" + yes_no(r.changed_local) +
               " copias_conflicto=" + std::to_string(r.conflict_copies.size()) +
               " borrados=" + std::to_string(r.deleted_files.size()) + " vuelta_atrás=" + yes_no(r.rollback));
      st.state = r.rollback ? "warn" : "ok";
      st.last_ok = static_cast<std::uint64_t>(now);
      st.problem.reset();
      st.last = std::move(*result);
      std::lock_guard settings(app.settings_mutex);
      app.settings.sync_last_ok = now;
    }
  }
  emit_sync_status(app);
  if (changed_local) app.emit("vault-changed");
}

}  // namespace

UnlockedVault copy_open_vault(const UnlockedVault& vault) {
  UnlockedVault c;
  c.items = vault.items;
  c.sealed_items = vault.sealed_items;
  c.index.items = vault.index.items;
  copy_all_but_items(vault, c);
  return c;
}

void run_one_at_a_time(std::atomic<bool>& running, std::atomic<bool>& rerun, const std::function<void()>& round) {
  // Raised before the swap: a runner that clears `running` after this swap
  // saw it true must find the request when it looks at `rerun` again.
  rerun.store(true);
  if (running.exchange(true)) return;
  for (;;) {
    rerun.store(false);
    round();
    if (rerun.load()) continue;
    running.store(false);
    // A request between the test above and the clearing: take it, unless
    // its own caller has already started a round.
    if (!rerun.load() || running.exchange(true)) return;
  }
}

void sync_vault_folder(AppState& app) {
  auto folder = sync_folder_setting(app);
  if (!folder) return;
  run_one_at_a_time(app.sync.running, app.sync.rerun, [&] { sync_round(app, *folder); });
}

void emit_sync_status(AppState& app) {
  json::OrderedValue payload;
  {
    std::lock_guard lock(app.sync.status_mutex);
    payload = sync_status_to_json(app.sync.status);
  }
  app.emit("sync-status", json::parse(json::write(payload)).value_or(nullptr));
}

void watch_sync_folder(AppState& app) {
  std::unique_ptr<FolderWatcher> old;
  {
    std::lock_guard lock(app.sync.watcher_mutex);
    old = std::move(app.sync.watcher);
  }
  old.reset();
  std::optional<std::string> folder;
  bool watch;
  {
    std::lock_guard lock(app.settings_mutex);
    folder = app.settings.sync_folder;
    watch = app.settings.sync_watch;
  }
  if (!folder || !watch) return;
  std::weak_ptr<AppState> weak = app.weak_from_this();
  auto created = FolderWatcher::create([weak](const FolderWatchResult& r) {
    if (auto app = weak.lock()) on_sync_folder_event(*app, r);
  });
  if (!created) {
    log_warn("sin vigilante de carpeta: " + created.error().text());
    return;
  }
  if (!(*created)->watch(*folder)) return;
  std::lock_guard lock(app.sync.watcher_mutex);
  app.sync.watcher = std::move(*created);
}

void on_sync_folder_event(AppState& app, const FolderWatchResult& result) {
  if (!result || result->kind == FolderEvent::Kind::Access) return;
  for (const auto& path : result->paths) {
    const std::string raw = path.filename().string();
    if (raw.empty() || raw == "." || raw == "..") continue;
    std::string name;
    append_utf8_repaired(name, raw, Utf8Repair::EachByte);
    if (classify_vault_file_name(name) != VaultFileKind::Ignored) {
      schedule_folder_sync(app, 1500);
      return;
    }
  }
}

void install_folder_sync(ShellServices& services) {
  services.sync_vault_folder = sync_vault_folder;
  services.watch_sync_folder = watch_sync_folder;
}

}  // namespace zu::pass
