// The folder-sync commands: status, choosing the folder, joining the vault a
// folder holds, a sync now, stopping, and overwriting the folder's file.
#include <sys/stat.h>

#include <algorithm>

#include "file_command_support.hpp"
#include "zu/pass/commands/remember.hpp"
#include "file_commands.hpp"
#include "zu/files.hpp"
#include "zu/pass/commands/folder_sync.hpp"
#include "zu/pass/commands/session.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/lock.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/import.hpp"
#include "zu/pass/vault/recovery.hpp"
#include "zu/pass/vault/secrets.hpp"

namespace zu::pass {

namespace fs = std::filesystem;

using commands::BodyOutcome;

// Ties the open vault to a folder that holds a vault file, and reports, repeats, ends or forces
// that sync. set_sync_folder stores a folder only when its file is missing or belongs to the open
// vault; for another vault it answers with a join request, and cmd_sync_join opens that file and
// puts it in place of the session's vault. The folder lives in app.settings, the vault in
// app.session and the last result in app.sync, each under its own mutex, and no function here
// locks two of them at once itself. A changed folder setting is saved before watch_sync_folder is
// called.
std::expected<json::Value, std::string> set_sync_folder(AppState& app, const std::string& path) {
  struct stat st {};
  // A failed stat, such as for a missing path, gives the same code as a path that is a plain file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected("not_a_folder");
  VaultProbe probe = probe_vault_file(path);
  if (auto* problem = std::get_if<VaultFileProblem>(&probe))
    return std::unexpected(json::write(vault_file_problem_to_json(*problem)));
  std::optional<std::string> open_id;
  {
    std::lock_guard lock(app.session_mutex);
    if (app.session.vault) open_id = app.session.vault->vault_id;
  }
  // With no vault open, a vault file in the folder leads to a join too. Open id A and file id B
  // answer with a join for B and leave the settings untouched; file id A, or no file, goes on to
  // store the folder.
  if (auto* file = std::get_if<VaultFile>(&probe); file && (!open_id || file->vault_id != *open_id))
    return json::Value{{"join", file->vault_id}};
  {
    std::lock_guard lock(app.settings_mutex);
    app.settings.sync_folder = path;
  }
  (void)app.save_settings_file();
  watch_sync_folder(app);
  sync_vault_folder(app);
  return json::Value{{"ok", true}};
}

namespace {

// The folder vault opened with the caller's secret; the rejection code otherwise.
struct JoinOpened {
  // Set only on success; error then stays empty, and otherwise holds the code join_body passes on.
  std::optional<UnlockedVault> vault;
  std::string error;
  bool used_recovery = false;
};

// Works on locals and takes the session lock just to copy the device id and name, so the key
// derivation does not hold up other users of the session. "wrong" means no key came out of the
// chosen slot, "corrupted" that a key came out but the vault did not open with it.
JoinOpened open_join_vault(AppState& app, const commands::VaultFileArgs& args) {
  JoinOpened out;
  VaultProbe probe = probe_vault_file(args.path);
  if (std::holds_alternative<VaultFileProblem>(probe)) return {std::nullopt, "unreadable"};
  if (std::holds_alternative<VaultFileMissing>(probe)) return {std::nullopt, "no_vault"};
  const VaultFile& file = std::get<VaultFile>(probe);
  std::optional<SecretBytes> key;
  // The recovery key wins when both secrets are given; a missing password is tried as an empty
  // one.
  if (args.recovery_key) {
    auto secret = parse_recovery_key(args.recovery_key->view());
    if (!secret) return {std::nullopt, "bad_format"};
    auto opened = open_recovery_slot(file, *secret);
    // Wiped before the result is looked at, so the failure return below leaves no parsed secret
    // behind.
    secure_wipe(secret->data(), secret->size());
    if (!opened) return {std::nullopt, "wrong"};
    key = std::move(*opened);
    out.used_recovery = true;
  } else {
    // parse_vault_file has checked the key-derivation bounds already.
    key = open_password_slot(file.vault_id, file.kdf, file.slots.password,
                             args.password ? args.password->view() : std::string_view());
    if (!key) return {std::nullopt, "wrong"};
  }
  std::string device_id, device_name;
  {
    std::lock_guard lock(app.session_mutex);
    device_id = app.session.device_id;
    device_name = app.session.device_name;
  }
  auto vault = open_vault_with_key(file, std::move(*key), device_id, device_name, true);
  if (!vault) return {std::nullopt, "corrupted"};
  out.vault.emplace(std::move(*vault));
  return out;
}

BodyOutcome join_body(AppState& app, const commands::VaultFileArgs& args) {
  JoinOpened opened = open_join_vault(app, args);
  if (!opened.vault) return BodyOutcome::failure(opened.error);
  const bool merge = args.mode == "merge";
  std::size_t added = 0;
  {
    std::lock_guard lock(app.session_mutex);
    Session& s = app.session;
    // A vault here that is not open cannot be merged: replacing it must be asked for.
    if (!s.unlocked() && vault_file_exists(s) && args.mode != "replace")
      return BodyOutcome::failure("vault_exists");
    // Done before replace_open_vault, which takes opened.vault away to put it in the session. With
    // the session locked or in another mode nothing is imported and added stays 0.
    if (merge && s.unlocked()) added = import_other_vault(*s.vault, *opened.vault, commands::wall_clock_ms());
    auto replaced = replace_open_vault(s, std::move(*opened.vault));
    if (!replaced) return BodyOutcome::failure(replaced.error().text());
    if (opened.used_recovery) s.must_change_password = true;
  }
  {
    // Stored only after the vault is in place: a join that failed above leaves the old folder
    // setting.
    std::lock_guard lock(app.settings_mutex);
    app.settings.sync_folder = args.path;
  }
  (void)app.save_settings_file();
  return BodyOutcome::value(json::Value{{"added", added}});
}

}  // namespace

namespace commands {

void cmd_sync_status(CommandCall& call) {
  AppState& app = state_of(call);
  SyncStatus st;
  {
    std::lock_guard lock(app.sync.status_mutex);
    st = app.sync.status;
  }
  {
    std::lock_guard lock(app.settings_mutex);
    st.folder = app.settings.sync_folder;
  }
  if (!st.folder) st.state = "off";
  {
    std::lock_guard lock(app.session_mutex);
    const Session& s = app.session;
    if (s.unlocked()) {
      for (const auto& [id, dev] : s.vault->index.devices)
        st.devices.push_back(SyncDeviceRow{id, dev.name, dev.at, id == s.device_id});
      // This device first, then the latest: rows A at 5, this one at 3 and B at 9 become this one,
      // B, A. Equal times keep the index order.
      std::stable_sort(st.devices.begin(), st.devices.end(), [](const SyncDeviceRow& a, const SyncDeviceRow& b) {
        if (a.is_this != b.is_this) return a.is_this;
        return a.at > b.at;
      });
    } else if (st.folder && st.state != "error") {
      st.state = "waiting";
    }
  }
  call.reply.resolve(sync_status_to_json(st));
}

void cmd_sync_set_folder(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(path, args.text("path"));
  if (!was_picked_or_known(call, path)) {
    call.reply.reject(kNotPickedText);
    return;
  }
  auto state = shared_state_of(call);
  command_runtime_of(call).spawn(call.reply, [state, path, reply = call.reply] {
    auto r = set_sync_folder(*state, path);
    if (r)
      reply.resolve(*r);
    else
      reply.reject(r.error());
  });
}

void cmd_sync_join(CommandCall& call) {
  auto read = picked_vault_file_args(call, "JoinArgs", true, true);
  if (!read) return;
  auto state = shared_state_of(call);
  // Taken before the body replaces the vault; carry runs only after a successful join.
  auto carry = state->services.keep_browser_pairings(*state);
  command_runtime_of(call).spawn(call.reply, [state, carry, args = std::move(*read), reply = call.reply]() mutable {
    BodyOutcome o = join_body(*state, args);
    args.wipe();
    if (o.ok) {
      log_info("unido a la bóveda de la carpeta");
      carry();
      spawn_remember_step(state, std::nullopt);
      emit_unlocked(*state);
      watch_sync_folder(*state);
    }
    o.answer(reply);
  });
}

void cmd_sync_now(CommandCall& call) {
  auto state = shared_state_of(call);
  command_runtime_of(call).spawn(call.reply, [state, reply = call.reply] {
    sync_vault_folder(*state);
    reply.resolve(nullptr);
  });
}

void cmd_sync_stop(CommandCall& call) {
  AppState& app = state_of(call);
  {
    std::lock_guard lock(app.settings_mutex);
    app.settings.sync_folder.reset();
    app.settings.engine_declined = true;
  }
  (void)app.save_settings_file();
  {
    std::lock_guard lock(app.sync.status_mutex);
    // Drops the last result, so no details of the ended sync remain for cmd_sync_status to send.
    app.sync.status = SyncStatus{};
  }
  watch_sync_folder(app);
  call.reply.resolve(nullptr);
}

void cmd_sync_overwrite_folder(CommandCall& call) {
  AppState& app = state_of(call);
  std::optional<std::string> folder;
  {
    std::lock_guard lock(app.settings_mutex);
    folder = app.settings.sync_folder;
  }
  if (!folder) {
    call.reply.reject("off");
    return;
  }
  // Held to the end, so the vault compared with the folder's file is the very one sealed and
  // written.
  std::lock_guard lock(app.session_mutex);
  Session& s = app.session;
  if (!s.unlocked()) {
    call.reply.reject("locked");
    return;
  }
  VaultProbe probe = probe_vault_file(*folder);
  // Only a readable file of another vault stops the overwrite here; a damaged or missing one goes
  // on.
  if (auto* file = std::get_if<VaultFile>(&probe); file && file->vault_id != s.vault->vault_id) {
    call.reply.reject("different_vault");
    return;
  }
  const std::int64_t now = wall_clock_ms();
  // What is overwritten (a damaged file, one of a newer version, changes of
  // another device) is kept in the data folder first; without that copy
  // nothing is overwritten.
  const fs::path main = fs::path(*folder) / std::string(kMainVaultName);
  if (auto old = read_file_if_exists(main, kMaxVaultFileBytes + 1); !old) {
    call.reply.reject(old.error().text());
    return;
  } else if (*old) {
    const fs::path keep = app.data_dir / ("overwritten-" + std::to_string(now) + ".zupass");
    if (auto kept = write_file_atomic(keep, **old, AtomicWriteOptions{}); !kept) {
      call.reply.reject(kept.error().text());
      return;
    }
  }
  const std::string text = serialize_vault_file(seal_vault_index(*s.vault, now));
  if (auto written = write_vault_file_atomic(*folder, kMainVaultName, text); !written) {
    call.reply.reject(written.error().text());
    return;
  }
  call.reply.resolve(nullptr);
}

}  // namespace commands
}  // namespace zu::pass
