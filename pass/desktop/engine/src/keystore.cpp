/*
 * Stores, reads and deletes a secret in the desktop's Secret Service over D-Bus, through GIO. A
 * get, create or delete opens its own connection and session, finds items by a fixed set of
 * attributes, unlocks or prompts where needed, and closes the session on return. The secret
 * travels encrypted under a key agreed for that session, or plain if the service does not support
 * this. Reads also try a second service name when a background probe finds one. Failures become
 * KeystoreError values, so callers can tell an absent service, an absent item and a refusal apart.
 */
#include "zu/pass/engine/keystore.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "secret_transfer.hpp"

namespace zu::pass {
namespace {

using namespace keystore_detail;

constexpr int kCallMs = 10'000;
// Limits one bus call of the probe, while kProbeWait limits the caller's whole wait. Three calls
// in a row may take 9 s, so the caller can give up at 5 s while the probe thread is still running.
constexpr int kProbeCallMs = 3'000;
constexpr auto kPromptWait = std::chrono::seconds(120);
constexpr auto kProbeWait = std::chrono::seconds(5);
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kSessionIface = "org.freedesktop.Secret.Session";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kContentType = "application/octet-stream";

// Kept per thread: it names the transfer of the last session this thread opened, and a failed
// opening leaves the earlier value in place.
thread_local std::string t_algorithm;

// Owns one reference. The constructor adopts the reference it is given and does not add one, so
// pass it only a reference that the caller would otherwise have to release.
struct VariantRef {
  GVariant* v = nullptr;
  VariantRef() = default;
  explicit VariantRef(GVariant* x) : v(x) {}
  VariantRef(VariantRef&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  VariantRef& operator=(VariantRef&& o) noexcept {
    // The old value moves into the other object and is released when that one is destroyed.
    std::swap(v, o.v);
    return *this;
  }
  ~VariantRef() {
    if (v) g_variant_unref(v);
  }
};

// A private connection of its own, closed and released with this object.
struct Connection {
  GDBusConnection* c = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (!c) return;
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};

// "<error name>: <message>", as the classification expects.
std::string take_error_text(GError* e) {
  std::string text = e->message ? e->message : "error";
  // The remote error name is put in front only if the message lacks it, because
  // classify_keyring_error searches this text for parts of that name. The error is freed here, so
  // the caller must not use it again.
  if (gchar* remote = g_dbus_error_get_remote_error(e)) {
    if (text.find(remote) == std::string::npos) text = std::string(remote) + ": " + text;
    g_free(remote);
  }
  g_error_free(e);
  return text;
}

std::expected<VariantRef, std::string> call(GDBusConnection* c, std::string_view dest, const char* path,
                                            const char* iface, const char* method, GVariant* params,
                                            const char* reply_type, int timeout_ms = kCallMs) {
  GError* err = nullptr;
  const std::string d(dest);
  // Auto-start is off because a service started just to answer this call would not know the
  // session or prompt that the caller refers to. A reply of a type other than reply_type comes
  // back as an error, so callers unpack the result without checking its outer type. A null
  // reply_type accepts any reply.
  GVariant* r = g_dbus_connection_call_sync(c, d.c_str(), path, iface, method, params,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &err);
  if (r == nullptr) return std::unexpected(take_error_text(err));
  return VariantRef(r);
}

// As call, but a service may be started by the bus to answer.
std::expected<VariantRef, std::string> call_service(GDBusConnection* c, std::string_view dest, const char* path,
                                                    const char* iface, const char* method, GVariant* params,
                                                    const char* reply_type) {
  GError* err = nullptr;
  const std::string d(dest);
  // Used for OpenSession alone, the one step at which a newly started service is as good as a
  // running one.
  GVariant* r = g_dbus_connection_call_sync(c, d.c_str(), path, iface, method, params,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            kCallMs, nullptr, &err);
  if (r == nullptr) return std::unexpected(take_error_text(err));
  return VariantRef(r);
}

// Leaves out.c null on failure and reports no reason; callers must test it before use.
void connect(Connection& out) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) {
    if (err) g_error_free(err);
    return;
  }
  // A connection made from the address is separate from the process-wide shared one, so Connection
  // can close it without cutting off other users of the bus.
  out.c = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (out.c == nullptr && err) g_error_free(err);
  // With this off, losing the bus closes the connection but does not terminate the process.
  if (out.c) g_dbus_connection_set_exit_on_close(out.c, FALSE);
}

std::expected<VariantRef, std::string> bus_daemon(GDBusConnection* c, const char* method, GVariant* params,
                                                  const char* reply_type, int timeout_ms) {
  return call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, params, reply_type,
              timeout_ms);
}

