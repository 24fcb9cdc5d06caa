/*
 * Keeps the list of paired browsers in memory and in a file sealed with AES-256-GCM under a key
 * derived from the unlocked vault's key. Loading derives that key, opens the file, parses its JSON
 * and replaces the list in the bridge; saving walks the same path backwards. The functions here
 * reach the in-memory list under pairings_mutex, and the session mutex is released before that one
 * is taken. When a new vault replaces an old one, the list is carried over and marked in
 * unsaved_carry until a save succeeds, so that a load does not overwrite it.
 */
#include "zu/pass/browser_channel/pairings.hpp"

#include <algorithm>
#include <cerrno>

#include "zu/clock.hpp"
#include "zu/encoding.hpp"
#include "zu/files.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/vault/crypto.hpp"
#include "zu/random.hpp"

namespace zu::pass {
namespace {

constexpr std::string_view kPairingsInfo = "ZUPASS browser pairings v1";
constexpr std::size_t kMaxPairingsFile = 16 * 1024 * 1024;

struct PairingsKey {
  SecretBytes key;
  std::string aad;
  std::string vault_id;
};

// Copies the vault key and id under the session lock and derives outside it, so the lock is held
// briefly. Returns nullopt while the vault is locked, which callers take as nothing to do.
std::optional<PairingsKey> browser_pairings_key(AppState& app) {
  std::optional<SecretBytes> vault_key;
  std::string vault_id;
  {
    std::lock_guard lock(app.session_mutex);
    if (!app.session.unlocked()) return std::nullopt;
    vault_key = *app.session.vault->vault_key;
    vault_id = app.session.vault->vault_id;
  }
  // The vault id goes into both the derivation and the associated data, so a file sealed for one
  // vault does not open for another. For id "abc" the associated data is "ZUPASS|browsers|abc".
  // Changing either text makes existing files unreadable.
  PairingsKey k{hkdf_sha256(*vault_key, bytes_of(vault_id), bytes_of(kPairingsInfo), 32),
                "ZUPASS|browsers|" + vault_id, vault_id};
  return k;
}

// Accepts a pairing as an object with named fields or as an array of six values in the order id,
// name, browser, key, created, lastUsed. Both forms only set pointers into v, so the type checks
// below are shared. Unknown object members are ignored, while a missing one fails the entry.
Result<Pairing> pairing_from_value(const json::SecretValue& v) {
  Pairing p;
  const json::SecretValue *id = nullptr, *name = nullptr, *browser = nullptr, *key = nullptr, *created = nullptr,
                          *last = nullptr;
  if (v.is_array()) {
    if (v.size() != 6) return fail("invalid length " + std::to_string(v.size()) + ", expected struct Pairing with 6 elements");
    id = &v[0], name = &v[1], browser = &v[2], key = &v[3], created = &v[4], last = &v[5];
  } else if (v.is_object()) {
    auto get = [&](const char* k) -> const json::SecretValue* {
      auto it = v.find(k);
      return it == v.end() ? nullptr : &*it;
    };
    id = get("id"), name = get("name"), browser = get("browser"), key = get("key"), created = get("created"),
    last = get("lastUsed");
    if (!id || !name || !browser || !key || !created || !last) return fail("missing field");
  } else {
    return fail("invalid type, expected struct Pairing");
  }
  if (!id->is_string() || !name->is_string() || !browser->is_string() || !key->is_string())
    return fail("invalid type, expected a string");
  auto c = json::get_i64(*created), l = json::get_i64(*last);
  if (!c || !l) return fail("invalid type, expected i64");
  auto k = base64_decode_secret(std::string_view(key->get_ref<const json::SecretValue::string_t&>()));
  if (!k) return fail("key: base64");
  p.id = std::string(id->get_ref<const json::SecretValue::string_t&>());
  p.name = std::string(name->get_ref<const json::SecretValue::string_t&>());
  p.browser = std::string(browser->get_ref<const json::SecretValue::string_t&>());
  p.key = std::move(*k);
  p.created = *c;
  p.last_used = *l;
  return p;
}

}  // namespace

// Builds the text by hand in a SecretString, so the keys do not pass through an ordinary JSON
// value. The names written here must match those pairing_from_value looks up. An empty list gives
// "[]".
SecretString pairings_to_json(const std::vector<Pairing>& pairings) {
  SecretString out;
  out.reserve(128);
  out.push_back('[');
  for (std::size_t i = 0; i < pairings.size(); ++i) {
    const Pairing& p = pairings[i];
    if (i) out.push_back(',');
    out.append("{\"id\":");
    json::write_string_to(out, p.id);
    out.append(",\"name\":");
    json::write_string_to(out, p.name);
    out.append(",\"browser\":");
    json::write_string_to(out, p.browser);
    out.append(",\"key\":\"");
    // The encoded key sits in a plain string for a moment, so it is wiped once copied. Base64 has
    // no characters that JSON must escape, which is why it is appended directly.
    std::string k = base64_encode(p.key);
    out.append(k);
    secure_wipe(k.data(), k.size());
    out.append("\",\"created\":");
    out.append(std::to_string(p.created));
    out.append(",\"lastUsed\":");
    out.append(std::to_string(p.last_used));
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// All or nothing: one malformed entry fails the whole list instead of being dropped silently.
Result<std::vector<Pairing>> pairings_from_json(std::string_view text) {
  auto v = json::parse<json::SecretValue>(text);
  if (!v) return fail(v.error());
  if (!v->is_array()) return fail("invalid type, expected a sequence");
  std::vector<Pairing> out;
  for (const auto& e : *v) {
    auto p = pairing_from_value(e);
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// A missing file, or one that does not open or parse, ends as a loaded but empty list. A read
// error or a locked vault returns early and leaves memory as it was.
void load_browser_pairings(AppState& app, BridgeState& bridge) {
  auto key = browser_pairings_key(app);
  if (!key) return;
  std::vector<Pairing> list;
  auto bytes = read_file_if_exists(app.data_dir / kPairingsFileName, kMaxPairingsFile);
  if (!bytes) {
    log_warn("emparejamientos con el navegador: no se pudo leer browsers.bin: " + bytes.error().text());
    return;
  }
  if (*bytes) {
    auto file = json::parse(**bytes, json::ReadOptions{json::Duplicates::LastWins});
    if (file && file->is_object()) {
      auto text_of = [&](const char* k) -> std::optional<std::vector<std::uint8_t>> {
        auto it = file->find(k);
        if (it == file->end() || !it->is_string()) return std::nullopt;
        auto d = base64_decode(it->get<std::string>());
        if (!d) return std::nullopt;
        return *d;
      };
      auto n = text_of("n"), c = text_of("c");
      // A GCM nonce here is 12 bytes and the sealed data ends in a 16-byte tag, so anything
      // shorter than 16 cannot be valid. Exactly 16 would be an empty plaintext, which then fails
      // as JSON.
      if (n && c && n->size() == 12 && c->size() >= 16 && key->key.size() == 32) {
        if (auto plain = aes256gcm_open(key->key, *n, *c, bytes_of(key->aad))) {
          std::string_view pt(reinterpret_cast<const char*>(plain->data()), plain->size());
          if (auto read = pairings_from_json(pt)) list = std::move(*read);
        }
      }
    }
  }
  // Declared outside the block so the previous list is destroyed after the mutex is released.
  std::optional<std::vector<Pairing>> old;
  {
    std::lock_guard lock(bridge.pairings_mutex);
    // Pairings carried into this vault that the file does not hold yet stay.
    if (bridge.pairings && bridge.unsaved_carry == key->vault_id) return;
    bridge.unsaved_carry.reset();
    old = std::move(bridge.pairings);
    bridge.pairings = std::move(list);
  }
}

// Success also covers the cases with nothing to write: a locked vault or a list that is not
// loaded.
Status save_browser_pairings(AppState& app, BridgeState& bridge) {
  auto key = browser_pairings_key(app);
  if (!key) return {};
  // Held until the file is written, so concurrent saves, which share one temporary name, run one
  // after another and the file matches the list.
  std::lock_guard lock(bridge.pairings_mutex);
  if (!bridge.pairings) return {};
  SecretString plain = pairings_to_json(*bridge.pairings);
  // The key stays the same for a vault, and GCM breaks if a nonce repeats under one key, so each
  // save draws a new one and stores it beside the ciphertext.
  auto nonce = random_bytes(12);
  auto sealed = aes256gcm_seal(key->key, nonce, bytes_of(plain), bytes_of(key->aad));
  std::string text = "{\"c\":\"" + base64_encode(sealed) + "\",\"n\":\"" + base64_encode(nonce) + "\",\"v\":1}";
  AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.temp = app.data_dir / kPairingsTempName;
  if (auto st = write_file_atomic(app.data_dir / kPairingsFileName, text, opts); !st)
    return fail(st.error().context("guardar browsers.bin"));
  // The file now holds the carried list, so a later load may replace memory again.
  bridge.unsaved_carry.reset();
  return {};
}

// The views leave the key out. An empty result can also mean the list is not loaded;
// pairings_loaded tells the two apart.
std::vector<PairingView> list_browser_pairings(BridgeState& bridge) {
  std::vector<PairingView> out;
  std::lock_guard lock(bridge.pairings_mutex);
  if (!bridge.pairings) return out;
  for (const auto& p : *bridge.pairings) out.push_back({p.id, p.name, p.browser, p.created, p.last_used});
  return out;
}

json::Value pairing_view_to_json(const PairingView& v) {
  return json::Value{{"id", v.id}, {"name", v.name}, {"browser", v.browser}, {"created", v.created},
                     {"lastUsed", v.last_used}};
}

Status remove_browser_pairing(AppState& app, BridgeState& bridge, std::string_view id) {
  std::optional<Pairing> removed;
  std::size_t at = 0;
  {
    std::lock_guard lock(bridge.pairings_mutex);
    if (bridge.pairings) {
      auto it = std::find_if(bridge.pairings->begin(), bridge.pairings->end(), [&](const Pairing& p) { return p.id == id; });
      if (it != bridge.pairings->end()) {
        at = std::size_t(it - bridge.pairings->begin());
        removed = std::move(*it);
        bridge.pairings->erase(it);
      }
    }
  }
  // Runs after the block above has released pairings_mutex, because the save takes it itself.
  auto saved = save_browser_pairings(app, bridge);
  if (!saved && removed) {
    // Not removed from the file: it stays in memory too, as the list shows it.
    std::lock_guard lock(bridge.pairings_mutex);
    // The list may have changed between the two locks, so the old position is capped: with at 3
    // and only 2 entries left, it goes in at 2.
    if (bridge.pairings) bridge.pairings->insert(bridge.pairings->begin() + std::min(at, bridge.pairings->size()), std::move(*removed));
  }
  return saved;
}

// Empties each store under its own mutex, one at a time, and lets the contents die after the locks
// are released. Dropping a pending passkey entry closes its slot, which wakes the waiting
// finish_passkey thread with the Closed outcome.
void forget_browser_pairings(BridgeState& bridge) {
  std::optional<std::vector<Pairing>> old;
  {
    std::lock_guard lock(bridge.pairings_mutex);
    old = std::move(bridge.pairings);
    // Moving from an optional leaves it engaged, so without the reset pairings_loaded would still
    // answer true.
    bridge.pairings.reset();
    bridge.unsaved_carry.reset();
  }
  std::unordered_map<std::string, PendingPairing> pending;
  {
    std::lock_guard lock(bridge.pending_mutex);
    pending.swap(bridge.pending);
  }
  std::unordered_map<std::string, PendingPasskey> passkeys;
  {
    std::lock_guard lock(bridge.passkeys_mutex);
    passkeys.swap(bridge.pending_passkeys);
  }
}

std::optional<std::vector<Pairing>> copy_browser_pairings(BridgeState& bridge) {
  std::lock_guard lock(bridge.pairings_mutex);
  return bridge.pairings;
}

// Expects the new vault to be unlocked already, since its id is read from the session. A copy of
// nullopt means there was no loaded list to carry.
void carry_pairings_to_new_vault(AppState& app, BridgeState& bridge, std::optional<std::vector<Pairing>> copy) {
  if (!copy) return;
  std::size_t n = copy->size();
  std::optional<std::string> vault_id;
  {
    std::lock_guard lock(app.session_mutex);
    if (app.session.unlocked()) vault_id = app.session.vault->vault_id;
  }
  {
    std::lock_guard lock(bridge.pairings_mutex);
    bridge.pairings = std::move(copy);
    // Until a save of the slot succeeds, the old file is their only other copy.
    bridge.unsaved_carry = vault_id;
  }
  // The mark is set before this save because a successful save clears it; a failed one leaves it
  // for save_carried_pairings to retry.
  if (auto st = save_browser_pairings(app, bridge); !st) {
    log_warn("emparejamientos con el navegador: " + st.error().text() + "; se conservan hasta poder guardarlos");
    return;
  }
  log_info("emparejamientos con el navegador conservados en la bóveda nueva (" + std::to_string(n) + ")");
}

void save_carried_pairings(AppState& app, BridgeState& bridge) {
  {
    std::lock_guard lock(bridge.pairings_mutex);
    if (!bridge.unsaved_carry) return;
  }
  if (auto st = save_browser_pairings(app, bridge); !st)
    log_warn("emparejamientos con el navegador: " + st.error().text() + "; se pierden al bloquear");
  else
    log_info("emparejamientos con el navegador guardados en la bóveda nueva");
}

bool pairings_loaded(BridgeState& bridge) {
  std::lock_guard lock(bridge.pairings_mutex);
  return bridge.pairings.has_value();
}

// Returns a copy of the key, so the caller can use it after the lock is gone.
std::optional<SecretBytes> find_browser_pairing(BridgeState& bridge, std::string_view id) {
  std::lock_guard lock(bridge.pairings_mutex);
  if (!bridge.pairings) return std::nullopt;
  for (const auto& p : *bridge.pairings)
    if (p.id == id) return p.key;
  return std::nullopt;
}

// Changes memory only; the new time reaches the file with the next save. A clock before 1970 is
// recorded as 0.
void record_pairing_use(BridgeState& bridge, std::string_view id) {
  std::int64_t now = std::max<std::int64_t>(0, now_ms());
  std::lock_guard lock(bridge.pairings_mutex);
  if (!bridge.pairings) return;
  for (auto& p : *bridge.pairings)
    if (p.id == id) {
      p.last_used = now;
      return;
    }
}

}  // namespace zu::pass
