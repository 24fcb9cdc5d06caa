/*
 * Answers a browser's WebAuthn create and get requests with passkeys from the vault, once the
 * person has agreed in the window. handle_passkey_request checks the request and either replies at
 * once or registers a pending entry, notifies the window and starts a detached thread.
 * passkey_decide passes the person's choice through the entry's DecisionSlot to finish_passkey,
 * which waits on that thread, creates or signs, and calls the reply callback. Pending entries are
 * guarded by passkeys_mutex and the vault by session_mutex; since the vault can lock during the
 * wait, it is checked again afterwards.
 */
#include "zu/pass/browser_channel/passkeys.hpp"

#include <algorithm>
#include <thread>

#include "zu/clock.hpp"
#include "zu/encoding.hpp"
#include "zu/pass/commands/session.hpp"
#include "zu/pass/itemtools/item_passkeys.hpp"
#include "zu/pass/itemtools/public_suffix.hpp"
#include "zu/pass/itemtools/site_match.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/lock.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/webauthn/authenticator.hpp"

namespace zu::pass {
namespace {

constexpr std::int64_t kDefaultTimeoutMs = 300000;

// The pointer reaches into v and lasts only as long as v is unchanged. A value that is not an
// object gives nullptr, so callers may pass null options without checking.
const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A missing member and one of the wrong type both read as empty text; opt_text is for callers that
// must tell absent from empty.
std::string json_text_member(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

std::optional<std::string> opt_text(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Keeps the site's timeout between 15 seconds and 10 minutes: 1000 becomes 15000 and 900000
// becomes 600000. A missing, fractional or negative value gives the default. The unsigned branch
// clamps before the cast, so a number too large for int64 ends at 600000.
std::int64_t timeout_of(const json::Value& options) {
  const json::Value* t = member(options, "timeout");
  if (!t || !t->is_number_integer()) return kDefaultTimeoutMs;
  // The reader keeps every non-negative integer as unsigned.
  if (t->is_number_unsigned()) return static_cast<std::int64_t>(std::clamp<std::uint64_t>(t->get<std::uint64_t>(), 15000, 600000));
  std::int64_t v = t->get<std::int64_t>();
  if (v < 0) return kDefaultTimeoutMs;
  return std::clamp<std::int64_t>(v, 15000, 600000);
}

// Expects an array. Entries without an integer "alg" are skipped, so the result can be empty even
// when the list is not.
std::vector<std::int64_t> collect_cred_param_algs(const json::Value& list) {
  std::vector<std::int64_t> out;
  for (const auto& e : list) {
    const json::Value* alg = member(e, "alg");
    if (!alg || !alg->is_number_integer()) continue;
    if (auto v = json::get_i64(*alg)) out.push_back(*v);
  }
  return out;
}

// Picks the login to which a new passkey would be added: among the items matching the origin and
// user, the one modified last. It returns copies of id and name because the item pointer is only
// good under the lock.
std::optional<std::pair<std::string, std::string>> find_passkey_target_item(AppState& app, std::string_view origin,
                                                                            std::string_view user) {
  std::lock_guard lock(app.session_mutex);
  if (!app.session.unlocked()) return std::nullopt;
  const VaultItem* best = nullptr;
  for (const auto& [id, item] : app.session.vault->items) {
    if (!login_item_matches_url(item, origin, user)) continue;
    if (!best || item.modified > best->modified) best = &item;
  }
  if (!best) return std::nullopt;
  return std::pair{best->id, std::string(best->name.view())};
}

// Carries just the ids and names the person needs to choose; assert_passkey finds the passkey
// itself again by credentialId.
json::Value account_json(const SitePasskey& s) {
  return json::Value{{"credentialId", s.passkey.credential_id},
                     {"itemId", s.item.id},
                     {"itemName", s.item.name.view()},
                     {"userDisplayName", s.passkey.user_display_name},
                     {"userName", s.passkey.user_name}};
}

// Everything the detached thread needs, owned by value or through shared pointers, so it outlives
// the call that started it. The payload is the same one sent to the window, and the create and get
// steps read their inputs from it.
struct PasskeyWait {
  std::shared_ptr<DecisionSlot> slot;
  std::int64_t deadline_ms = 0;  // on the monotonic clock, from the request's arrival
  std::string rid;
  std::vector<std::uint8_t> challenge;
  std::string cmd;
  json::Value payload;
  std::shared_ptr<AppState> app;
  std::shared_ptr<BridgeState> bridge;
  PasskeyReplyFn reply;
  // Whether the window was already in front before the request; if so, it is not hidden at the
  // end.
  bool window_in_front = false;
};

// Makes the credential first, then stores it in the vault and saves, and returns it only once the
// save has succeeded. A failure before the save leaves the vault untouched.
json::Value create_passkey(PasskeyWait& w) {
  const json::Value& p = w.payload;
  auto user_handle = decode_base64url_lenient(json_text_member(p, "userHandle"));
  if (!user_handle) return passkey_fallback_reply("bad_user_id");
  const std::int64_t now = std::max<std::int64_t>(0, now_ms());
  PasskeyCreateRequest req{json_text_member(p, "rpId"), json_text_member(p, "rpName"), *user_handle,
                           json_text_member(p, "userName"), json_text_member(p, "userDisplayName")};
  std::string origin = json_text_member(p, "origin");
  auto made = passkey_create(req, build_client_data_json("webauthn.create", w.challenge, origin), now);
  if (!made) return passkey_fallback_reply(made.error().message());
  AppState& app = *w.app;
  {
    std::lock_guard lock(app.session_mutex);
    // The vault may have been locked between the person's answer and this point.
    if (!app.session.unlocked()) return passkey_fallback_reply("locked");
    UnlockedVault& vault = *app.session.vault;
    std::optional<VaultItem> before;
    VaultItem item;
    // The item offered in the window may have been deleted during the wait; then a new login is
    // made instead, as when there was no target.
    if (auto target = opt_text(p, "targetId"); target && find_vault_item(vault, *target)) {
      // The untouched copy is what goes back into the vault if the save fails.
      before = *find_vault_item(vault, *target);
      item = *before;
    } else {
      item.id = new_uuid_v4_string();
      item.type = ItemType::Login;
      item.name = SecretString(site_name_from_uri(origin));
      LoginData login;
      login.username = SecretString(json_text_member(p, "userName"));
      login.uris.push_back(SecretString(origin));
      item.login = std::move(login);
    }
    upsert_item_passkey(item, made->passkey);
    item.modified = now;
    // Copied before the item is moved away, since undoing a new login needs its id.
    std::string id = item.id;
    put_vault_item(vault, std::move(item), now);
    if (auto saved = save_vault_in_data_dir(app.session); !saved) {
      // The site never learns of this credential: offering it later would fail.
      if (before) put_vault_item(vault, std::move(*before), now);
      else delete_vault_item(vault, id, now);
      log_warn("llave de acceso no guardada: " + saved.error().text());
      return passkey_error_reply("UnknownError");
    }
  }
  log_info("llave de acceso creada");
  emit_vault_changed(app);
  // Binary fields travel as base64url text. The algorithm -7 is ES256, the one
  // handle_passkey_request insists on when the site lists its algorithms.
  json::Value cred{{"attestationObject", base64url_encode(made->attestation_object)},
                   {"authenticatorAttachment", "platform"},
                   {"authenticatorData", base64url_encode(made->authenticator_data)},
                   {"clientDataJSON", base64url_encode(made->client_data_json)},
                   {"id", made->passkey.credential_id},
                   {"publicKey", base64url_encode(made->public_key_spki)},
                   {"publicKeyAlgorithm", -7},
                   {"transports", json::Value::array({"internal", "hybrid"})}};
  return json::Value{{"credential", cred}, {"ok", true}, {"result", "created"}};
}

// Signs with the chosen passkey after looking it up again in the vault. If the vault was locked or
// the passkey removed meanwhile, site_passkeys does not return it and the reply is a
// "no_credential" fallback.
json::Value assert_passkey(PasskeyWait& w, const PasskeyDecision& d) {
  const json::Value* accounts = member(w.payload, "accounts");
  if (!accounts || !accounts->is_array()) return passkey_fallback_reply("no_credential");
  std::vector<std::string> ids;
  for (const auto& a : *accounts) ids.push_back(json_text_member(a, "credentialId"));
  if (ids.empty()) return passkey_fallback_reply("no_credential");
  // Only an id that was offered can be chosen. With A and B offered, a decision for B signs with
  // B, while a decision for C, or one without an id, falls to A.
  std::string chosen = ids.front();
  if (d.credential_id && std::find(ids.begin(), ids.end(), *d.credential_id) != ids.end()) chosen = *d.credential_id;
  auto site = site_passkeys(*w.app, json_text_member(w.payload, "rpId"));
  auto it = std::find_if(site.begin(), site.end(), [&](const SitePasskey& s) { return s.passkey.credential_id == chosen; });
  if (it == site.end()) return passkey_fallback_reply("no_credential");
  auto signed_ = passkey_get(it->passkey, build_client_data_json("webauthn.get", w.challenge,
                                                                json_text_member(w.payload, "origin")));
  if (!signed_) return passkey_fallback_reply(signed_.error().message());
  log_info("inicio de sesión con llave de acceso");
  json::Value cred{{"authenticatorAttachment", "platform"},
                   {"authenticatorData", base64url_encode(signed_->authenticator_data)},
                   {"clientDataJSON", base64url_encode(signed_->client_data_json)},
                   {"id", it->passkey.credential_id},
                   {"signature", base64url_encode(signed_->signature)},
                   {"userHandle", it->passkey.user_handle}};
  return json::Value{{"credential", cred}, {"ok", true}, {"result", "asserted"}};
}

// Body of the detached thread. It blocks until a decision, a close or the deadline, removes the
// pending entry, and turns the outcome into one reply. A timeout is reported to the site as an
// error, while a refusal or a locked vault gives a fallback.
void finish_passkey(PasskeyWait w) {
  auto [outcome, decision] = w.slot->wait_until(w.deadline_ms);
  {
    // Declared before the lock so it is destroyed after it, which keeps the entry's release
    // outside the mutex. After a decision the entry is already gone and the search finds nothing.
    std::optional<PendingPasskey> gone;
    std::lock_guard lock(w.bridge->passkeys_mutex);
    if (auto it = w.bridge->pending_passkeys.find(w.rid); it != w.bridge->pending_passkeys.end()) {
      gone.emplace(std::move(it->second));
      w.bridge->pending_passkeys.erase(it);
    }
  }
  // Sent for every outcome, so a prompt still on screen after a timeout can be taken down.
  w.app->emit("passkey-done", json::Value{{"rid", w.rid}});
  json::Value answer;
  if (outcome == DecisionSlot::Outcome::TimedOut) {
    log_info(w.cmd + ": sin respuesta de la persona a tiempo");
    answer = passkey_error_reply("NotAllowedError");
  } else if (outcome == DecisionSlot::Outcome::Closed) {
    log_info(w.cmd + ": cancelada (bóveda bloqueada)");
    answer = passkey_fallback_reply("cancelled");
  } else if (!decision.allow) {
    log_info(w.cmd + ": la persona eligió otro método");
    answer = passkey_fallback_reply("cancelled");
  } else if (json_text_member(w.payload, "kind") == "exists") {
    // This case has to come before the pk_create test, because an "exists" payload has that
    // command too and would otherwise get a second credential. InvalidStateError is what WebAuthn
    // uses for an authenticator that already holds an excluded credential.
    answer = passkey_error_reply("InvalidStateError");
  } else if (w.cmd == "pk_create") {
    answer = create_passkey(w);
  } else {
    answer = assert_passkey(w, decision);
  }
  if (!w.window_in_front && w.bridge->window.hide) w.bridge->window.hide();
  w.reply(std::move(answer));
}

}  // namespace

// "ok" is true here and in passkey_error_reply; "result" is what tells the outcomes apart. A
// fallback hands the request back to the browser, with the reason.
json::Value passkey_fallback_reply(std::string_view reason) {
  return json::Value{{"ok", true}, {"reason", reason}, {"result", "fallback"}};
}

// The name is that of a DOM exception, such as NotAllowedError.
json::Value passkey_error_reply(std::string_view name) {
  return json::Value{{"name", name}, {"ok", true}, {"result", "error"}};
}

// Decodes each id and encodes it again, so that ids have one spelling and can be compared as
// strings with a stored credential_id. Entries of a type other than "public-key" or with an
// unreadable id are skipped; one with no type is kept.
std::vector<std::string> credential_descriptor_ids(const json::Value& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    if (const json::Value* t = member(e, "type"); t && t->is_string() && t->get<std::string>() != "public-key") continue;
    const json::Value* id = member(e, "id");
    if (!id || !id->is_string()) continue;
    auto bytes = decode_base64url_lenient(id->get<std::string>());
    if (!bytes) continue;
    out.push_back(base64url_encode(*bytes));
  }
  return out;
}

// Collects the passkeys for one rp id as copies, each with its item, so the result can be used
// after the lock is released. A credential id found in several items is listed once, with the
// first item met. A locked vault gives an empty list, just like a site without passkeys.
std::vector<SitePasskey> site_passkeys(AppState& app, std::string_view rp_id) {
  std::vector<SitePasskey> out;
  std::lock_guard lock(app.session_mutex);
  if (!app.session.unlocked()) return out;
  for (const auto& [id, item] : app.session.vault->items)
    for (auto& pk : item_passkeys(item)) {
      if (pk.rp_id != rp_id) continue;
      if (std::any_of(out.begin(), out.end(), [&](const SitePasskey& s) { return s.passkey.credential_id == pk.credential_id; }))
        continue;
      out.push_back(SitePasskey{item, std::move(pk)});
    }
  return out;
}

// Here nullopt means the question cannot be answered, because the origin has no host or the vault
// is locked; false means the vault was searched and has none.
std::optional<bool> has_passkeys_for_origin(AppState& app, std::string_view origin) {
  auto host = url_host_lowercase(origin);
  if (!host) return std::nullopt;
  std::lock_guard lock(app.session_mutex);
  if (!app.session.unlocked()) return std::nullopt;
  for (const auto& [id, item] : app.session.vault->items)
    for (const auto& pk : item_passkeys(item))
      if (is_rp_id_valid_for_host(pk.rp_id, host->host)) return true;
  return false;
}

// A returned value is the final reply and the callback is then never called. With nullopt, the
// reply comes later through the callback, from another thread.
std::optional<json::Value> handle_passkey_request(AppState& app, BridgeState& bridge, json::Value request,
                                                  PasskeyReplyFn reply) {
  const std::string cmd = json_text_member(request, "cmd");
  const bool create = cmd == "pk_create";
  const std::string origin = json_text_member(request, "origin");
  json::Value options = nullptr;
  if (const json::Value* o = member(request, "options")) options = *o;
  // The two commands keep the id in different places: rp.id when creating, rpId when signing in.
  // It may be absent, and check_rp_origin then gets nullopt. From there on only the id it returns
  // is used.
  std::optional<std::string> asked;
  if (create) {
    if (const json::Value* rp = member(options, "rp")) asked = opt_text(*rp, "id");
  } else {
    asked = opt_text(options, "rpId");
  }
  auto rp_id = check_rp_origin(origin, asked ? std::optional<std::string_view>(*asked) : std::nullopt);
  if (!rp_id) {
    log_info(cmd + ": al navegador (rpId no válido: " + rp_id.error().message() + ")");
    return passkey_fallback_reply(rp_id.error().message());
  }
  std::optional<std::vector<std::uint8_t>> challenge;
  if (auto c = opt_text(options, "challenge")) challenge = decode_base64url_lenient(*c);
  if (!challenge || challenge->empty()) {
    log_info(cmd + ": al navegador (reto vacío)");
    return passkey_fallback_reply("bad_challenge");
  }
  auto host = url_host_lowercase(origin);
  const std::string rid = new_uuid_v4_string();
  const std::int64_t timeout = timeout_of(options);
  json::Value payload;
  if (create) {
    if (const json::Value* params = member(options, "pubKeyCredParams"); params && params->is_array()) {
      auto algs = collect_cred_param_algs(*params);
      // The request is refused only if it names algorithms and ES256 is not among them: [-257]
      // falls back, while [-257, -7] or a list with no usable entry goes on.
      if (!algs.empty() && std::find(algs.begin(), algs.end(), -7) == algs.end()) {
        log_info("pk_create: al navegador (sin ES256)");
        return passkey_fallback_reply("unsupported_alg");
      }
    }
    const json::Value* user = member(options, "user");
    std::optional<std::vector<std::uint8_t>> user_id;
    if (user && user->is_object())
      if (auto id = opt_text(*user, "id")) user_id = decode_base64url_lenient(*id);
    // WebAuthn limits the user id to 64 bytes, so 64 pass and 65 do not. Getting past this test
    // also proves that user is a non-null object, which the later uses of *user rely on.
    if (!user_id || user_id->empty() || user_id->size() > 64) {
      log_info("pk_create: al navegador (user.id no válido)");
      return passkey_fallback_reply("bad_user_id");
    }
    std::vector<std::string> excluded;
    if (const json::Value* ex = member(options, "excludeCredentials")) excluded = credential_descriptor_ids(*ex);
    auto site = site_passkeys(app, *rp_id);
    // The site lists credentials the account already has; holding one of them turns the request
    // into an "exists" notice.
    bool exists = std::any_of(site.begin(), site.end(), [&](const SitePasskey& s) {
      return std::find(excluded.begin(), excluded.end(), s.passkey.credential_id) != excluded.end();
    });
    std::string user_name = json_text_member(*user, "name");
    std::optional<std::pair<std::string, std::string>> target;
    // Nothing will be stored when the passkey exists, so no target is looked up.
    if (!exists) target = find_passkey_target_item(app, origin, user_name);
    log_info("pk_create: pregunta en la ventana (llaves del sitio: " + std::to_string(site.size()) +
             ", excluidas por la web: " + std::to_string(excluded.size()) + ", ya existe: " + (exists ? "true" : "false") + ")");
    // Both the window's prompt and the thread's later input. The userHandle is encoded again from
    // the checked bytes, so create_passkey can decode it back to the same value.
    payload = json::Value{{"host", host ? host->host : std::string()},
                          {"kind", exists ? "exists" : "create"},
                          {"origin", origin},
                          {"rid", rid},
                          {"rpId", *rp_id},
                          {"rpName", member(options, "rp") ? json_text_member(*member(options, "rp"), "name") : std::string()},
                          {"targetId", target ? json::Value(target->first) : json::Value(nullptr)},
                          {"targetName", target ? json::Value(target->second) : json::Value(nullptr)},
                          {"userDisplayName", json_text_member(*user, "displayName")},
                          {"userHandle", base64url_encode(*user_id)},
                          {"userName", user_name}};
  } else {
    std::vector<std::string> allowed;
    if (const json::Value* al = member(options, "allowCredentials")) allowed = credential_descriptor_ids(*al);
    auto site = site_passkeys(app, *rp_id);
    json::Value accounts = json::Value::array();
    for (const auto& s : site)
      if (allowed.empty() || std::find(allowed.begin(), allowed.end(), s.passkey.credential_id) != allowed.end())
        accounts.push_back(account_json(s));
    if (accounts.empty()) {
      // Separates a site with no passkeys here from one whose passkeys are not on its own list.
      // With two stored and a list naming only a third, the reason is "not_listed".
      std::string reason = site.empty() ? "no_credential" : "not_listed";
      log_info("pk_get: al navegador (" + reason + "; llaves del sitio en Zu Pass: " + std::to_string(site.size()) +
               ", pedidas por la web: " + std::to_string(allowed.size()) + ")");
      return passkey_fallback_reply(reason);
    }
    log_info("pk_get: elige cuenta en la ventana (" + std::to_string(accounts.size()) + " de " +
             std::to_string(site.size()) + " llaves del sitio; pedidas por la web: " + std::to_string(allowed.size()) + ")");
    payload = json::Value{{"accounts", std::move(accounts)}, {"host", host ? host->host : std::string()},
                          {"kind", "get"}, {"origin", origin}, {"rid", rid}, {"rpId", *rp_id}};
  }
  // Shared by both sides: the pending entry sends the decision and the waiting thread receives it.
  auto slot = std::make_shared<DecisionSlot>();
  {
    std::optional<PendingPasskey> replaced;
    std::lock_guard lock(bridge.passkeys_mutex);
    auto [it, inserted] = bridge.pending_passkeys.try_emplace(rid, slot, payload);
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = PendingPasskey(slot, payload);
    }
  }
  PasskeyWait w;
  w.slot = slot;
  // Taken from the monotonic clock, so changing the system time neither shortens nor extends the
  // wait.
  w.deadline_ms = monotonic_ms() + timeout;
  w.rid = rid;
  w.challenge = std::move(*challenge);
  w.cmd = cmd;
  w.payload = payload;
  // Requires the app, and likewise the bridge below, to be owned by a shared_ptr; otherwise
  // shared_from_this throws.
  w.app = app.shared_from_this();
  w.bridge = bridge.shared_from_this();
  w.reply = std::move(reply);
  // Must be read before the window is shown, or it would no longer tell where the window was when
  // the request arrived.
  w.window_in_front = bridge.window.in_front ? bridge.window.in_front() : false;
  // The entry is registered by now, so even an immediate decision finds it. The slot exists too,
  // and can take the decision before the thread starts waiting.
  app.emit("passkey-request", payload);
  if (bridge.window.show) bridge.window.show();
  // No one joins this thread, which is why it receives its whole state by move.
  std::thread(finish_passkey, std::move(w)).detach();
  return std::nullopt;
}

// Returns the payloads still waiting for an answer, so a listener that missed the passkey-request
// event can catch up. Their order is not defined.
json::Value passkey_pending(BridgeState& bridge) {
  json::Value out = json::Value::array();
  std::lock_guard lock(bridge.passkeys_mutex);
  for (const auto& [rid, p] : bridge.pending_passkeys) out.push_back(p.payload);
  return out;
}

// Takes the entry out under the lock, so only the first decision for a rid counts. A repeated one,
// or one arriving after the wait has ended, finds nothing and is ignored.
void passkey_decide(BridgeState& bridge, std::string_view rid, PasskeyDecision decision) {
  std::optional<PendingPasskey> entry;
  {
    std::lock_guard lock(bridge.passkeys_mutex);
    auto it = bridge.pending_passkeys.find(std::string(rid));
    if (it == bridge.pending_passkeys.end()) return;
    entry.emplace(std::move(it->second));
    bridge.pending_passkeys.erase(it);
  }
  // Sent before the entry (and with it the close) is released.
  entry->slot->send(std::move(decision));
}

}  // namespace zu::pass