bool name_activatable(GDBusConnection* c, std::string_view name, int timeout_ms) {
  auto r = bus_daemon(c, "ListActivatableNames", nullptr, "(as)", timeout_ms);
  if (!r) return false;
  GVariantIter* it = nullptr;
  g_variant_get(r->v, "(as)", &it);
  const gchar* n = nullptr;
  bool found = false;
  while (!found && g_variant_iter_next(it, "&s", &n)) found = std::string_view(n) == name;
  g_variant_iter_free(it);
  return found;
}

std::optional<std::string> name_owner(GDBusConnection* c, std::string_view name, int timeout_ms) {
  const std::string n(name);
  if (!g_dbus_is_name(n.c_str())) return std::nullopt;
  // Gives the unique connection name, such as ":1.42", not the well-known name that was asked for.
  // Signals carry the unique name as their sender, and two well-known names held by one process
  // give the same value.
  auto r = bus_daemon(c, "GetNameOwner", g_variant_new("(s)", n.c_str()), "(s)", timeout_ms);
  if (!r) return std::nullopt;
  const gchar* owner = nullptr;
  g_variant_get(r->v, "(&s)", &owner);
  return std::string(owner);
}

bool secret_service_present(GDBusConnection* c, std::string_view name, int timeout_ms) {
  const std::string n(name);
  if (!g_dbus_is_name(n.c_str())) return false;
  if (auto r = bus_daemon(c, "NameHasOwner", g_variant_new("(s)", n.c_str()), "(b)", timeout_ms)) {
    gboolean has = FALSE;
    g_variant_get(r->v, "(b)", &has);
    if (has) return true;
  }
  // No owner, or a failed query, is not the end: a service that the bus can start on demand also
  // counts as present.
  return name_activatable(c, name, timeout_ms);
}

// Returns a floating variant, which the g_variant_new or builder call it is passed to takes over,
// so the caller does not release it.
GVariant* byte_array(std::span<const std::uint8_t> bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// The span points into v and is valid only while a reference to v is held.
std::span<const std::uint8_t> bytes_of_variant(GVariant* v) {
  gsize n = 0;
  const void* data = g_variant_get_fixed_array(v, &n, 1);
  return {static_cast<const std::uint8_t*>(data), n};
}

// Search and creation share these attributes. If they changed, items stored earlier would no
// longer match, and saving again would add a second item instead of replacing the first.
GVariant* keyring_attributes(std::string_view store) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  const std::string s(store), schema(kKeyringSchema), app(kKeyringApplication);
  g_variant_builder_add(&b, "{ss}", "xdg:schema", schema.c_str());
  g_variant_builder_add(&b, "{ss}", "application", app.c_str());
  g_variant_builder_add(&b, "{ss}", "store", s.c_str());
  return g_variant_builder_end(&b);
}

std::vector<std::string> object_paths(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, array);
  const gchar* p = nullptr;
  while (g_variant_iter_next(&it, "&o", &p)) out.emplace_back(p);
  return out;
}

GVariant* path_array(const std::vector<std::string>& paths) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
  for (const auto& p : paths) g_variant_builder_add(&b, "o", p.c_str());
  return g_variant_builder_end(&b);
}

// One open Secret Service session; closed (errors ignored) when released.
struct KeyringSession {
  Connection conn;
  std::string path;
  std::string service;
  std::optional<SecretBytes> key;  // none: "plain"

  // The body runs before the members are destroyed, so the connection is still open when Close is
  // sent. An empty path means that OpenSession gave no session to close.
  ~KeyringSession() {
    if (conn.c && !path.empty())
      (void)call(conn.c, service, path.c_str(), kSessionIface, "Close", nullptr, nullptr);
  }
};

