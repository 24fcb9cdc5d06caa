// Unlock, create and password commands, with lock, activity and app_info.
#include <chrono>
#include <cstdlib>
#include <utility>

#include "command_groups.hpp"
#include "zu/clock.hpp"
#include "zu/crypto.hpp"
#include "zu/pass/commands/calibration.hpp"
#include "zu/pass/commands/remember.hpp"
#include "zu/pass/commands/runtime.hpp"
#include "zu/pass/commands/session.hpp"
#include "zu/pass/engine/keystore.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/lock.hpp"
#include "zu/pass/shell/startup.hpp"
#include "zu/pass/shell/threads.hpp"
#include "zu/pass/vault/recovery.hpp"
#include "zu/pass/vault/secrets.hpp"
#include "zu/pass/vault/unlock.hpp"
#include "zu/random.hpp"
#include "zu/utf8.hpp"

namespace zu::pass::commands {
namespace {

using json::Value;

// Takes the session from locked to open and back: unlocking with a password or a recovery key,
// creating a vault, changing either secret, and reporting the state of the app. Commands with slow
// work read their arguments on the calling thread and hand the rest to the runtime, where a body
// takes session_mutex and changes the session; events go out before the reply. Key calibration
// runs outside the lock, so the bodies that need it check the session again once they hold the
// lock. A new recovery key waits in the session until cmd_confirm_recovery_key receives it back.
CommandRuntime& runtime_of(const CommandCall& call) {
  if (!call.context.runtime) fatal("command runtime missing");
  return *call.context.runtime;
}

// A negative clock reading becomes 0, so times taken here are never below zero.
std::int64_t wall_ms() { return std::max<std::int64_t>(0, now_ms()); }

// A body's outcome for the commands that reply with a value or an error text.
struct Outcome {
  bool ok = false;
  Value value;
  std::string error;
  static Outcome success(Value v = nullptr) { return {true, std::move(v), {}}; }
  static Outcome failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

// Only o.ok picks resolve or reject. Unlock results do not pass here, as their codes are resolved
// even for a wrong secret.
void answer(const Reply& reply, const Outcome& o) {
  if (o.ok)
    reply.resolve(o.value);
  else
    reply.reject(o.error);
}

// Tells unlock_body which of its two secrets to read; the other one is passed empty.
enum class Secret { Password, Recovery };

// The unlock body shared by both secrets: runs under the session lock.
std::string unlock_body(AppState& app, Secret kind, const SecretString& password, const SecretBytes& recovery,
                        bool from_previous) {
  // Held through the key derivation, so two unlock attempts run one after the other and each sees
  // the failure count of the one before.
  std::lock_guard lock(app.session_mutex);
  Session& s = app.session;
  auto opened = open_data_vault(
      s,
      [&](const VaultFile& file) {
        return kind == Secret::Password ? unlock_with_password(file, password.view(), s.device_id, s.device_name)
                                        : unlock_with_recovery_key(file, recovery, s.device_id, s.device_name);
      },
      from_previous);
  using O = DataVaultOutcome;
  switch (opened.outcome) {
    case O::Opened: break;
    // Only a wrong secret counts as a failure; a damaged, newer or missing file leaves the count
    // alone.
    case O::Wrong:
      // Stops at the maximum instead of wrapping round to 0.
      if (s.failures < UINT32_MAX) ++s.failures;
      return "wrong";
    case O::Damaged: return "corrupted";
    case O::PreviousOpens: return "corruptedPrevious";
    case O::NewerVersion: return "newerVersion";
    case O::NoVault: return "noVault";
  }
  s.failures = 0;
  install_vault(s, std::move(*opened.vault));
  // A recovery unlock proves no password, so change_password_body then accepts a new one without
  // the old.
  if (kind == Secret::Recovery) s.must_change_password = true;
  // A version-1 file is rewritten in the current format by its first unlock,
  // and a vault opened from its previous copy is written whole again.
  if (opened.old_format) (void)save_vault_in_data_dir(s);
  return "ok";
}

void unlock_after_ok(const std::shared_ptr<AppState>& app, std::optional<bool> remember) {
  spawn_remember_step(app, remember);
  emit_unlocked(*app);
}

// Owns both secrets by move, and wipes both after the body whichever one was used. The code is
// resolved, not rejected, so the caller tells "wrong" from "corrupted" by the value.
void spawn_unlock(CommandCall& call, Secret kind, SecretString password, SecretBytes recovery,
                  std::optional<bool> remember, bool from_previous) {
  auto state = call.context.state;
  if (!state) fatal("AppState not managed");
  runtime_of(call).spawn(call.reply, [state, kind, reply = call.reply, password = std::move(password),
                                      recovery = std::move(recovery), remember, from_previous]() mutable {
    std::string code = unlock_body(*state, kind, password, recovery, from_previous);
    password.wipe();
    secure_wipe(recovery.data(), recovery.size());
    if (code == "ok") unlock_after_ok(state, remember);
    reply.resolve(Value(code));
  });
}

// Whether the data folder already holds a vault, or one is open.
bool vault_in_place(AppState& app) {
  std::lock_guard lock(app.session_mutex);
  return app.session.vault.has_value() || vault_file_exists(app.session);
}

// Copies the device fields under the lock, builds the vault without it, then installs the vault
// under it again. The recovery key is turned into text and returned only after replace_open_vault
// has succeeded, so a failed create shows no key.
Outcome create_body(AppState& app, const SecretString& password, bool replace) {
  KdfParams kdf = calibrate_kdf();
  SecretBytes secret = random_secret(kRecoverySecretLen);
  std::string device_id, device_name;
  {
    std::lock_guard lock(app.session_mutex);
    device_id = app.session.device_id;
    device_name = app.session.device_name;
  }
  auto created = create_vault_file(password.view(), std::move(kdf), ByteSpan(secret), device_id, device_name, wall_ms());
  if (!created) return Outcome::failure(created.error().text());
  {
    std::lock_guard lock(app.session_mutex);
    Session& s = app.session;
    // Checked again under the lock: a vault may have arrived meanwhile.
    if (!replace && (s.vault || vault_file_exists(s))) return Outcome::failure("vault_exists");
    // Takes created away. On failure the new vault may already sit in s.vault, which is why it is
    // wiped there.
    auto saved = replace_open_vault(s, std::move(*created));
    if (!saved) {
      // Nobody saw this vault's recovery key: it must not reach the disk later.
      if (s.vault) wipe_unlocked_vault(*s.vault);
      s.vault.reset();
      return Outcome::failure(saved.error().text());
    }
  }
  SecretString key = format_recovery_key(secret);
  return Outcome::success(Value(std::string(key.view())));
}

// Checks, lets the lock go for the calibration, then checks again. must_change_password stands in
// for the old password; without it a closed vault answers "wrong", and with it "locked".
Outcome change_password_body(AppState& app, const std::optional<SecretString>& old_pw, const SecretString& new_pw) {
  bool must_change;
  std::string vault_id;
  std::uint64_t generation;
  {
    std::lock_guard lock(app.session_mutex);
    Session& s = app.session;
    must_change = s.must_change_password;
    if (!must_change) {
      if (!s.unlocked()) return Outcome::failure("wrong");
      // A missing old password is checked as an empty one, not skipped.
      if (!verify_master_password(*s.vault, old_pw ? old_pw->view() : std::string_view())) return Outcome::failure("wrong");
    }
    if (!s.unlocked()) return Outcome::failure("locked");
    // Both are needed for the second check: an equal id alone would also match the same vault
    // closed and opened again meanwhile.
    vault_id = s.vault->vault_id;
    generation = s.open_generation;
  }
  KdfParams kdf = calibrate_kdf();
  // If another change has cleared must_change_password meanwhile, this one stops with "locked": it
  // got past the old password only because of that flag.
  std::lock_guard lock(app.session_mutex);
  Session& s = app.session;
  // The vault checked above must still be the one open, under the same condition.
  if (!s.unlocked() || s.vault->vault_id != vault_id || s.open_generation != generation ||
      (must_change && !s.must_change_password))
    return Outcome::failure("locked");
  auto set = set_master_password(*s.vault, new_pw.view(), std::move(kdf), wall_ms());
  if (!set) return Outcome::failure(set.error().text());
  s.must_change_password = false;
  auto saved = save_vault_in_data_dir(s);
  if (!saved) return Outcome::failure(saved.error().text());
  return Outcome::success();
}

}  // namespace

void cmd_lock(CommandCall& call) {
  AppState& app = state_of(call);
  app.auto_unlock_armed.exchange(false);
  lock_vault(app);
  call.reply.resolve(nullptr);
}

void cmd_activity(CommandCall& call) {
  state_of(call).last_activity_ms = wall_ms();
  call.reply.resolve(nullptr);
}

void cmd_unlock(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(password, args.secret("password"));
  ZU_ARG(remember, args.opt_bool("remember"));
  ZU_ARG(previous, args.opt_bool("previous"));
  spawn_unlock(call, Secret::Password, std::move(password), {}, remember, previous.value_or(false));
}

void cmd_unlock_recovery(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(key, args.secret("key"));
  ZU_ARG(remember, args.opt_bool("remember"));
  ZU_ARG(previous, args.opt_bool("previous"));
  // Parsed before any work is spawned: a malformed key is rejected with "bad_format" and does not
  // count as a failed unlock, while a well-formed wrong one does.
  auto secret = parse_recovery_key(key.view());
  key.wipe();
  if (!secret) {
    call.reply.reject("bad_format");
    return;
  }
  spawn_unlock(call, Secret::Recovery, SecretString(), std::move(*secret), remember, previous.value_or(false));
}

void cmd_create_vault(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(password, args.secret("password"));
  ZU_ARG(remember, args.opt_bool("remember"));
  ZU_ARG(replace, args.opt_bool("replace"));
  auto state = call.context.state;
  if (!state) fatal("AppState not managed");
  // A vault already here is kept unless the caller asked to replace it.
  if (!replace.value_or(false) && vault_in_place(*state)) {
    call.reply.reject("vault_exists");
    return;
  }
  // Taken while the old vault is still in place, then run only after create_body has succeeded.
  auto carry = state->services.keep_browser_pairings(*state);
  runtime_of(call).spawn(call.reply, [state, carry, reply = call.reply, password = std::move(password),
                                      replace = replace.value_or(false), remember]() mutable {
    Outcome o = create_body(*state, password, replace);
    password.wipe();
    if (o.ok) {
      log_info("bóveda nueva creada");
      carry();
      spawn_remember_step(state, remember);
      emit_unlocked(*state);
    }
    answer(reply, o);
  });
}

void cmd_change_password(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(old_pw, args.opt_secret("old"));
  ZU_ARG(new_pw, args.secret("new"));
  auto state = call.context.state;
  if (!state) fatal("AppState not managed");
  runtime_of(call).spawn(call.reply, [state, reply = call.reply, old_pw = std::move(old_pw),
                                      new_pw = std::move(new_pw)]() mutable {
    Outcome o = change_password_body(*state, old_pw, new_pw);
    if (old_pw) old_pw->wipe();
    new_pw.wipe();
    if (o.ok) {
      log_info("contraseña maestra cambiada");
      // Detached, so the reply does not wait for the remembered key to be renewed.
      spawn_detached([state] { renew_remembered_key(*state); });
      emit_vault_changed(*state);
    }
    answer(reply, o);
  });
}

// The new key is only shown here; the vault keeps its old one until the user
// confirms that the new one was saved (confirm_recovery_key).
void cmd_new_recovery_key(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(password, args.secret("password"));
  auto state = call.context.state;
  if (!state) fatal("AppState not managed");
  // The master-password check derives a key: never on the thread of the window.
  runtime_of(call).spawn(call.reply, [state, reply = call.reply, password = std::move(password)]() mutable {
    AppState& app = *state;
    SecretString key;
    {
      std::lock_guard lock(app.session_mutex);
      Session& s = app.session;
      // A refusal ends here before a new key is made, so an earlier pending key stays as it was.
      if (const auto refused = check_master_password(s, password)) {
        reply.reject(std::string(*refused));
        return;
      }
      // Shown only: the vault's key changes when the user confirms it was saved.
      s.pending_recovery = random_secret(kRecoverySecretLen);
      // Ties the key to this opening of the vault: cmd_confirm_recovery_key refuses it once
      // open_generation has moved on.
      s.pending_recovery_generation = s.open_generation;
      key = format_recovery_key(*s.pending_recovery);
    }
    json::Value text(std::string(key.view()));
    reply.resolve(text);
    // text holds its own copy of the key, so it is wiped too, once resolve has used it.
    webview::wipe_json_texts(text);
  });
}

void cmd_confirm_recovery_key(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(key, args.secret("key"));
  AppState& app = state_of(call);
  // A failed parse is not answered yet: a locked session is reported first, and then the bad key
  // gets "not_pending" like a wrong one.
  auto secret = parse_recovery_key(key.view());
  key.wipe();
  {
    std::lock_guard lock(app.session_mutex);
    Session& s = app.session;
    if (!s.unlocked()) {
      call.reply.reject("locked");
      return;
    }
    // Only the key last shown for the vault open now.
    if (!secret || !s.pending_recovery || s.pending_recovery_generation != s.open_generation ||
        !crypto::constant_time_equal(*secret, *s.pending_recovery)) {
      call.reply.reject("not_pending");
      return;
    }
    replace_recovery_slot(*s.vault, *s.pending_recovery, wall_ms());
    auto saved = save_vault_in_data_dir(s);
    if (!saved) {
      // The key stays pending: the user can confirm again.
      call.reply.reject(saved.error().text());
      return;
    }
    // Cleared only after a good save, and then the same shown key cannot be confirmed twice.
    s.pending_recovery.reset();
  }
  // The lock is released by now, so a listener that needs session_mutex can take it.
  emit_vault_changed(app);
  call.reply.resolve(nullptr);
}

void cmd_auto_unlock(CommandCall& call) {
  auto state = call.context.state;
  if (!state) fatal("AppState not managed");
  runtime_of(call).spawn(call.reply, [state, reply = call.reply] {
    reply.resolve(Value(state->services.try_auto_unlock(*state, true, std::chrono::seconds(130))));
  });
}

void cmd_remember_set(CommandCall& call) {
  Args args = args_of(call);
  ZU_ARG(on, args.boolean("on"));
  auto state = call.context.state;
  if (!state) fatal("AppState not managed");
  runtime_of(call).spawn(call.reply, [state, on, reply = call.reply] { reply.resolve(Value(set_remember_device(*state, on))); });
}

namespace {

json::OrderedValue app_info_body(AppState& app) {
  // This and the two checks below come before the lock: the keyring may be slow to answer, and the
  // session must stay usable meanwhile.
  run_startup_probe(app.data_dir);
  const bool remembered = remembered_device_present(app);
  const bool keystore = secret_store_available();
  json::OrderedValue info = json::OrderedValue::object();
  // One lock for the fields below, so hasVault, unlocked and mustChangePassword belong to the same
  // moment.
  std::lock_guard lock(app.session_mutex);
  Settings settings = app.settings_copy();
  info["version"] = "0.2.12";
  info["os"] = "linux";
  info["hasVault"] = vault_file_exists(app.session);
  info["unlocked"] = app.session.unlocked();
  info["mustChangePassword"] = app.session.must_change_password;
  info["settings"] = settings_to_json(settings);
  json::OrderedValue langs = json::OrderedValue::array();
  // Read in order of preference, and the first mention of a tag keeps its place. LANGUAGE=es_ES:en
  // with LANG=es_ES.UTF-8 gives es-ES, en: the encoding is cut off, the underscore becomes a
  // hyphen and the repeat is dropped.
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string_view list(v);
    while (!list.empty()) {
      auto colon = list.find(':');
      auto one = list.substr(0, colon);
      // Shortens list on each pass, so the loop ends; without a colon the entry just taken was the
      // last.
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
      if (one.empty() || one == "C" || one == "POSIX") continue;
      std::string tag(one.substr(0, one.find_first_of(".@")));
      for (auto& c : tag) if (c == '_') c = '-';
      bool seen = false;
      for (const auto& l : langs) seen |= l.get<std::string>() == tag;
      if (!seen) langs.push_back(tag);
    }
  }
  info["systemLangs"] = std::move(langs);
  info["tray"] = app.tray_present.load();
  std::string dir;
  // A Linux path can hold bytes that are not UTF-8, which JSON text cannot carry.
  append_utf8_repaired(dir, app.data_dir.string(), Utf8Repair::EachSubpart);
  info["dataDir"] = dir;
  info["failures"] = app.session.failures;
  info["keystore"] = keystore;
  info["remembered"] = remembered;
  return info;
}

}  // namespace

void cmd_app_info(CommandCall& call) {
  auto state = call.context.state;
  if (!state) fatal("AppState not managed");
  // The keyring check asks the session bus and may wait for it.
  runtime_of(call).spawn(call.reply, [state, reply = call.reply] { reply.resolve(app_info_body(*state)); });
}

}  // namespace zu::pass::commands
