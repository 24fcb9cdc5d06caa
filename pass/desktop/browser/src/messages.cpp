/*
 * Answers the outer messages of a browser connection and runs the pairing. A pair request makes a
 * fresh P-256 key, derives the pairing key and the code from both public keys, and waits in the
 * pending table until the user decides; approval moves it to the pairings slot and saves it. A req
 * message is opened with its pairing's key, checked for replay, and then run as an inner request
 * or a passkey request, with the answer sealed under the same key. The pending table and the
 * pairings slot have separate locks, taken one after the other.
 */
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "zu/clock.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/pass/browser_channel/channel.hpp"
#include "zu/pass/browser_channel/pairings.hpp"
#include "zu/pass/browser_channel/passkeys.hpp"
#include "zu/pass/records/item.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/generated_context.hpp"
#include "zu/pass/vault/crypto.hpp"
#include "zu/random.hpp"
#include "zu/unicode.hpp"
#include "zu/utf8.hpp"

namespace zu::pass {
namespace {

struct GroupDel {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointDel {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
// Wipes the number before freeing it, because the private scalar and the shared X are held this
// way.
struct BnDel {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxDel {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Group = std::unique_ptr<EC_GROUP, GroupDel>;
using Point = std::unique_ptr<EC_POINT, PointDel>;
using Bn = std::unique_ptr<BIGNUM, BnDel>;

// The pointer leads into v and is good only while v lives unchanged. A value that is not an object
// simply has no members.
const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A member of another type counts as missing, so callers need no separate type check.
std::optional<std::string> text_member(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// A SEC1 P-256 key in one of the three accepted forms, on the curve and not
// the identity. The compact form (0x05, X only) takes either Y: only the X of
// the shared point is used.
Point decode_extension_key(const EC_GROUP* group, ByteView bytes, BN_CTX* ctx) {
  Point p(EC_POINT_new(group));
  if (!p) return {};
  if (bytes.size() == 33 && bytes[0] == 5) {
    Bn x(BN_bin2bn(bytes.data() + 1, 32, nullptr));
    Bn field(BN_new());
    // An X at or above the field prime is no coordinate (OpenSSL would reduce it).
    if (!x || !field || EC_GROUP_get_curve(group, field.get(), nullptr, nullptr, ctx) != 1 ||
        BN_cmp(x.get(), field.get()) >= 0)
      return {};
    // The 0 picks the even Y. A point and its mirror image, multiplied by the same scalar, give
    // results that share their X, so the choice does not change the secret.
    if (EC_POINT_set_compressed_coordinates(group, p.get(), x.get(), 0, ctx) != 1) return {};
  } else if ((bytes.size() == 33 && (bytes[0] == 2 || bytes[0] == 3)) || (bytes.size() == 65 && bytes[0] == 4)) {
    if (EC_POINT_oct2point(group, p.get(), bytes.data(), bytes.size(), ctx) != 1) return {};
  } else {
    return {};
  }
  if (EC_POINT_is_at_infinity(group, p.get()) || EC_POINT_is_on_curve(group, p.get(), ctx) != 1) return {};
  return p;
}

struct Agreement {
  std::vector<std::uint8_t> program_key;  // 65 bytes, uncompressed
  SecretBytes shared;                     // X of the shared point
};

// Makes a new key pair for each call and multiplies the peer's point by its private scalar, which
// is wiped on return. Nothing comes back when the peer's key is unusable; failures of the library
// or the random source on this side end in fatal() instead.
std::optional<Agreement> agree(ByteView extension_key) {
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  std::unique_ptr<BN_CTX, CtxDel> ctx(BN_CTX_secure_new());
  if (!group || !ctx) fatal("P-256");
  Point peer = decode_extension_key(group.get(), extension_key, ctx.get());
  if (!peer) return std::nullopt;
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  Bn d(BN_secure_new());
  // The range starts at zero, and a zero scalar would give the identity for both points, so it is
  // drawn again.
  do {
    if (BN_priv_rand_range(d.get(), order) != 1) fatal("P-256 random");
  } while (BN_is_zero(d.get()));
  Point pub(EC_POINT_new(group.get())), shared(EC_POINT_new(group.get()));
  // The first product is the scalar times the group's generator, our public key; the second is the
  // scalar times the peer's point.
  if (EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_mul(group.get(), shared.get(), nullptr, peer.get(), d.get(), ctx.get()) != 1)
    fatal("P-256 mul");
  if (EC_POINT_is_at_infinity(group.get(), shared.get())) return std::nullopt;
  Agreement a;
  a.program_key.resize(65);
  if (EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, a.program_key.data(), 65,
                         ctx.get()) != 65)
    fatal("P-256 encode");
  Bn x(BN_secure_new());
  if (EC_POINT_get_affine_coordinates(group.get(), shared.get(), x.get(), nullptr, ctx.get()) != 1)
    fatal("P-256 affine");
  a.shared.resize(32);
  // Padded with leading zeros to 32 bytes. An X that happens to fit in 31 bytes would otherwise be
  // shorter and give a different key than a peer that uses the fixed width.
  if (BN_bn2binpad(x.get(), a.shared.data(), 32) != 32) fatal("P-256 x");
  return a;
}

json::Value typed(std::string_view type) { return json::Value{{"type", type}}; }

bool integration_on(AppState& app) {
  std::lock_guard lock(app.settings_mutex);
  return app.settings.browser_integration;
}

void show_window(BridgeState& bridge) {
  if (bridge.window.show) bridge.window.show();
}

// Runs the remembered-device unlock on a thread of its own and waits for it.
bool try_unlock_for_message(AppState& app) {
  bool opened = false;
  std::thread t([&] {
    // An exception that left the thread's function would end the program, so it counts as not
    // unlocked. The join makes it sound to read the flag without a lock.
    try {
      opened = app.services.try_auto_unlock(app, false, std::chrono::seconds(2));
    } catch (...) {
      opened = false;
    }
  });
  t.join();
  return opened;
}

// Starts a pairing. A missing or undecodable key gets no answer at all, while one that decodes but
// is not a usable point gets "bad_key". The pairing becomes valid only through
// decide_browser_pairing.
std::optional<std::string> handle_pair(AppState& app, BridgeState& bridge, const json::Value& msg,
                                       const json::Value& rid, bool unlocked, const ReplySender& reply) {
  if (!unlocked) return send_browser_reply(rid, typed("locked"));
  auto pub = text_member(msg, "pub");
  if (!pub) return std::nullopt;
  auto ext = base64_decode(*pub);
  if (!ext) return std::nullopt;
  auto agreement = agree(*ext);
  if (!agreement) return send_browser_reply(rid, json::Value{{"error", "bad_key"}, {"type", "error"}});
  PendingPairing pending;
  Pairing& p = pending.pairing;
  p.key = derive_pairing_key(agreement->shared, *ext, agreement->program_key);
  p.id = new_uuid_v4_string();
  auto name = text_member(msg, "name");
  auto browser = text_member(msg, "browser");
  p.name = name ? std::string(utf8_prefix(*name, 60)) : "Browser";
  p.browser = browser ? std::string(utf8_prefix(*browser, 20)) : "chrome";
  pending.code = pairing_code(*ext, agreement->program_key);
  // A clock set before 1970 gives 0 rather than a negative time.
  p.created = std::max<std::int64_t>(0, now_ms());
  p.last_used = p.created;
  pending.reply = reply;
  // Built before the entry is moved into the table, because p refers into pending and is not
  // usable afterwards.
  json::Value event{{"browser", p.browser}, {"code", pending.code}, {"name", p.name}, {"pid", p.id}};
  std::string pid = p.id;
  {
    std::lock_guard lock(bridge.pending_mutex);
    // Stored before the reply and the event go out, since a decision looks the pairing up by this
    // id.
    bridge.pending.insert_or_assign(pid, std::move(pending));
  }
  // The answer goes out before the window can decide, so the extension never
  // reads a result for a pairing it has not been told of.
  reply.push(send_browser_reply(
      rid, json::Value{{"pid", pid}, {"pub", base64_encode(agreement->program_key)}, {"type", "pairPending"}}));
  app.emit("pair-request", event);
  show_window(bridge);
  // The reply was already pushed above; returning it too would send it twice.
  return std::nullopt;
}

// Runs a sealed request in a fixed order: find the pairing's key, open the envelope, check time
// and nonce, record the use, then run the command. Malformed fields get no answer. Replies up to
// the replay check are plain, and those after it are sealed.
std::optional<std::string> handle_req(AppState& app, BridgeState& bridge, json::Value& msg, const json::Value& rid,
                                      bool unlocked, const ReplySender& reply) {
  auto id = text_member(msg, "id");
  if (!id) return std::nullopt;
  if (!unlocked) {
    log_info("orden del navegador con la bóveda bloqueada: «bloqueada»");
    return send_browser_reply(rid, typed("locked"));
  }
  // The vault may be open while the slot is still empty, so the file is read on demand before the
  // lookup.
  if (!pairings_loaded(bridge)) load_browser_pairings(app, bridge);
  auto key = find_browser_pairing(bridge, *id);
  if (!key) {
    log_info("orden del navegador de un emparejamiento desconocido");
    return send_browser_reply(rid, typed("unknown"));
  }
  auto n_text = text_member(msg, "n");
  auto c_text = text_member(msg, "c");
  if (!n_text || !c_text) return std::nullopt;
  auto nonce = base64_decode(*n_text);
  auto sealed = base64_decode(*c_text);
  if (!nonce || !sealed) return std::nullopt;
  std::optional<SecretBytes> plain;
  // AES-256 takes a 32-byte key, the nonce has 12 bytes, and 16 bytes of tag are the least a
  // sealed text can have. The associated data ties the text to this pairing and to the direction
  // "e2a", so a sealed reply cannot be sent back as a request.
  if (key->size() == 32 && nonce->size() == 12 && sealed->size() >= 16)
    plain = aes256gcm_open(*key, *nonce, *sealed, bytes_of(format_channel_aad(*id, "e2a")));
  // The same answer as for an unknown id: a pairing with another key is of no use to the extension
  // either way.
  if (!plain) return send_browser_reply(rid, typed("unknown"));
  auto inner = json::parse(as_view(*plain), json::ReadOptions{json::Duplicates::LastWins});
  if (!inner) return std::nullopt;
  // A missing or non-integer time stays 0, which is far outside the accepted window and so ends as
  // "stale".
  std::int64_t ts = 0;
  if (const json::Value* t = member(*inner, "ts"); t && t->is_number_integer())
    ts = json::get_i64(*t).value_or(0);
  // Comes after the opening, so only messages sealed with the pairing's key add to the remembered
  // nonces.
  if (!accept_browser_nonce(bridge, ts, *n_text)) {
    log_info("orden del navegador repetida o vieja: rechazada");
    return send_browser_reply(rid, typed("stale"));
  }
  record_pairing_use(bridge, *id);
  auto cmd = text_member(*inner, "cmd");
  if (cmd && (*cmd == "pk_get" || *cmd == "pk_create")) {
    // Owns copies of the key, the id and the rid, because the user may decide long after this call
    // has returned.
    PasskeyReplyFn callback = [key = *key, id = *id, rid, reply](json::Value value) {
      reply.push(seal_browser_reply(key, id, rid, value));
    };
    auto now = handle_passkey_request(app, bridge, std::move(*inner), std::move(callback));
    // Nothing yet means the request waits for the user, and the callback will send the sealed
    // answer later.
    if (!now) return std::nullopt;
    return seal_browser_reply(*key, *id, rid, *now);
  }
  json::Value answer = handle_browser_request(app, bridge, *inner, *id);
  return seal_browser_reply(*key, *id, rid, answer);
}

}  // namespace

std::string send_browser_reply(const json::Value& rid, json::Value reply) {
  reply["rid"] = rid;
  return json::write(reply);
}

std::optional<std::string> handle_browser_message(AppState& app, BridgeState& bridge, json::Value message,
                                                  const ReplySender& reply) {
  json::Value rid = nullptr;
  if (const json::Value* r = member(message, "rid")) rid = *r;
  std::string type = text_member(message, "type").value_or("");
  bool unlocked = app.vault_open();
  // Only the known types are worth an unlock attempt; an unknown one goes straight to its error
  // without the wait.
  if (!unlocked && (type == "hello" || type == "show" || type == "unlock" || type == "pair" || type == "req"))
    unlocked = try_unlock_for_message(app);
  if (type == "hello") {
    // Has three values: null when the vault is locked or no id was sent, otherwise whether the
    // loaded pairings hold that id.
    json::Value known = nullptr;
    if (unlocked)
      if (auto id = text_member(message, "id")) known = find_browser_pairing(bridge, *id).has_value();
    return send_browser_reply(rid, json::Value{{"app", kProductName}, {"known", known}, {"locked", !unlocked},
                                               {"type", "hello"}, {"version", kVersion}});
  }
  if (type == "show" || type == "unlock") {
    show_window(bridge);
    return send_browser_reply(rid, typed("shown"));
  }
  if (type == "pair" || type == "req") {
    // With the integration switched off no extension pairs or reaches the vault.
    if (!integration_on(app)) return send_browser_reply(rid, json::Value{{"error", "disabled"}, {"type", "error"}});
    if (type == "pair") return handle_pair(app, bridge, message, rid, unlocked, reply);
    return handle_req(app, bridge, message, rid, unlocked, reply);
  }
  return send_browser_reply(rid, json::Value{{"error", "unknown_type"}, {"type", "error"}});
}

// Taking the entry out of the table under the lock makes the first decision the only one; a second
// call for the same pid finds nothing and returns. A refusal and a failed save both reach the
// extension as "ok" false.
void decide_browser_pairing(AppState& app, BridgeState& bridge, std::string_view pid, bool allow) {
  std::optional<PendingPairing> entry;
  {
    std::lock_guard lock(bridge.pending_mutex);
    auto it = bridge.pending.find(std::string(pid));
    if (it == bridge.pending.end()) return;
    entry = std::move(it->second);
    bridge.pending.erase(it);
  }
  bool stored = false;
  if (allow) {
    bool appended = false;
    {
      std::lock_guard lock(bridge.pairings_mutex);
      // The slot is empty when the vault was locked in the meantime; then nothing is stored and
      // the result is false.
      if (bridge.pairings) {
        std::erase_if(*bridge.pairings, [&](const Pairing& p) { return p.id == pid; });
        bridge.pairings->push_back(entry->pairing);
        appended = true;
      }
    }
    if (appended) {
      // The pairings lock is released before this call, which takes it itself.
      if (auto st = save_browser_pairings(app, bridge); st) {
        stored = true;
        log_info("navegador emparejado: " + entry->pairing.browser);
      } else {
        // Kept in memory only it would vanish with the next start: refuse it now.
        log_warn("emparejamiento con el navegador no guardado: " + st.error().text());
        std::lock_guard lock(bridge.pairings_mutex);
        // Checked again, because a lock may have dropped the slot while the file was being
        // written.
        if (bridge.pairings) std::erase_if(*bridge.pairings, [&](const Pairing& p) { return p.id == pid; });
      }
    }
  }
  entry->reply.push(json::write(json::Value{{"ok", stored}, {"pid", pid}, {"type", "pairResult"}}));
}

// Shows what the user needs to decide and leaves the derived key out.
json::Value pending_pairing_list(BridgeState& bridge) {
  json::Value out = json::Value::array();
  std::lock_guard lock(bridge.pending_mutex);
  for (const auto& [id, p] : bridge.pending)
    out.push_back(json::Value{{"browser", p.pairing.browser}, {"code", p.code}, {"name", p.pairing.name}, {"pid", id}});
  return out;
}

// Hashing both public keys into the salt ties the result to this exchange. Both ends must hash the
// extension's key first, or their keys differ.
SecretBytes derive_pairing_key(ByteView shared, ByteView extension_key, ByteView program_key) {
  crypto::Sha256 h;
  h.update(extension_key);
  h.update(program_key);
  auto salt = h.finish();
  constexpr std::string_view info = "ZUPASS browser v1";
  return crypto::hkdf_sha256(shared, salt, bytes_of(info), 32);
}

std::string format_pairing_code(std::uint32_t value) {
  // Keeps the last six digits and pads each half: 1234567 becomes 234567 and "234 567", and 42
  // becomes "000 042".
  value %= 1000000;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03u %03u", value / 1000, value % 1000);
  return buf;
}

std::string pairing_code(ByteView extension_key, ByteView program_key) {
  crypto::Sha256 h;
  h.update(std::string_view("ZUPASS|pair|"));
  h.update(extension_key);
  h.update(program_key);
  auto d = h.finish();
  // Reads the first four bytes with the highest first: 00 0F 42 41 is 1000001, which leaves 1 and
  // gives "000 001". The extension must compute it the same way for the two codes to match.
  std::uint32_t v = (std::uint32_t(d[0]) << 24) | (std::uint32_t(d[1]) << 16) | (std::uint32_t(d[2]) << 8) | d[3];
  return format_pairing_code(v % 1000000);
}

}  // namespace zu::pass
