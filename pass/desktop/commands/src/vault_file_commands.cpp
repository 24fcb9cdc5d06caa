// Opening another vault file (to replace the open vault or to merge it in)
// and verifying a backup.
#include "file_command_support.hpp"
#include "zu/pass/commands/remember.hpp"
#include "file_commands.hpp"
#include "zu/files.hpp"
#include "zu/pass/commands/session.hpp"
#include "zu/pass/shell/lock.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/import.hpp"
#include "zu/pass/vault/recovery.hpp"

namespace zu::pass::commands {

namespace {

// The other file's vault key from the caller's secret, or the rejection code.
std::expected<SecretBytes, std::string> open_key(const VaultFile& file, const VaultFileArgs& args) {
  // A recovery key wins when both secrets are given. Text that does not parse as one is
  // "bad_format"; one that parses but opens no slot is "wrong", the same code as a bad password.
  if (args.recovery_key) {
    auto secret = parse_recovery_key(args.recovery_key->view());
    if (!secret) return std::unexpected("bad_format");
    auto key = open_recovery_slot(file, *secret);
    // Wiped before the result is tested, so the parsed secret is erased on failure as well as on
    // success.
    secure_wipe(secret->data(), secret->size());
    if (!key) return std::unexpected("wrong");
    return std::move(*key);
  }
  // A missing password is tried as an empty one, so a call with neither secret goes through the
  // slot check and not through a code of its own.
  auto key = open_password_slot(file.vault_id, file.kdf, file.slots.password,
                                args.password ? args.password->view() : std::string_view());
  if (!key) return std::unexpected("wrong");
  return std::move(*key);
}

// Reads, parses and opens the other file without the session lock, then takes the lock to merge it
// or put it in place. Each stage has its own failure code, and failures up to the opening of the
// file leave the session untouched.
BodyOutcome open_body(AppState& app, const VaultFileArgs& args) {
  auto bytes = read_file(args.path, kMaxVaultFileBytes + 1);
  if (!bytes) return BodyOutcome::failure("read_failed");
  auto file = parse_vault_file(*bytes);
  if (!file) {
    // The parser tells a file of a later format apart only by how its message begins, so this
    // prefix has to stay in step with parse_vault_file.
    return BodyOutcome::failure(file.error().message().starts_with("newer version") ? "newer_version" : "not_a_vault");
  }
  auto key = open_key(*file, args);
  if (!key) return BodyOutcome::failure(key.error());
  std::string device_id, device_name;
  {
    // A short first lock, just to copy the identity that opening needs. The session may change
    // once it is released, so whether a vault is open is asked only under the second lock.
    std::lock_guard lock(app.session_mutex);
    device_id = app.session.device_id;
    device_name = app.session.device_name;
  }
  // The slow work (key derivation, every item) is done before the lock.
  auto other = open_vault_with_key(*file, std::move(*key), device_id, device_name, true);
  if (!other) return BodyOutcome::failure("corrupted");

  std::lock_guard lock(app.session_mutex);
  Session& s = app.session;
  // Merging needs an open vault. With the session locked, "merge" falls through to the next test
  // and replaces only if there is no vault file yet; with one present it ends in "vault_exists".
  if (s.unlocked() && args.mode == "merge") {
    const std::size_t copied = import_other_vault(*other, *s.vault, wall_clock_ms());
    if (auto saved = save_vault_in_data_dir(s); !saved) return BodyOutcome::failure(saved.error().text());
    return BodyOutcome::value(json::Value{{"items", copied}, {"merged", true}});
  }
  if (!vault_file_exists(s) || s.unlocked() || args.mode == "replace") {
    // Set again from the session as it is under this lock, because the identity used for opening
    // was copied earlier.
    set_vault_device(*other, s.device_id, s.device_name);
    // Counted before the move below empties `other`.
    const std::size_t count = other->items.size();
    auto replaced = replace_open_vault(s, std::move(*other));
    if (!replaced) return BodyOutcome::failure(replaced.error().text());
    // Whoever came in with the recovery key may not know the file's password, so the session is
    // marked to require a new one.
    if (args.recovery_key) s.must_change_password = true;
    return BodyOutcome::value(json::Value{{"items", count}, {"merged", false}});
  }
  return BodyOutcome::failure("vault_exists");
}

}  // namespace

void cmd_open_vault_file(CommandCall& call) {
  auto read = picked_vault_file_args(call, "OpenFileArgs", false);
  if (!read) return;
  auto state = shared_state_of(call);
  // The pairings of the vault open now follow into the one put in its place.
  auto carry = state->services.keep_browser_pairings(*state);
  // The lambda is mutable because it wipes the secrets in its own copy of the arguments.
  command_runtime_of(call).spawn(call.reply, [state, carry, args = std::move(*read), reply = call.reply]() mutable {
    BodyOutcome o = open_body(*state, args);
    // The secrets are erased as soon as the body is done with them, whatever the outcome and
    // before anything is announced.
    args.wipe();
    // The pairings are carried over before the events go out, and the reply comes last. A failed
    // opening skips all of this and only answers.
    if (o.ok) {
      carry();
      spawn_remember_step(state, std::nullopt);
      emit_unlocked(*state);
      emit_vault_changed(*state);
    }
    o.answer(reply);
  });
}

// Opens the backup with its password and counts its items. The task captures no application state,
// so neither the session nor the open vault is involved.
void cmd_verify_backup(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(path, args.text("path"));
  ZU_ARG(password, args.secret("password"));
  // The password has already been read from the arguments here, so this early exit wipes it too.
  if (!was_picked(path)) {
    password.wipe();
    call.reply.reject(kNotPickedText);
    return;
  }
  command_runtime_of(call).spawn(call.reply, [path, password = std::move(password), reply = call.reply]() mutable {
    // Called on the spot: every return inside leads to the single wipe and answer below.
    auto answer = [&]() -> BodyOutcome {
      auto bytes = read_file(path, kMaxVaultFileBytes + 1);
      if (!bytes) return BodyOutcome::failure("read_failed");
      auto file = parse_vault_file(*bytes);
      // A backup of a newer format is also "not_a_vault" here; only opening a file reports
      // "newer_version".
      if (!file) return BodyOutcome::failure("not_a_vault");
      auto key = open_password_slot(file->vault_id, file->kdf, file->slots.password, password.view());
      if (!key) return BodyOutcome::failure("wrong");
      auto contents = unlock_vault_items(*file, *key, OpeningDevice{MigrationDevice{"verify", "verify"}});
      // The key is no longer needed once the items are opened, so it is erased before the result
      // is looked at.
      secure_wipe(key->data(), key->size());
      if (!contents) return BodyOutcome::failure("corrupted");
      return BodyOutcome::value(json::Value(contents->item_values.size()));
    }();
    password.wipe();
    answer.answer(reply);
  });
}

}  // namespace zu::pass::commands