KeystoreError classified(const std::string& text) { return classify_keyring_error(text); }

KeystoreResult<std::unique_ptr<KeyringSession>> keyring_open_session(std::string_view service) {
  auto s = std::make_unique<KeyringSession>();
  s->service = std::string(service);
  connect(s->conn);
  if (!s->conn.c) return std::unexpected(KeystoreError::unavailable());
  // Asked first so that a missing service is reported as Unavailable without generating a key pair
  // or waiting for a failed call.
  if (!secret_service_present(s->conn.c, service, kCallMs)) return std::unexpected(KeystoreError::unavailable());
  const std::string alg(kEncryptedAlgorithm);
  DhKeyPair dh = dh_generate();
  // Sends our public key and gets back the service's public key and the path of the new session.
  // The key pair is made afresh for each session.
  auto r = call_service(s->conn.c, service, kServicePath, kServiceIface, "OpenSession",
                        g_variant_new("(sv)", alg.c_str(), byte_array(dh.public_key)), "(vo)");
  if (r) {
    GVariant* out = nullptr;
    const gchar* path = nullptr;
    g_variant_get(r->v, "(v&o)", &out, &path);
    // The "v" in the format hands over a reference, which held releases, while the path is only
    // borrowed from the reply and is copied below.
    VariantRef held(out);
    std::optional<SecretBytes> key;
    // Anything but a byte array leaves key empty, so a value of another type is not read as raw
    // bytes.
    if (g_variant_is_of_type(out, G_VARIANT_TYPE("ay"))) key = dh_session_key(dh.private_key, bytes_of_variant(out));
    // Set before the key is checked, so that the session already open at the service is closed
    // when the next line returns early.
    s->path = path;
    if (!key) return std::unexpected(KeystoreError::other("the service's session key is not valid"));
    s->key = std::move(key);
    t_algorithm = alg;
    return s;
  }
  // Only a service that does not offer the encrypted transfer gets "plain".
  if (r.error().find("NotSupported") == std::string::npos) return std::unexpected(classified(r.error()));
  auto p = call_service(s->conn.c, service, kServicePath, kServiceIface, "OpenSession",
                        g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  if (!p) return std::unexpected(classified(p.error()));
  GVariant* out = nullptr;
  const gchar* path = nullptr;
  g_variant_get(p->v, "(v&o)", &out, &path);
  g_variant_unref(out);
  // key stays empty here, and reading and writing take that as the sign to pass the secret without
  // encryption.
  s->path = path;
  t_algorithm = "plain";
  return s;
}

KeystoreResult<std::pair<std::vector<std::string>, std::vector<std::string>>> keyring_search_items(
    KeyringSession& s, std::string_view store) {
  auto r = call(s.conn.c, s.service, kServicePath, kServiceIface, "SearchItems",
                g_variant_new("(@a{ss})", keyring_attributes(store)), "(aoao)");
  if (!r) return std::unexpected(classified(r.error()));
  // The reply lists unlocked items first and locked ones second; the returned pair keeps that
  // order and callers rely on it.
  VariantRef unlocked(g_variant_get_child_value(r->v, 0)), locked(g_variant_get_child_value(r->v, 1));
  return std::pair{object_paths(unlocked.v), object_paths(locked.v)};
}

// Shared by await_keyring_prompt and the signal callback. Both run on the waiting thread, since
// the callback is dispatched only while that thread iterates its context, so no lock is needed.
// GLib holds a raw pointer to it until released is set.
struct PromptWait {
  std::string owner;
  bool done = false;
  bool dismissed = false;
  VariantRef result;
  bool released = false;
};

void on_completed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
                  gpointer data) {
  auto* w = static_cast<PromptWait*>(data);
  // Only the service's own connection may answer its prompt.
  if (w->done || sender == nullptr || w->owner != sender) return;
  // Set even if the signal's arguments have an unexpected type; the wait then ends at once with a
  // null result and not after the full timeout.
  w->done = true;
  if (g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) {
    gboolean dismissed = FALSE;
    GVariant* result = nullptr;
    g_variant_get(params, "(bv)", &dismissed, &result);
    w->dismissed = dismissed;
    w->result = VariantRef(result);
  }
}

gboolean on_prompt_timeout(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// The prompt's answer: (dismissed, result); Denied when not allowed or unanswered.
KeystoreResult<std::pair<bool, VariantRef>> await_keyring_prompt(GDBusConnection* c, const std::string& service,
                                                                 const std::string& prompt, bool allow_prompt) {
  if (!allow_prompt) return std::unexpected(KeystoreError::denied());
  // The unique name is needed because on_completed compares it with the signal's sender.
  auto owner = name_owner(c, service, kCallMs);
  if (!owner) return std::unexpected(KeystoreError::unavailable());
  // A context of its own lets this thread receive the signal and the timer without the
  // application's main loop. It must be the thread default before subscribing, since GDBus
  // delivers a signal to the context that was current at that moment.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  auto* wait = new PromptWait;
  wait->owner = *owner;
  // Subscribed before Prompt is called, so the answer cannot be missed.
  const guint id = g_dbus_connection_signal_subscribe(
      c, nullptr, kPromptIface, "Completed", prompt.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_completed, wait,
      [](gpointer d) { static_cast<PromptWait*>(d)->released = true; });
  // Unsubscribing does not drop the pointer to wait at once: GLib runs the release callback later,
  // in this context. The loop runs until that has happened, so both exits must call finish before
  // wait is freed, and the context must outlive the loop.
  auto finish = [&] {
    g_dbus_connection_signal_unsubscribe(c, id);
    while (!wait->released) g_main_context_iteration(ctx, TRUE);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  };
  // If the prompt cannot be shown there will be no answer, so the subscription is taken down and
  // the error returned without waiting.
  auto r = call(c, service, prompt.c_str(), kPromptIface, "Prompt", g_variant_new("(s)", ""), nullptr);
  if (!r) {
    finish();
    delete wait;
    return std::unexpected(classified(r.error()));
  }
  bool timed_out = false;
  // The 120 s become 120000 ms and start once Prompt has returned, so the time taken by that call
  // is not deducted.
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::chrono::milliseconds(kPromptWait).count()));
  g_source_set_callback(timer, on_prompt_timeout, &timed_out, nullptr);
  g_source_attach(timer, ctx);
  while (!wait->done && !timed_out) g_main_context_iteration(ctx, TRUE);
  // The source holds a pointer to the local timed_out, so it is destroyed before this function
  // returns.
  g_source_destroy(timer);
  g_source_unref(timer);
  finish();
  std::unique_ptr<PromptWait> w(wait);
  // Nobody answered in time: the service is asked to take its dialog down, and the result of that
  // request does not matter.
  if (!w->done) {
    (void)call(c, service, prompt.c_str(), kPromptIface, "Dismiss", nullptr, nullptr);
    return std::unexpected(KeystoreError::denied());
  }
  return std::pair{w->dismissed, std::move(w->result)};
}

KeystoreResult<> keyring_unlock_items(KeyringSession& s, const std::vector<std::string>& paths, bool allow_prompt) {
  auto r = call(s.conn.c, s.service, kServicePath, kServiceIface, "Unlock", g_variant_new("(@ao)", path_array(paths)),
                "(aoo)");
  if (!r) return std::unexpected(classified(r.error()));
  const gchar* prompt = nullptr;
  g_variant_get_child(r->v, 1, "&o", &prompt);
  // "/" stands for "no object" in the Secret Service interface; here it means that the unlocking
  // needed no prompt.
  if (std::string_view(prompt) == "/") return {};
  auto answer = await_keyring_prompt(s.conn.c, s.service, prompt, allow_prompt);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

// Keeps the error that tells the user most. With best NotFound (1) and e Denied (2) the result is
// Denied; with best NotFound and e Unavailable (0) it stays NotFound. On a tie the earlier error
// is kept, and an empty best yields e.
KeystoreError rank_pick(const std::optional<KeystoreError>& best, const KeystoreError& e) {
  auto rank = [](const KeystoreError& x) {
    switch (x.kind) {
      case KeystoreError::Kind::Other:
      case KeystoreError::Kind::Denied: return 2;
      case KeystoreError::Kind::NotFound: return 1;
      case KeystoreError::Kind::Unavailable: return 0;
    }
    return 0;
  };
  if (!best || rank(e) > rank(*best)) return e;
  return *best;
}

}  // namespace

std::string KeystoreError::display() const {
  switch (kind) {
    case Kind::Unavailable: return "unavailable";
    case Kind::NotFound: return "not found";
    case Kind::Denied: return "denied";
    case Kind::Other: return text;
  }
  return text;
}

std::string KeystoreError::debug() const {
  switch (kind) {
    case Kind::Unavailable: return "Unavailable";
    case Kind::NotFound: return "NotFound";
    case Kind::Denied: return "Denied";
    case Kind::Other: return "Other(\"" + text + "\")";
  }
  return "Other";
}

// Looks for parts of D-Bus error names anywhere in the text.
// "org.freedesktop.DBus.Error.ServiceUnknown: ..." becomes Unavailable, "Spawn." covers the errors
// for a service that could not be started, and IsLocked becomes Denied. Other text is kept whole
// in Other.
KeystoreError classify_keyring_error(std::string_view text) {
  for (const char* w : {"ServiceUnknown", "NameHasNoOwner", "ServiceNotFound", "Spawn."})
    if (text.find(w) != std::string_view::npos) return KeystoreError::unavailable();
  if (text.find("IsLocked") != std::string_view::npos) return KeystoreError::denied();
  return KeystoreError::other(std::string(text));
}

KeystoreResult<SecretBytes> keyring_get_secret(std::string_view service, std::string_view store, bool allow_prompt) {
  auto s = keyring_open_session(service);
  if (!s) return std::unexpected(s.error());
  auto found = keyring_search_items(**s, store);
  if (!found) return std::unexpected(found.error());
  std::string item;
  // An unlocked item is preferred because it can be read without a prompt. Only the first item of
  // a list is used, and a locked one is unlocked alone, not together with the rest.
  if (!found->first.empty()) {
    item = found->first.front();
  } else if (!found->second.empty()) {
    item = found->second.front();
    if (auto u = keyring_unlock_items(**s, {item}, allow_prompt); !u) return std::unexpected(u.error());
  } else {
    return std::unexpected(KeystoreError::not_found());
  }
  // The reply wraps one structure: session path, parameters, value and content type. Children 1
  // and 2 below are therefore the parameters, which hold the IV of an encrypted transfer, and the
  // value.
  auto r = call((*s)->conn.c, service, item.c_str(), kItemIface, "GetSecret",
                g_variant_new("(o)", (*s)->path.c_str()), "((oayays))");
  if (!r) return std::unexpected(classified(r.error()));
  VariantRef secret(g_variant_get_child_value(r->v, 0));
  VariantRef params(g_variant_get_child_value(secret.v, 1)), value(g_variant_get_child_value(secret.v, 2));
  const auto bytes = bytes_of_variant(value.v);
  // The bytes still belong to the reply, so they are copied out before it is released.
  if (!(*s)->key) return SecretBytes(bytes.begin(), bytes.end());
  auto plain = aes128cbc_open(*(*s)->key, bytes_of_variant(params.v), bytes);
  if (!plain) return std::unexpected(KeystoreError::other("the secret does not decrypt"));
  return std::move(*plain);
}

KeystoreResult<> keyring_create_item(std::string_view service, std::string_view store,
                                     std::span<const std::uint8_t> secret, bool allow_prompt) {
  auto opened = keyring_open_session(service);
  if (!opened) return std::unexpected(opened.error());
  KeyringSession& s = **opened;
  // The item goes into the collection behind the "default" alias. The steps must keep their order:
  // find or create the collection, unlock it, then create the item in it.
  auto alias = call(s.conn.c, service, kServicePath, kServiceIface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  if (!alias) return std::unexpected(classified(alias.error()));
  const gchar* alias_path = nullptr;
  g_variant_get(alias->v, "(&o)", &alias_path);
  std::string collection = alias_path;
  // No collection has the alias yet, so one is created and given it.
  if (collection == "/") {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string("Login"));
    auto made = call(s.conn.c, service, kServicePath, kServiceIface, "CreateCollection",
                     g_variant_new("(@a{sv}s)", g_variant_builder_end(&props), "default"), "(oo)");
    if (!made) return std::unexpected(classified(made.error()));
    const gchar *col = nullptr, *prompt = nullptr;
    g_variant_get(made->v, "(&o&o)", &col, &prompt);
    collection = col;
    // The service wants a prompt before it creates the collection, so the real path arrives only
    // as the prompt's result. Without an object path there is nowhere to store the item, and the
    // call fails.
    if (collection == "/") {
      auto answer = await_keyring_prompt(s.conn.c, s.service, prompt, allow_prompt);
      if (!answer) return std::unexpected(answer.error());
      GVariant* result = answer->second.v;
      if (!result || !g_variant_is_of_type(result, G_VARIANT_TYPE_OBJECT_PATH))
        return std::unexpected(KeystoreError::other("the prompt's result is not an object path"));
      collection = g_variant_get_string(result, nullptr);
    }
  }
  // If the property cannot be read, the item is attempted anyway and CreateItem's own error is the
  // one reported.
  if (auto locked = call(s.conn.c, service, collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kCollectionIface, "Locked"), "(v)")) {
    VariantRef inner(g_variant_get_child_value(locked->v, 0));
    // Get returns a variant inside a tuple: child 0 is the wrapper, and this takes the boolean out
    // of it.
    VariantRef b(g_variant_get_variant(inner.v));
    if (g_variant_is_of_type(b.v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(b.v))
      if (auto u = keyring_unlock_items(s, {collection}, allow_prompt); !u) return std::unexpected(u.error());
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  const std::string label(kKeyringLabel);
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes", keyring_attributes(store));
  GVariant* parameters;
  GVariant* value;
  if (s.key) {
    // The IV travels as the parameters and the ciphertext as the value, which is the layout
    // keyring_get_secret reads back. In a plain session the parameters are empty.
    SealedSecret sealed = aes128cbc_seal(*s.key, secret);
    parameters = byte_array(sealed.iv);
    value = byte_array(sealed.value);
  } else {
    parameters = byte_array({});
    value = byte_array(secret);
  }
  // The final TRUE asks the service to replace an item with the same attributes, so saving again
  // updates the entry for this store. The floating variants passed here are taken over by
  // g_variant_new.
  auto r = call(s.conn.c, service, collection.c_str(), kCollectionIface, "CreateItem",
                g_variant_new("(@a{sv}(o@ay@ays)b)", g_variant_builder_end(&props), s.path.c_str(), parameters, value,
                              kContentType, TRUE),
                "(oo)");
  if (!r) return std::unexpected(classified(r.error()));
  const gchar *item = nullptr, *prompt = nullptr;
  g_variant_get(r->v, "(&o&o)", &item, &prompt);
  // An item path of "/" together with a real prompt path means that creation waits on the user;
  // otherwise the item has been made.
  if (std::string_view(item) == "/" && std::string_view(prompt) != "/") {
    auto answer = await_keyring_prompt(s.conn.c, s.service, prompt, allow_prompt);
    if (!answer) return std::unexpected(answer.error());
  }
  return {};
}

KeystoreResult<> keyring_delete_item(std::string_view service, std::string_view store) {
  auto opened = keyring_open_session(service);
  if (!opened) {
    // With no service there is nothing to delete, so this counts as success.
    if (opened.error().kind == KeystoreError::Kind::Unavailable) return {};
    return std::unexpected(opened.error());
  }
  KeyringSession& s = **opened;
  auto found = keyring_search_items(s, store);
  if (!found) return std::unexpected(found.error());
  // Locked items are deleted as well as unlocked ones. The first failure ends the loop, so items
  // before it are gone and those after it remain.
  std::vector<std::string> all = found->first;
  all.insert(all.end(), found->second.begin(), found->second.end());
  for (const auto& item : all) {
    auto r = call(s.conn.c, service, item.c_str(), kItemIface, "Delete", nullptr, "(o)");
    if (!r) return std::unexpected(classified(r.error()));
    const gchar* prompt = nullptr;
    g_variant_get(r->v, "(&o)", &prompt);
    if (std::string_view(prompt) != "/")
      if (auto a = await_keyring_prompt(s.conn.c, s.service, prompt, true); !a) return std::unexpected(a.error());
  }
  return {};
}

// Tries the standard service first and runs the probe only if that fails. The first error starts
// the ranking, so a standard service that reports NotFound is not hidden by another that is
// Unavailable. The log is called only if a probed service had the key.
KeystoreResult<SecretBytes> read_keyring_key(std::string_view store, bool allow_prompt, const KeystoreLog& log) {
  auto first = keyring_get_secret(kSecretServiceName, store, allow_prompt);
  if (first) return first;
  std::optional<KeystoreError> best = first.error();
  for (const auto& name : probe_secret_store()) {
    auto r = keyring_get_secret(name, store, allow_prompt);
    if (r) {
      if (log) log("recordar: entrada encontrada en otro llavero (ksecretd)");
      return r;
    }
    best = rank_pick(best, r.error());
  }
  return std::unexpected(*best);
}

// Collects a key from each service that yields one and drops the errors, so an empty result does
// not tell "not stored" from "denied". The same key can appear twice if two services hold it.
std::vector<SecretBytes> read_all_keyring_keys(std::string_view store, bool allow_prompt) {
  std::vector<SecretBytes> out;
  if (auto r = keyring_get_secret(kSecretServiceName, store, allow_prompt)) out.push_back(std::move(*r));
  for (const auto& name : probe_secret_store())
    if (auto r = keyring_get_secret(name, store, allow_prompt)) out.push_back(std::move(*r));
  return out;
}

bool secret_service_on_session_bus(std::string_view name) {
  Connection c;
  connect(c);
  // A timeout of -1 selects GDBus's default limit in place of kCallMs.
  return c.c && secret_service_present(c.c, name, -1);
}

bool secret_store_available() {
  // The probe, which may take up to 5 s, runs only if the standard name is absent.
  return secret_service_on_session_bus(kSecretServiceName) || !probe_secret_store().empty();
}

// Returns further service names worth trying besides the standard one. The bus calls run on a
// detached thread so that a stalled bus holds the caller for no longer than kProbeWait.
std::vector<std::string> probe_secret_store() {
  if (const char* v = std::getenv("ZU_SECRET_PROBE"); v && std::strcmp(v, "off") == 0) return {};
  struct Handover {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::vector<std::string>> names;
    bool ended = false;
  };
  // Shared ownership lets the thread finish after the caller has given up: it then writes into a
  // Handover that is still alive, and the last holder frees it.
  auto h = std::make_shared<Handover>();
  const auto until = std::chrono::steady_clock::now() + kProbeWait;
  try {
    std::thread([h] {
      pthread_setname_np(pthread_self(), "zu-secret-probe");
      std::optional<std::vector<std::string>> names;
      Connection c;
      connect(c);
      if (c.c) {
        std::vector<std::string> extra;
        // If ":1.7" owns both names, one process serves them and nothing is added, so it is not
        // asked twice. If the standard name belongs to ":1.9" or to nobody, the KDE name is added.
        // If nobody owns the KDE name, it is added only if the bus can start it.
        auto kde = name_owner(c.c, kKdeSecretServiceName, kProbeCallMs);
        auto standard = name_owner(c.c, kSecretServiceName, kProbeCallMs);
        if (!kde) {
          if (name_activatable(c.c, kKdeSecretServiceName, kProbeCallMs)) extra.emplace_back(kKdeSecretServiceName);
        } else if (standard != kde) {
          extra.emplace_back(kKdeSecretServiceName);
        }
        names = std::move(extra);
      }
      std::lock_guard lock(h->m);
      h->names = std::move(names);
      // Set even if no connection was made, so the caller wakes at once and does not sit out the
      // timeout.
      h->ended = true;
      h->cv.notify_all();
    }).detach();
  } catch (...) {
    return {};
  }
  std::unique_lock lock(h->m);
  if (!h->cv.wait_until(lock, until, [&] { return h->ended; })) return {};
  // names is empty if the bus could not be reached, which is reported like a probe that found
  // nothing.
  return h->names.value_or(std::vector<std::string>{});
}

// Speaks for the calling thread only, and is empty until that thread has opened a session.
std::string last_keyring_algorithm() { return t_algorithm; }

}  // namespace zu::pass
